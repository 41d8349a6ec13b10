"""What the loopback HTTPS test servers share: a certificate authority of their own and a
threaded server on 127.0.0.1 that ends with the process that started it.

    make_certificates(DIR)  writes DIR/ca.pem (the authority to trust), DIR/ca.key and a
                            certificate for 127.0.0.1 and localhost (DIR/server.pem, DIR/server.key)
    listen(Handler, DIR)    a server on a free loopback port with that certificate; the caller prints
                            its port in the form its tests read, then calls serve_forever()
"""
import http.server
import os
import pathlib
import socketserver
import ssl
import subprocess
import threading
import time


def make_certificates(d):
    d = pathlib.Path(d)
    d.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Quarn test authority",
        "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-subj", "/CN=localhost", "-keyout", str(d / "server.key"), "-out", str(d / "server.csr"))
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey", str(d / "ca.key"),
        "-CAcreateserial", "-days", "2", "-extfile", str(d / "server.ext"), "-out", str(d / "server.pem"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 64

    # Each connection's handshake runs on its own thread: a client that never finishes one holds
    # up only itself, not the next connection.
    def get_request(self):
        sock, addr = super().get_request()
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-answer are part of the tests


def listen(handler, cert_dir):
    cert_dir = pathlib.Path(cert_dir)
    make_certificates(cert_dir)
    server = Server(("127.0.0.1", 0), handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(cert_dir / "server.pem", cert_dir / "server.key")
    parent = os.getppid()

    def watch_parent():  # end with the test process, however it ends
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    return server
