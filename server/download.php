<?php
// Batch endpoint of the update server. The launcher POSTs "files", the bzip2 compression of
// "*"-separated names ("system\game.dat.bz2*b.txt.bz2"), and reads the bzip2 streams of those
// files back to back. An item that cannot be served ends the answer with "Missing", one space
// and the item, which the launcher shows to the player.
//
// The script only reads .bz2 files at or below its own folder; it never loads a file into memory.

// A batch names at most a few thousand files in practice; these caps keep a small compressed
// body from expanding into gigabytes of names.
const MAX_LIST_BYTES = 8 * 1024 * 1024;
const MAX_ITEMS = 100000;
const CHUNK_BYTES = 65536;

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

// Copies an open file to the client in chunks and closes it. False when it could not be read
// whole: its stream is then cut short, and nothing may follow it.
function stream_file($in, string $file): bool
{
    $stat = @fstat($in);
    $size = $stat === false ? false : $stat['size'];
    $sent = 0;
    while (!feof($in)) {
        $chunk = @fread($in, CHUNK_BYTES);
        if ($chunk === false) {
            break;
        }
        echo $chunk;
        $sent += strlen($chunk);
        if (connection_aborted()) {
            break;
        }
    }
    fclose($in);
    return $size !== false && $sent === $size;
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
    $items = explode('*', $list);
    if (count($items) > MAX_ITEMS) {
        refuse(413, 'The request names more than ' . MAX_ITEMS . ' files.');
        return;
    }

    // A batch of large files takes longer than a script is usually allowed to run.
    @set_time_limit(0);
    @ini_set('zlib.output_compression', '0');
    // Buffering set up by the host's php.ini would hold whole files; end it so chunks go out.
    while (ob_get_level() > 0 && (ob_get_status()['name'] ?? '') === 'default output handler') {
        ob_end_flush();
    }
    header('Content-Type: application/octet-stream');
    header('Cache-Control: no-store');
    header('X-Content-Type-Options: nosniff');

    foreach ($items as $item) {
        $file = item_file($item);
        $in = $file === null ? false : @fopen($file, 'rb');
        if ($in === false) {
            // One write: the launcher reads the text from the first piece it receives.
            echo 'Missing ' . $item;
            return;
        }
        if (!stream_file($in, $file)) {
            // Part of the file may be out already: end the answer there, so that the launcher
            // sees that stream unfinished and asks again.
            error_log('download.php: could not read ' . $item . ' whole');
            return;
        }
        if (connection_aborted()) {
            return;
        }
    }
}

serve();
