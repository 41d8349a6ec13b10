#!/usr/bin/env python3
"""A loopback HTTPS server for component tests, with a certificate authority of its own.

    https_server.py DIR

Makes DIR/ca.pem (the authority to trust) and a certificate for 127.0.0.1 and localhost, then
prints "PORT <n>" and serves until killed. Each request reads DIR/routes.json afresh:

    {"/path": {"status": 200, "body": "text" | "body_file": "name in DIR",
               "headers": {"Name": "value"}, "content_length": "value" | null,
               "piece": 16384, "pause": 0.5, "hold": "name in DIR"}}

content_length absent: the body's length; null: no Content-Length (the body ends with the
connection); a text: sent as it is. piece: write the body in pieces of that size, each flushed;
pause: wait that many seconds before each piece. hold: answer only once that file exists. Unknown paths answer 404. Every request is appended to
DIR/requests.jsonl as {"path", "headers"} before it is answered.
"""
import http.server
import json
import pathlib
import sys
import threading
import time

import tls_server


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self):
        d = self.server.dir
        path = self.path.split("?", 1)[0]
        with Handler.log_lock, open(d / "requests.jsonl", "a") as log:
            log.write(json.dumps({"path": self.path, "method": self.command,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            routes = json.loads((d / "routes.json").read_text())
        except (OSError, ValueError):
            routes = {}
        route = routes.get(path)
        if route is None:
            route = {"status": 404, "body": "not here"}
        if "hold" in route:
            while not (d / route["hold"]).exists():
                time.sleep(0.01)
        body = (d / route["body_file"]).read_bytes() if "body_file" in route else route.get("body", "").encode()
        status = route.get("status", 200)
        self.send_response_only(status, None)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "content_length" not in route:
            self.send_header("Content-Length", str(len(body)))
        elif route["content_length"] is not None:
            self.send_header("Content-Length", route["content_length"])
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if self.command == "HEAD":
            return
        piece = route.get("piece") or len(body) or 1
        for at in range(0, len(body), piece):
            if route.get("pause"):
                time.sleep(route["pause"])
            self.wfile.write(body[at:at + piece])
            self.wfile.flush()
        self.close_connection = True

    do_GET = answer
    do_HEAD = answer


def main():
    d = pathlib.Path(sys.argv[1])
    server = tls_server.listen(Handler, d)
    server.dir = d
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
