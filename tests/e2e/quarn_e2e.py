"""A local stand-in of the platform for running the real program end to end.

The program runs unmodified: inside a private mount and network namespace the maker's host names resolve
to the loopback address through a bind-mounted /etc/hosts, and a test certificate authority made at run
time is appended to a bind-mounted copy of the system CA bundle, so names resolve and certificates verify
as they would on the internet. A local HTTPS server plays the maker's host and the other hosts, Xvfb
gives the window a display, and the program gets a temporary HOME with its own XDG folders and a
recording default handler for the addresses it hands to the system.
"""

import atexit
import ctypes
import http.server
import json
import os
import re
import resource
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PAGES = os.path.join(HERE, "pages")

MAKER_HOST = "quarn.example"
# Every host the program or the test pages talk to. The sign-in and hosting hosts are the program's
# allow-list settings; the others play unrelated sites.
HOSTS = [
    MAKER_HOST, "www." + MAKER_HOST, "app." + MAKER_HOST, "other.example", "www.other.example",
    "quarn-platform.webhost.example", "authbase.example", "proj.authbase.example",
    "login.microsoftonline.com", "accounts.google.com", "xquarn.example",
    "pack-engine.example", "pack-models.example", "pack-mirror.example",  # the test AI pack's hosts
]
TLS_PORTS = (443, 8443)
PLAIN_PORT = 80
ACL_TEXT = "Command {} not allowed by ACL"

SKIP = 77  # CTest's SKIP_RETURN_CODE for the e2e tests


_log_lock = threading.Lock()


def log(*args):
    line = " ".join(["[e2e %s]" % time.strftime("%H:%M:%S")] + [str(a) for a in args]) + "\n"
    with _log_lock:  # the server threads log too
        sys.stderr.write(line)
        sys.stderr.flush()


# ---------------------------------------------------------------------------------------------
# Namespace

def enter_namespace():
    """Re-runs this process inside a private mount and network namespace (root only).

    Exits with SKIP when namespaces are not available, so a machine without them skips the tests.
    """
    if os.environ.get("QUARN_E2E_INNER") == "1":
        # A test runner's timeout ends the run through the clean-up path (temporary folders, children).
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))
        return
    if os.geteuid() != 0:
        log("skipped: the end-to-end tests need root for their private namespace")
        sys.exit(SKIP)
    if subprocess.run(["unshare", "-mn", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        log("skipped: unshare -mn is not available here")
        sys.exit(SKIP)
    env = dict(os.environ, QUARN_E2E_INNER="1")
    os.execvpe("unshare", ["unshare", "--mount", "--net", "--propagation", "private", "--",
                           sys.executable, *sys.argv], env)


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def die_with_parent():
    """In a child before exec: end it when the harness ends, however that happens."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def setup_network():
    run("ip", "link", "set", "lo", "up")
    # Without a second loopback address glibc's address-configuration rule makes name lookups fail.
    run("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")


def bind_file(content, target, tmp):
    path = os.path.join(tmp, os.path.basename(target) + ".bind")
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o644)
    run("mount", "--bind", path, target)


def make_ca(tmp, hosts):
    """A throwaway CA and one server certificate for every host. Answers (ca.pem, cert.pem, key.pem)."""
    d = os.path.join(tmp, "ca")
    os.makedirs(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "3",
        "-subj", "/CN=Quarn end-to-end test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=" + hosts[0])
    with open(d + "/ext.cnf", "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName="
                + ",".join("DNS:" + h for h in hosts) + "\n")
    run("openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-out", d + "/srv.pem", "-days", "3", "-extfile", d + "/ext.cnf")
    return d + "/ca.pem", d + "/srv.pem", d + "/srv.key"


_prepared = None


def prepare_namespace():
    """Network, host names and the CA bundle, once per namespace. Answers (ca.pem, cert.pem, key.pem)."""
    global _prepared
    if _prepared is None:
        d = tempfile.mkdtemp(prefix="quarn-e2e-ns-")
        atexit.register(shutil.rmtree, d, True)
        setup_network()
        bind_file("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + " ".join(HOSTS) + "\n", "/etc/hosts", d)
        _prepared = make_ca(d, HOSTS)
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        with open(bundle) as f, open(_prepared[0]) as g:
            bind_file(f.read().rstrip("\n") + "\n" + g.read(), bundle, d)
    return _prepared


# ---------------------------------------------------------------------------------------------
# HTTP(S) server

class Response:
    def __init__(self, body=b"", ctype="text/html; charset=utf-8", status=200, headers=None, stall=False):
        self.body = body.encode() if isinstance(body, str) else body
        self.ctype = ctype
        self.status = status
        self.headers = headers or {}
        self.stall = stall  # send the headers and part of the body, then keep the request open


def page(script, title="test page", head="", body=""):
    """A test page: loads the probe helpers, then runs `script` as an async function body."""
    return Response("<!doctype html><html><head><meta charset=utf-8><title>%s</title>"
                    "<style>html,body{height:100%%;margin:0}</style><script src=\"/e2e/probe.js\"></script>%s</head><body><h1>%s</h1>"
                    "<script>E2E.main(async () => {\n%s\n});</script>%s</body></html>"
                    % (title, head, title, script, body))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if getattr(self, "path", "").startswith(("/e2e/", "/report")):
            return  # the harness's own traffic: reports are logged as they arrive
        host = self.headers.get("Host", "?") if getattr(self, "headers", None) else "?"
        self.server.stage.server_log.append("%s %s" % (host, fmt % args))

    def _host(self):
        return (self.headers.get("Host") or "").lower()

    def _send(self, r, head_only=False):
        if r is None:
            return  # a route function that answered by itself
        self.send_response(r.status)
        self.send_header("Content-Type", r.ctype)
        self.send_header("Cache-Control", "no-store")
        for k, v in r.headers.items():
            self.send_header(k, v)
        if r.stall:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(r.body), r.body))
            self.wfile.flush()
            self.server.stage.stopped.wait(60)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(r.body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(r.body)

    def route(self):
        stage = self.server.stage
        url = urllib.parse.urlsplit(self.path)
        host = self._host()
        for key in ("//" + host + url.path, url.path):
            r = stage.routes.get(key)
            if r is not None:
                return r(self, url) if callable(r) else r
        if url.path == "/e2e/probe.js":
            with open(os.path.join(PAGES, "probe.js"), "rb") as f:
                return Response(f.read(), "text/javascript")
        if url.path.startswith("/probe"):
            return page("await E2E.probe();", "probe " + host)
        return Response("not found", "text/plain", 404)

    def do_GET(self):
        self._send(self.route())

    def do_HEAD(self):
        self._send(self.route(), head_only=True)

    def do_OPTIONS(self):
        self._send(Response(b"", "text/plain", 204, {"Access-Control-Allow-Origin": "*",
                                                     "Access-Control-Allow-Headers": "content-type",
                                                     "Access-Control-Allow-Methods": "POST"}))

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        if urllib.parse.urlsplit(self.path).path == "/report":
            try:
                rep = json.loads(body)
            except ValueError:
                rep = {"tag": "unparsable", "text": body[:200].decode(errors="replace")}
            if not isinstance(rep, dict):
                rep = {"tag": "unparsable", "value": rep}
            rep["_host"] = self._host()
            rep["_scheme"] = "https" if self.server.tls else "http"
            self.server.stage.add_report(rep)
            # Pages on opaque origins (data: addresses) report across origins.
            self._send(Response(b"", "text/plain", 204, {"Access-Control-Allow-Origin": "*"}))
            return
        self._send(self.route())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, stage, port, tls_context):
        super().__init__(("0.0.0.0", port), Handler)
        self.stage = stage
        self.tls_context = tls_context
        self.tls = tls_context is not None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake happens on the connection's own thread, so a slow client holds up no other.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-answer is normal here


# ---------------------------------------------------------------------------------------------
# The stage: everything the program meets, set up inside the namespace

class Stage:
    def __init__(self, name="e2e", keep=None, display=None):
        enter_namespace()
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix="quarn-e2e-")
        # The program's temporary folder (update installers, for one) lies inside the stage too.
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(self.tmpdir)
        self.keep = keep if keep is not None else os.environ.get("QUARN_E2E_KEEP") == "1"
        self.routes = {}
        self.reports = []
        self.report_cv = threading.Condition()
        self.server_log = []
        self.stopped = threading.Event()
        self.procs = []
        self.servers = []
        self.display = None
        self.artifacts = os.environ.get("QUARN_E2E_ARTIFACTS") or os.path.join(REPO, "build", "e2e-artifacts", name)
        os.makedirs(self.artifacts, exist_ok=True)

        self.ca, cert, key = prepare_namespace()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        for port in TLS_PORTS:
            self._serve(port, ctx)
        self._serve(PLAIN_PORT, None)
        self._make_home()
        if display:
            self.display = display  # reached through its socket file: the abstract one is per namespace
        else:
            self._start_xvfb()
        self._start_bus()

    def _serve(self, port, ctx):
        srv = Server(self, port, ctx)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.servers.append(srv)

    def _make_home(self, name="home"):
        h = self.home = os.path.join(self.tmp, name)
        self.config_home = os.path.join(h, ".config")
        self.data_home = os.path.join(h, ".local", "share")
        self.documents = os.path.join(h, "Documents")
        self.downloads = os.path.join(h, "Downloads")
        self.runtime_dir = os.path.join(self.tmp, "runtime" if name == "home" else "runtime-" + name)
        for d in (self.config_home, self.data_home, os.path.join(h, ".cache"), self.documents, self.downloads,
                  os.path.join(self.data_home, "applications")):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.config_home, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # The recording default handler: appends every address it is asked to open to a file.
        self.opened_log = os.path.join(self.tmp, "opened.txt")
        rec = os.path.join(self.tmp, "record-open")
        if os.path.exists(rec):
            os.remove(rec)
        with open(rec, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s'; done\n" % self.opened_log)
        os.chmod(rec, 0o755)
        schemes = ["http", "https", "mailto", "quarnapp"]
        with open(os.path.join(self.data_home, "applications", "quarn-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=%s %%u\nMimeType=%s\n"
                    % (rec, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        defaults = "[Default Applications]\n" + "".join(
            "x-scheme-handler/%s=quarn-recorder.desktop\n" % s for s in schemes)
        for d in (self.config_home, os.path.join(self.data_home, "applications")):
            with open(os.path.join(d, "mimeapps.list"), "w") as f:
                f.write(defaults)

    def _start_xvfb(self):
        # A private socket folder: display numbers are not locked reliably on these machines, so two
        # runs can pick the same number, and a display server that ends removes its socket file.
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix")
        # The display's lock files are shared with other runs, and one that takes a number at the same
        # moment can make a start fail: another start then picks again.
        for _ in range(5):
            r, w = os.pipe()
            p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                  "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True, preexec_fn=die_with_parent)
            os.close(w)
            with os.fdopen(r) as f:
                num = f.readline().strip()
            if num:
                break
            p.wait()
            time.sleep(0.2)
        if not num:
            raise RuntimeError("Xvfb did not start")
        self.procs.append(p)
        self.xvfb = p  # a case may stop it for a while, to hold a start before its window
        self.display = ":" + num

    def _start_bus(self):
        self.bus = "unix:path=" + os.path.join(self.runtime_dir, "bus")
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.bus],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        # The program must not start before the bus listens: its web process sandbox proxies the bus.
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.runtime_dir, "bus")):
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError("the session bus did not start")
            time.sleep(0.02)

    def new_home(self, name):
        """A fresh HOME with its XDG folders for the next launch (caches included)."""
        self._make_home(name)

    # -- program --------------------------------------------------------------------------------

    def env(self):
        keep = {k: v for k, v in os.environ.items() if k in ("PATH", "LD_LIBRARY_PATH", "ASAN_OPTIONS",
                                                               "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                               "XAUTHORITY")}
        keep.update(HOME=self.home, TMPDIR=self.tmpdir, XDG_CONFIG_HOME=self.config_home, XDG_DATA_HOME=self.data_home,
                    XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.runtime_dir,
                    XDG_DATA_DIRS="/usr/local/share:/usr/share", DISPLAY=self.display, GDK_BACKEND="x11",
                    DBUS_SESSION_BUS_ADDRESS=self.bus, NO_AT_BRIDGE="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return keep

    def launch(self, binary=None, args=(), cwd=None, name="program", env=None, soft_files=None):
        """Starts the program; `env` adds to its environment, and a value of None leaves that name out;
        `soft_files` is the soft limit on open descriptors it is given."""
        binary = os.path.abspath(binary or program_path())
        out = open(os.path.join(self.tmp, name + ".log"), "ab")
        env = {k: v for k, v in dict(self.env(), **(env or {})).items() if v is not None}

        def before_exec():
            die_with_parent()
            if soft_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_files, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        p = subprocess.Popen([binary, *args], cwd=cwd or self.home, env=env, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=before_exec)
        p.log_path = out.name
        self.procs.append(p)
        return p

    def program_log(self, name="program"):
        try:
            with open(os.path.join(self.tmp, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- reports ----------------------------------------------------------------------------------

    def add_report(self, rep):
        with self.report_cv:
            self.reports.append(rep)
            self.report_cv.notify_all()
        log("report", json.dumps(rep)[:400])

    def wait_report(self, tag, timeout=20, proc=None):
        """The first report with this tag; fails the test after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.report_cv:
            while True:
                for r in self.reports:
                    if r.get("tag") == tag:
                        return r
                left = deadline - time.monotonic()
                if left <= 0 or (proc is not None and proc.poll() is not None):
                    raise Failure("no report %r within %ss (program %s)" % (
                        tag, timeout, "running" if proc is None or proc.poll() is None else
                        "exited %s" % proc.returncode))
                self.report_cv.wait(min(left, 0.2))

    def reports_with(self, tag):
        with self.report_cv:
            return [r for r in self.reports if r.get("tag") == tag]

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, address, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if address in self.opened():
                return
            time.sleep(0.1)
        raise Failure("the default handler was not asked to open %r (it got %r)" % (address, self.opened()))

    # -- display ----------------------------------------------------------------------------------

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log("screenshot", path)
        return path

    def windows(self):
        """Top-level windows with a name: list of (id, name, width, height, x, y)."""
        # A window that goes away while xwininfo walks the tree makes it fail part-way; the listing
        # counts only when it ran to its end.
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
            if r.returncode == 0 and not r.stderr.strip() or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        out = r.stdout
        found = []
        for m in re.finditer(r'^\s+(0x[0-9a-f]+) "(.*)": .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out, re.M):
            found.append((int(m.group(1), 16), m.group(2), *(int(m.group(i)) for i in range(3, 7))))
        return found

    def close_window(self, wid):
        send_delete(self.display, wid)

    def click(self, px, py, raise_window=None):
        click(self.display, px, py, raise_window)

    def type_keys(self, keys, window=None):
        type_keys(self.display, keys, window)

    def window_named(self, name, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [w for w in self.windows() if w[1] == name]
            if found:
                return found[0]
            time.sleep(0.1)
        raise Failure("no window named %r (windows: %r)" % (name, self.windows()))

    # -- end --------------------------------------------------------------------------------------

    def _end_the_rest(self):
        """Kills whatever still runs with this stage's environment, until nothing does: a program
        that ends may start others on its way out."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            left = started_here(self.tmp)
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        log("processes of the stage still run:", started_here(self.tmp))

    def close(self):
        self.stopped.set()
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)
        self._end_the_rest()
        for s in self.servers:
            s.shutdown()
            s.server_close()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def started_here(tmp):
    """Process ids of everything whose HOME or TMPDIR lies in the stage's folder: what the programs
    started themselves (a start run by itself, an engine and its children) is no child of the harness."""
    inside = (tmp.rstrip("/") + "/").encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                entries = f.read().split(b"\0")
        except OSError:
            continue
        if any(e.startswith((b"HOME=" + inside, b"TMPDIR=" + inside)) for e in entries):
            found.append(int(d))
    return found


class Failure(AssertionError):
    pass


def process_tree(root):
    """{pid: command line} of the process and every process below it."""
    parent, cmd = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd[int(d)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError, ValueError):
            pass
    tree, todo = {root}, [root]
    while todo:
        p = todo.pop()
        for c, pp in parent.items():
            if pp == p and c not in tree:
                tree.add(c)
                todo.append(c)
    return {p: cmd.get(p, "") for p in tree}


def program_path():
    p = os.environ.get("QUARN_PROGRAM")
    if p:
        return p
    return os.path.join(REPO, "build", "release", "quarn-velmo")


# ---------------------------------------------------------------------------------------------
# Closing a window as a window manager would: a WM_DELETE_WINDOW client message.

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_x_errors = _XErrorHandler(lambda display, event: 0)  # a window that went away meanwhile


def _xlib():
    x = ctypes.CDLL("libX11.so.6")
    x.XSetErrorHandler.argtypes = [_XErrorHandler]
    x.XSetErrorHandler.restype = ctypes.c_void_p
    x.XSetErrorHandler(_ignore_x_errors)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return x


def _xtest(display):
    """Xlib and its test extension, ready for pointer and key events, and the display opened."""
    x = _xlib()
    t = ctypes.CDLL("libXtst.so.6")
    t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
    x.XKeycodeToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise Failure("cannot open display " + display)
    return x, t, d


def click(display, px, py, raise_window=None):
    """A real pointer click through XTest at screen position (px, py), so the page sees a user gesture.

    `raise_window` is put on top first: there is no window manager, so a pop-up stays over the window.
    """
    x, t, d = _xtest(display)
    if raise_window:
        x.XRaiseWindow(d, raise_window)
        x.XSync(d, 0)
        time.sleep(0.2)
    t.XTestFakeMotionEvent(d, -1, px, py, 0)
    x.XSync(d, 0)
    time.sleep(0.05)
    t.XTestFakeButtonEvent(d, 1, 1, 0)
    x.XSync(d, 0)
    time.sleep(0.05)
    t.XTestFakeButtonEvent(d, 1, 0, 0)
    x.XSync(d, 0)
    x.XCloseDisplay(d)


def type_keys(display, keys, window=None):
    """Key presses through XTest, to `window` (given the keyboard focus first) or wherever the focus is.
    Each item of `keys` is a text typed as it reads (printable ASCII), or a key with its modifiers in
    angle brackets, such as "<ctrl+l>" or "<Return>"."""
    x, t, d = _xtest(display)
    if window:
        x.XRaiseWindow(d, window)
        x.XSetInputFocus(d, window, 2, 0)  # RevertToParent, CurrentTime
        x.XSync(d, 0)
        time.sleep(0.3)

    def press(keysym, modifiers=()):
        code = x.XKeysymToKeycode(d, keysym)
        if not code:
            raise Failure("no key for keysym %#x" % keysym)
        mods = [x.XKeysymToKeycode(d, x.XStringToKeysym(m.encode())) for m in modifiers]
        if x.XKeycodeToKeysym(d, code, 0) != keysym:
            mods.append(x.XKeysymToKeycode(d, 0xFFE1))  # Shift_L
        for m in mods:
            t.XTestFakeKeyEvent(d, m, 1, 0)
        t.XTestFakeKeyEvent(d, code, 1, 0)
        t.XTestFakeKeyEvent(d, code, 0, 0)
        for m in reversed(mods):
            t.XTestFakeKeyEvent(d, m, 0, 0)
        x.XSync(d, 0)
        time.sleep(0.02)

    names = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}
    for item in keys:
        if item.startswith("<") and item.endswith(">"):
            *mods, key = item[1:-1].split("+")
            press(x.XStringToKeysym(key.encode()), [names[m] for m in mods])
        else:
            for ch in item:
                press(ord(ch))  # a Latin-1 character's keysym is its code
    x.XCloseDisplay(d)


def send_delete(display, wid):
    x = _xlib()
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise Failure("cannot open display " + display)
    ev = _ClientMessage()
    ev.type = 33  # ClientMessage
    ev.send_event = 1
    ev.window = wid
    ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.l[1] = 0  # CurrentTime
    x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


# ---------------------------------------------------------------------------------------------
# Running cases

def main(cases):
    """Runs the case named on the command line (or every case) and exits 0, 1 or SKIP; with --list,
    prints the case names for CTest."""
    if sys.argv[1:] == ["--list"]:
        print(";".join(cases))
        sys.exit(0)
    names = sys.argv[1:] or list(cases)
    unknown = [n for n in names if n not in cases]
    if unknown:
        print("unknown case(s): %s; known: %s" % (", ".join(unknown), ", ".join(cases)), file=sys.stderr)
        sys.exit(2)
    if not os.path.exists(program_path()):
        log("skipped: no program at %s (set QUARN_PROGRAM)" % program_path())
        sys.exit(SKIP)
    failed = []
    for n in names:
        stage = Stage(n)
        try:
            cases[n](stage)
            log("PASS", n)
        except Exception as e:  # report every failure with the program's output
            failed.append(n)
            log("FAIL", n, "%s: %s" % (type(e).__name__, e))
            log("program output:\n" + stage.program_log()[-4000:])
            log("server log:\n" + "\n".join(stage.server_log[-40:]))
        finally:
            stage.close()
    sys.exit(1 if failed else 0)
