vcl 4.1;
# Edge cache for Velkarion update addresses, in front of origins that run server/nginx.conf.
# Runs as it is on Varnish 7.1 (Debian 12: apt-get install varnish); each rule says why, so that
# it can be written again in a CDN's own terms (docs/serving.md, "A cache in front").
#
#   varnishd -a :6081 -f /etc/varnish/velkarion.vcl -s malloc,4g
#
# What it caches:
#   objects/<h0h1>/<sha256>.bz2|.idx|.pack   for ever; ranges answered from the cached copy
#   files.xml, files.xml.sig                kept, but asked for again on every use (a 304)
#   <path>.bz2, <path>.bz2.idx             the same (launchers from before objects)
#   POST download.php                       passed to the origin, never cached
# Players' HTTPS ends in front of Varnish (hitch, or nginx as a TLS proxy); Varnish reaches the
# origin over plain HTTP on a private network. Change the lines marked "site:" (scripts/
# update-server --edge changes only those).

import std;

backend origin {
    .host = "origin.example.com";                                          # site: host
    .port = "8080";                                                        # site: port
    .connect_timeout = 5s;
    # A batch of large files is read for a while before its first byte (the origin's
    # fastcgi_read_timeout is 300s); a player silent that long has given up anyway.
    .first_byte_timeout = 300s;
    .between_bytes_timeout = 120s;
}

sub vcl_recv {
    # The launcher sends neither; whatever else adds them must not split the cache or reach the
    # origin. The cache key is then the host and the path alone.
    set req.url = regsub(req.url, "\?.*$", "");
    unset req.http.Cookie;

    # Operators check the next release straight at an origin. Through the edge the origin would
    # see the edge's own address, which its allow list may name.
    if (req.url ~ "^/staging/") {
        return (synth(404));
    }

    # Batches are built for one player and answered no-store: always the origin's.
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }

    # Objects never change under their name. A client's no-cache or Pragma (a proxy, a curious
    # player) must not bring a request to the origin.
    if (req.url ~ "/objects/[0-9a-f]{2}/[0-9a-f]{64}\.(bz2|idx|pack)$") {
        unset req.http.Cache-Control;
        unset req.http.Pragma;
        return (hash);
    }

    # The list: every player asks the origin, with the validators of the copy kept here. Each
    # asks on its own: waiting behind another player's revalidation would line a crowd of starts
    # up one after the other on Varnish 7.1.
    if (req.url ~ "/files\.xml(\.sig)?$") {
        set req.hash_ignore_busy = true;
        return (hash);
    }

    # Path-named streams keep their names across releases: revalidated like the list.
    if (req.url ~ "\.bz2(\.idx)?$") {
        return (hash);
    }

    # Everything else is the origin's 404.
    return (pass);
}

sub vcl_hash {
    hash_data(req.url);
    if (req.http.host) {
        hash_data(std.tolower(req.http.host));
    } else {
        hash_data(server.ip);
    }
    return (lookup);
}

sub vcl_backend_response {
    unset beresp.http.Set-Cookie;
    if (bereq.uncacheable) {
        return (deliver);
    }

    # Errors are never kept: an object asked for a moment before its upload must be served once
    # it is there. For a few seconds requests for the name go to the origin without waiting for
    # one another. (A 304 from the origin arrives here as the kept copy's 200.)
    if (beresp.status != 200) {
        set beresp.ttl = 5s;
        set beresp.grace = 0s;
        set beresp.uncacheable = true;
        return (deliver);
    }

    if (bereq.url ~ "/objects/[0-9a-f]{2}/[0-9a-f]{64}\.(bz2|idx|pack)$") {
        # For ever: the name is the digest of the bytes. Never purged, never revalidated.
        set beresp.ttl = 365d;
        set beresp.grace = 1d;
        set beresp.keep = 0s;
        # On a miss the whole object comes from the origin (Varnish drops the player's Range on a
        # fetch for the cache) and flows to the player as it arrives; the player's range is
        # cut from it, and every later range of the object is answered from the copy.
        set beresp.do_stream = true;
        return (deliver);
    }

    # The list and path-named streams: stale at once, so every use asks the origin; kept a day
    # for the validators (ETag, Last-Modified) of the conditional request, answered by a 304
    # that costs the origin no body. A millisecond, not 0s: Varnish 7.1 never looks up an object
    # of ttl 0, and would fetch the whole list each time. No grace: a stale list must never be
    # served while the new one is fetched.
    set beresp.ttl = 0.001s;
    set beresp.grace = 0s;
    set beresp.keep = 1d;
    return (deliver);
}

sub vcl_backend_error {
    # An origin that cannot be reached: the player's launcher tries again or moves to a mirror;
    # the edge keeps nothing of it.
    set beresp.ttl = 0s;
    set beresp.grace = 0s;
    set beresp.keep = 0s;
}
