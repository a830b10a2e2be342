#!/usr/bin/env python3
"""A relay on 127.0.0.1 to one HTTP server, one request a connection, that cuts the first answer
to a request whose line contains MATCH after LIMIT bytes of its body: a connection lost on the way
to the player. Writes its port to PORT_FILE; ends after 60 s without a connection.

    cutting-proxy.py TARGET_URL PORT_FILE MATCH LIMIT
"""
import socket
import sys
import threading
import urllib.parse

target = urllib.parse.urlparse(sys.argv[1])
match, limit_bytes = sys.argv[3].encode(), int(sys.argv[4])
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
server.settimeout(60)
with open(sys.argv[2], "w") as port_file:
    port_file.write(str(server.getsockname()[1]))
lock = threading.Lock()
cut_done = [False]


def forward(client, upstream):
    first = True
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            if first:
                # One answer a connection: the server closes it, and so the relay ends.
                data = data.replace(b"\r\n", b"\r\nConnection: close\r\n", 1)
                first = False
            upstream.sendall(data)
    except OSError:
        pass


def serve(client):
    upstream = socket.create_connection((target.hostname, target.port))
    request = client.recv(65536, socket.MSG_PEEK)
    limit = None
    with lock:
        if match in request.split(b"\r\n", 1)[0] and not cut_done[0]:
            cut_done[0] = True
            limit = limit_bytes
    threading.Thread(target=forward, args=(client, upstream), daemon=True).start()
    head = b""
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            if limit is None:
                client.sendall(data)
                continue
            head += data
            end = head.find(b"\r\n\r\n")
            if end >= 0 and len(head) >= end + 4 + limit:
                client.sendall(head[:end + 4 + limit])
                print("cut:", request.split(b"\r\n", 1)[0].decode(errors="replace"), flush=True)
                break
    except OSError:
        pass
    client.close()
    upstream.close()


try:
    while True:
        connection, _ = server.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()
except socket.timeout:
    pass
