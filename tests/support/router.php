<?php
// Router of the local update server used by the tests and the demo. Without a fault it leaves
// every request to PHP's built-in server (static files, download.php). A test injects a fault
// for one file by writing "<file>.fault" beside it (key=value lines, see UpdateServer.h), with
// an optional body in "<file>.fault-body":
//   status=404            answer with this status
//   body=1                send "<file>.fault-body" in place of the file's content
//   content_type=text/html
//   cut_after=N           announce the whole length, send N bytes, then drop the connection
//   stall_after=N         announce the whole length, send N bytes, then nothing while the connection
//                         stays open, for stall_ms; then drop it
//                         (N counts bytes of the file: a range answer sends what of its range lies
//                         before byte N, so a file that breaks at N breaks there however it is asked)
//   stall_ms=N            how long a stall holds the connection (default 4000): long enough for the
//                         client to give up first, short enough to free the worker soon
//   delay_ms=N            pause before each chunk
//   chunk=N               chunk size for delay_ms (default 65536)
//   no_length=1           send no Content-Length (the body ends when the connection closes)
//   times=N               apply to the next N requests only, then serve plainly again
//   ignore_ranges=1       answer a range request with the whole file, as servers without ranges do
//   misplace_range=1      answer a range request with 206 from the file's first byte to the range's
//                         last, labelled so in Content-Range (bytes 0-...), as a broken cache might
//   content_range=TEXT    label a range answer "Content-Range: TEXT" (the range's bytes stay as
//                         they are), as a hostile or broken proxy might
//   memory_limit=16M      PHP's memory limit for the request; without other rules the file or
//                         script is then served as without a fault
// A fault on download.php applies to the script's answer.
// A request for one range of a file ("Range: bytes=A-B") is answered as nginx answers it (206 with
// Content-Range, or 416), and the faults apply to that answer.
// A set that holds "requests.journal" gets one line per request appended to it: the method and
// the path inside the set, the range asked for, and for download.php the names of the batch as the
// script reads them.
// Objects (objects/<h0h1>/<sha256>.bz2|.idx|.pack) carry server/nginx.conf's Cache-Control: kept
// for ever when found (200, 206), "no-store" on anything else, a missing object's 404 included;
// faults apply to them as to any file.

$path = rawurldecode(parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH) ?? '/');
if (strpos($path, "\0") !== false || preg_match('#(^|/)\.\.(/|$)#', $path)) {
    http_response_code(400);
    return true;
}
$file = rtrim($_SERVER['DOCUMENT_ROOT'], '/') . $path;
if (preg_match('#^/([^/]+)/(.+)$#', $path, $parts)) {
    $journal = rtrim($_SERVER['DOCUMENT_ROOT'], '/') . '/' . $parts[1] . '/requests.journal';
    if (is_file($journal)) {
        $line = $_SERVER['REQUEST_METHOD'] . ' ' . $parts[2];
        if (isset($_SERVER['HTTP_RANGE'])) {
            $line .= ' ' . $_SERVER['HTTP_RANGE'];
        }
        if (isset($_POST['files'])) {
            $names = @bzdecompress($_POST['files']);
            $line .= ' ' . (is_string($names) ? $names : '(not bzip2)');
        }
        file_put_contents($journal, $line . "\n", FILE_APPEND | LOCK_EX);
    }
}
if (str_ends_with($file, '.fault') || str_ends_with($file, '.fault-body')) {
    http_response_code(404);
    return true;
}
$range = null;
$from = 0;  // the file's byte that the answer's body starts at
if (isset($_SERVER['HTTP_RANGE']) && $_SERVER['REQUEST_METHOD'] === 'GET' && is_file($file) && !str_ends_with($file, '.php')) {
    $range = $_SERVER['HTTP_RANGE'];
}
// The built-in server drops a router's headers when it serves a file itself: objects are sent
// here, read in pieces (a large file's stream is larger than the memory limit).
$object = preg_match('#(^|/)objects/[0-9a-f]{2}/[0-9a-f]{64}\.(bz2|idx|pack)$#', $path) === 1;
const OBJECT_CACHE = 'public, max-age=31536000, immutable';
if ($object && !is_file($file . '.fault') && $range === null) {
    if (!is_file($file)) {
        http_response_code(404);
        header('Cache-Control: no-store');
        return true;
    }
    header('Cache-Control: ' . OBJECT_CACHE);
    header('Content-Type: application/octet-stream');
    header('Content-Length: ' . filesize($file));
    readfile($file);
    return true;
}
if (!is_file($file . '.fault') && $range === null) {
    return false;
}

$fault = [];
foreach (is_file($file . '.fault') ? file($file . '.fault', FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES) : [] as $line) {
    $at = strpos($line, '=');
    if ($at !== false) {
        $fault[substr($line, 0, $at)] = substr($line, $at + 1);
    }
}
if (!empty($fault['ignore_ranges'])) {
    $range = null;
}
if (isset($fault['memory_limit'])) {
    ini_set('memory_limit', $fault['memory_limit']);
    // chunk is always written; it only matters with delay_ms.
    if ($range === null && array_diff_key($fault, ['memory_limit' => 0, 'chunk' => 0]) === []) {
        return false;
    }
}

if (isset($fault['times'])) {
    $left = (int) $fault['times'] - 1;
    if ($left > 0) {
        $rules = preg_replace('/^times=.*$/m', 'times=' . $left, (string) file_get_contents($file . '.fault'));
        file_put_contents($file . '.fault', $rules, LOCK_EX);
    } else {
        // The body is read below, before it goes.
        register_shutdown_function(function () use ($file) {
            @unlink($file . '.fault-body');
        });
        unlink($file . '.fault');
    }
}

if (!empty($fault['body'])) {
    $body = (string) @file_get_contents($file . '.fault-body');
    $type = $fault['content_type'] ?? 'text/html; charset=UTF-8';
} elseif (str_ends_with($file, '.php')) {
    // The script's own answer, captured whole so the fault can be applied to it.
    // A callback gives the buffer a name of its own, which download.php leaves alone.
    ob_start(fn(string $text): string => $text);
    (function () use ($file) {
        chdir(dirname($file));
        require $file;
    })();
    $body = ob_get_clean();
    $type = $fault['content_type'] ?? 'application/octet-stream';
    foreach (headers_list() as $header) {
        if (stripos($header, 'Content-Type:') === 0 && !isset($fault['content_type'])) {
            $type = trim(substr($header, 13));
        }
    }
} elseif ($range !== null) {
    // One range, as nginx serves it; several ranges or another unit get the whole file.
    $size = filesize($file);
    $type = $fault['content_type'] ?? 'application/octet-stream';
    if (preg_match('/^bytes=(\d+)-(\d*)$/', $range, $m)) {
        $first = (int) $m[1];
        $last = $m[2] === '' ? $size - 1 : min((int) $m[2], $size - 1);
        if ($first >= $size || $first > $last) {
            http_response_code(416);
            header('Content-Range: bytes */' . $size);
            return true;
        }
        if (!empty($fault['misplace_range'])) {
            $first = 0;
        }
        $body = (string) file_get_contents($file, false, null, $first, $last - $first + 1);
        $from = $first;
        http_response_code(206);
        header('Content-Range: ' . ($fault['content_range'] ?? "bytes $first-$last/$size"));
    } else {
        $body = (string) file_get_contents($file);
    }
} else {
    $body = (string) @file_get_contents($file);
    $type = $fault['content_type'] ?? 'application/octet-stream';
}

if (isset($fault['status'])) {
    http_response_code((int) $fault['status']);
}
if ($object) {
    header('Cache-Control: ' . (in_array(http_response_code(), [200, 206], true) ? OBJECT_CACHE : 'no-store'));
}
header('Content-Type: ' . $type);
if (empty($fault['no_length'])) {
    header('Content-Length: ' . strlen($body));
}
if (isset($fault['stall_after'])) {
    // Some bytes, then silence on an open connection; the client is to give up on its own.
    echo substr($body, 0, max(0, (int) $fault['stall_after'] - $from));
    flush();
    usleep(max(0, (int) ($fault['stall_ms'] ?? 4000)) * 1000);
    exit(0);
}
$send = isset($fault['cut_after']) ? substr($body, 0, max(0, (int) $fault['cut_after'] - $from)) : $body;
$chunk = max(1, (int) ($fault['chunk'] ?? 65536));
$delay = (int) ($fault['delay_ms'] ?? 0);
for ($at = 0; $at < strlen($send); $at += $chunk) {
    if ($delay > 0) {
        usleep($delay * 1000);
    }
    echo substr($send, $at, $chunk);
    flush();
}
if (isset($fault['cut_after'])) {
    // Ends the process mid-body; the client sees a connection closed before the announced length.
    flush();
    exit(0);
}
return true;
