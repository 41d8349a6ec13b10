#!/usr/bin/env python3
"""A loopback HTTPS file server for the AI pack download tests.

Usage: pack_server.py ROOT. Serves ROOT/files over HTTPS on 127.0.0.1 with a certificate of a test
authority made at start (ROOT/tls/ca.pem), answers HEAD and ranged GET, and prints "PORT PID" once
it listens. Tests script failures per request through GET /_control/script?key=METHOD%20/path&do=a,b
(each action serves one matching request, then "ok" again), read the request log through
GET /_control/log (JSON lines) and clear both through GET /_control/reset.

Actions: ok, status:N (that status, small body), close (no answer at all), nolength (no
Content-Length), length:N (a HEAD answer claiming N bytes), norange (Range ignored: the whole file
with 200), cut:N (the head for the whole answer, N body bytes, then the connection closes),
stall:N (N body bytes, then nothing until the server ends), slow:N (the body in N-byte pieces with
short pauses), redirect:PATH (302 to PATH on this server), longer:N (N bytes more than announced after
the file), endless (the file, then zero bytes until the client goes away, no Content-Length),
badstart:N (206 whose Content-Range and body start N bytes after the offset asked for), empty (200
with an empty body), wait:NAME (logged at once, answered as ok only once ROOT/NAME exists).
"""

import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

import tls_server

ROOT = os.path.abspath(sys.argv[1])
FILES = os.path.join(ROOT, "files")
TLS = os.path.join(ROOT, "tls")

lock = threading.Lock()
scripts = {}   # "GET /path" -> [actions]
requests = []  # one dict per request
stopping = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def control(self, url):
        q = urllib.parse.parse_qs(url.query)
        body = b""
        with lock:
            if url.path == "/_control/script":
                scripts.setdefault(q["key"][0], []).extend(q["do"][0].split(","))
            elif url.path == "/_control/log":
                body = "".join(json.dumps(r) + "\n" for r in requests).encode()
            elif url.path == "/_control/reset":
                scripts.clear()
                requests.clear()
        self.head(200, len(body))
        self.wfile.write(body)

    def serve(self, method):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url)
        key = method + " " + url.path
        with lock:
            queue = scripts.get(key)
            action = queue.pop(0) if queue else "ok"
            entry = {"method": method, "path": url.path, "range": self.headers.get("Range"), "action": action}
            requests.append(entry)
        name, _, arg = action.partition(":")
        if name == "wait":
            while not os.path.exists(os.path.join(ROOT, arg)) and not stopping.is_set():
                time.sleep(0.01)
            name, arg = "ok", ""
        if name == "close":
            self.close_connection = True
            return
        if name == "status":
            self.head(int(arg), 9)
            if method == "GET":
                self.wfile.write(b"not here\n")
            return
        if name == "redirect":
            self.head(302, 0, [("Location", arg)])
            return
        path = os.path.join(FILES, url.path.lstrip("/"))
        try:
            f = open(path, "rb")
        except OSError:
            self.head(404, 9)
            if method == "GET":
                self.wfile.write(b"not here\n")
            return
        with f:  # read in pieces: the benchmark serves files of gigabytes
            size = os.fstat(f.fileno()).st_size
            if method == "HEAD":
                if name == "nolength":
                    self.head(200)
                else:
                    self.head(200, int(arg) if name == "length" else size)
                return
            if name == "empty":
                self.head(200, 0)
                with lock:
                    entry["status"] = 200
                return
            status, start = 200, 0
            rng = self.headers.get("Range")
            if rng and name != "norange" and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
                if start >= size:
                    self.head(416, 0, [("Content-Range", "bytes */%d" % size)])
                    return
                status = 206
            if name == "badstart":
                status, start = 206, min(start + int(arg), size - 1)
            f.seek(start)
            extra = [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))] if status == 206 else []
            length = size - start + (int(arg) if name == "longer" else 0)
            self.head(status, None if name in ("nolength", "endless") else length, extra)
            try:
                if name == "cut":
                    self.wfile.write(f.read(int(arg)))
                    self.wfile.flush()
                    self.close_connection = True
                elif name == "stall":
                    self.wfile.write(f.read(int(arg)))
                    self.wfile.flush()
                    stopping.wait(120)
                elif name == "slow":
                    for piece in iter(lambda: f.read(int(arg)), b""):
                        self.wfile.write(piece)
                        self.wfile.flush()
                        time.sleep(0.01)
                else:
                    for piece in iter(lambda: f.read(1 << 20), b""):
                        self.wfile.write(piece)
                    if name == "longer":
                        self.wfile.write(b"\0" * int(arg))
                    while name == "endless" and not stopping.is_set():
                        self.wfile.write(b"\0" * 65536)
            except OSError:
                pass  # the client went away
        with lock:
            entry["status"] = status

    def do_GET(self):
        self.serve("GET")

    def do_HEAD(self):
        self.serve("HEAD")


def main():
    os.makedirs(FILES, exist_ok=True)
    srv = tls_server.listen(Handler, TLS)
    print(srv.server_address[1], os.getpid(), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
