<?php
// Batch endpoint of the update server. The launcher POSTs "files", the bzip2 compression of
// "*"-separated names ("system\game.dat.bz2*b.txt.bz2"), and reads the bzip2 streams of those
// files back to back. An item that cannot be served ends the answer with "Missing", one space
// and the item, which the launcher shows to the player.
//
// The script only reads .bz2 files at or below its own folder; it never loads a file into memory.
// It answers no more than the launcher's largest batch and serves each file once per request:
// a request beyond that is refused before the first byte of a stream.

// The launcher's batching rule: entries of more than SINGLE_FILE_LIMIT are fetched alone; the
// others go into a batch while the listed .bz2 sizes collected add up to at most BATCH_LIMIT,
// and the entry that passes it is the batch's last. So a batch's streams add up to at most
// BATCH_LIMIT plus one entry of SINGLE_FILE_LIMIT (two entries of 9 MiB, then a third).
const BATCH_LIMIT = 18 * 1048576;
const SINGLE_FILE_LIMIT = 9 * 1048576;
const MAX_ANSWER_BYTES = BATCH_LIMIT + SINGLE_FILE_LIMIT;
// The shortest bzip2 stream, an empty file's: signature, level, end marker and CRC. Entries that
// small reach BATCH_LIMIT after BATCH_LIMIT / 14 of them (rounded down), and one more closes the
// batch; no batch of a real list names more. (That many different names do not fit in
// MAX_LIST_BYTES: the count bounds the work spent on a list of repeats before it is refused.)
const SMALLEST_STREAM = 14;
const MAX_ITEMS = (BATCH_LIMIT - BATCH_LIMIT % SMALLEST_STREAM) / SMALLEST_STREAM + 1;
// A batch names a few thousand files in practice, a few hundred kilobytes of names; the cap keeps
// a small compressed body from expanding into gigabytes, and bounds the body the web server must
// take (server/nginx.conf, server/php-fpm.conf).
const MAX_LIST_BYTES = 8 * 1024 * 1024;
const CHUNK_BYTES = 65536;
// repeats_an_item: the bits of its table, and how many names that may repeat it compares at once.
const SEEN_TABLE_BYTES = 4 * 1024 * 1024;
const MAX_SUSPECTS = 4096;

function refuse(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=UTF-8');
    header('Cache-Control: no-store');
    echo $text, "\n";
}

// The decompressed list, read in chunks so that the cap holds before the memory is spent.
// Returns null for a body that is not bzip2 data, false when the list is over the cap.
function decompress_list(string $compressed)
{
    // bzopen reads a plain file here: a data: address would need allow_url_fopen, which many
    // hosts turn off.
    $path = @tempnam(sys_get_temp_dir(), 'batch');
    if ($path === false || @file_put_contents($path, $compressed) !== strlen($compressed)) {
        if ($path !== false) {
            @unlink($path);
        }
        refuse(500, 'The list of files could not be stored for reading.');
        exit;
    }
    try {
        $bz = @bzopen($path, 'r');
        if ($bz === false) {
            return null;
        }
        $list = '';
        while (true) {
            $chunk = @bzread($bz, CHUNK_BYTES);
            if ($chunk === false || bzerrno($bz) !== 0) {
                bzclose($bz);
                return null;
            }
            if ($chunk === '') {
                break;
            }
            $list .= $chunk;
            if (strlen($list) > MAX_LIST_BYTES) {
                bzclose($bz);
                return false;
            }
        }
        bzclose($bz);
        return $list;
    } finally {
        @unlink($path);
    }
}

// The file an item names, or null when it must not be served: anything that could leave this
// folder (drive, leading separator, "..", NUL, ":" for alternate streams), Windows device names
// should the host be Windows, and anything that is not a .bz2 of a published file.
function item_file(string $item): ?string
{
    if ($item === '' || strpos($item, "\0") !== false || strpos($item, ':') !== false) {
        return null;
    }
    if ($item[0] === '\\' || $item[0] === '/') {
        return null;
    }
    if (substr($item, -4) !== '.bz2') {
        return null;
    }
    $parts = preg_split('#[\\\\/]#', $item);
    foreach ($parts as $part) {
        if ($part === '' || $part === '.' || $part === '..') {
            return null;
        }
        if (preg_match('/^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\..*)?$/i', rtrim($part, ' .'))) {
            return null;
        }
    }
    $file = __DIR__ . DIRECTORY_SEPARATOR . implode(DIRECTORY_SEPARATOR, $parts);
    return is_file($file) ? $file : null;
}

// The items of the list in order, taken from it one at a time: as an array, a million short
// names would take more memory than PHP is given.
function list_items(string $list): Generator
{
    $at = 0;
    while (($end = strpos($list, '*', $at)) !== false) {
        yield substr($list, $at, $end - $at);
        $at = $end + 1;
    }
    yield substr($list, $at);
}

// Items that differ only in their separators name one file on every host. Case is kept: on a
// Linux host a.bz2 and A.bz2 are two files; on a host that ignores case, the cap on the answer
// bounds what case variants of one name can draw.
function item_key(string $item): string
{
    return strtr($item, '\\', '/');
}

// Whether the list names a file twice. A table of bits marks two bits per item, chosen by a
// digest salted anew for each request; an item whose bits are all marked already may repeat an
// earlier one, and only those are compared by name. The memory stays that of the table however
// many items the list holds, and a client cannot choose names whose bits collide.
function repeats_an_item(string $list): bool
{
    $salt = random_bytes(16);
    $table = str_repeat("\0", SEEN_TABLE_BYTES);
    $bitMask = SEEN_TABLE_BYTES * 8 - 1;
    $suspects = [];
    $count = 0;
    foreach (list_items($list) as $item) {
        $key = item_key($item);
        $count++;
        $digest = unpack('V2', md5($salt . $key, true));
        $marked = true;
        foreach ([$digest[1] & $bitMask, $digest[2] & $bitMask] as $bit) {
            $byte = ord($table[$bit >> 3]);
            $flag = 1 << ($bit & 7);
            if (($byte & $flag) === 0) {
                $table[$bit >> 3] = chr($byte | $flag);
                $marked = false;
            }
        }
        if ($marked) {
            $suspects[$key] = true;
            if (count($suspects) >= MAX_SUSPECTS) {
                if (repeats_one_of($list, $suspects, $count)) {
                    return true;
                }
                $suspects = [];
            }
        }
    }
    return $suspects !== [] && repeats_one_of($list, $suspects, $count);
}

// Whether one of the names `suspects` holds occurs twice among the first `count` items.
function repeats_one_of(string $list, array $suspects, int $count): bool
{
    $seen = [];
    foreach (list_items($list) as $item) {
        if ($count-- === 0) {
            break;
        }
        $key = item_key($item);
        if (isset($suspects[$key])) {
            if (isset($seen[$key])) {
                return true;
            }
            $seen[$key] = true;
        }
    }
    return false;
}

// The bytes of the streams the answer would carry: the files of the items up to the first that
// cannot be served, where the answer ends. Counting stops once past the cap.
function answer_bytes(string $list): int
{
    $total = 0;
    foreach (list_items($list) as $item) {
        $file = item_file($item);
        $size = $file === null ? false : @filesize($file);
        if ($size === false) {
            break;
        }
        $total += $size;
        if ($total > MAX_ANSWER_BYTES) {
            break;
        }
    }
    return $total;
}

// Copies the `size` bytes of an open file to the client in chunks and closes it. False when the
// file did not yield exactly that many (a read failing part way, a file changed while it was
// sent): its stream is then cut short or wrong, and nothing may follow it.
function stream_file($in, int $size): bool
{
    $sent = 0;
    while ($sent < $size) {
        $chunk = @fread($in, min(CHUNK_BYTES, $size - $sent));
        if ($chunk === false || $chunk === '') {
            break;
        }
        echo $chunk;
        $sent += strlen($chunk);
        if (connection_aborted()) {
            break;
        }
    }
    $whole = $sent === $size && @fread($in, 1) === '';
    fclose($in);
    return $whole;
}

function serve(): void
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST' || !isset($_POST['files']) || !is_string($_POST['files'])) {
        refuse(400, 'Expected a POST with the field "files".');
        return;
    }
    $list = decompress_list($_POST['files']);
    if ($list === null) {
        refuse(400, 'The field "files" is not bzip2 data.');
        return;
    }
    if ($list === false) {
        refuse(413, 'The list of files is longer than ' . MAX_LIST_BYTES . ' bytes.');
        return;
    }
    if (substr_count($list, '*') + 1 > MAX_ITEMS) {
        refuse(413, 'The request names more than ' . MAX_ITEMS . ' files.');
        return;
    }
    // A batch of large files takes longer than a script is usually allowed to run, and a list of
    // a million names takes seconds to check.
    @set_time_limit(0);
    if (repeats_an_item($list)) {
        refuse(400, 'The request names a file more than once.');
        return;
    }
    if (answer_bytes($list) > MAX_ANSWER_BYTES) {
        refuse(413, 'The files named add up to more than ' . MAX_ANSWER_BYTES . ' bytes.');
        return;
    }

    @ini_set('zlib.output_compression', '0');
    // Buffering set up by the host's php.ini would hold whole files; end it so chunks go out.
    while (ob_get_level() > 0 && (ob_get_status()['name'] ?? '') === 'default output handler') {
        ob_end_flush();
    }
    header('Content-Type: application/octet-stream');
    header('Cache-Control: no-store');
    header('X-Content-Type-Options: nosniff');

    $sent = 0;
    foreach (list_items($list) as $item) {
        $file = item_file($item);
        $in = $file === null ? false : @fopen($file, 'rb');
        if ($in === false) {
            // One write: the launcher reads the text from the first piece it receives.
            echo 'Missing ' . $item;
            return;
        }
        $stat = @fstat($in);
        if ($stat === false || $stat['size'] > MAX_ANSWER_BYTES - $sent) {
            // A file grown since it was counted (a release being uploaded) ends the answer before
            // its stream, so the cap holds all the same; the launcher asks again from there.
            fclose($in);
            error_log('download.php: ' . $item . ($stat === false ? ' could not be read' : ' grew past the cap of the answer'));
            return;
        }
        $size = $stat['size'];
        if (!stream_file($in, $size)) {
            // Part of the file may be out already: end the answer there, so that the launcher
            // sees that stream unfinished and asks again.
            error_log('download.php: could not read ' . $item . ' whole');
            return;
        }
        $sent += $size;
        if (connection_aborted()) {
            return;
        }
    }
}

serve();
