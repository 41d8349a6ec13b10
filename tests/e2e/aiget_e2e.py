#!/usr/bin/env python3
"""End-to-end cases of the AI pack download: the page on https://quarn.example has the real program
fetch the pack (an engine archive and two model files built here) from the pack hosts of the test
manifest, pauses and restarts it, and continues it after the program was killed.

The program must be built with the test manifest (tools/build test does: QUARN_AI_PACK_FILE names
aiget_pack.json here); the files below are made the same way every time, so their digests are fixed
in that manifest. A program built with another manifest skips these cases.

Usage: aiget_e2e.py [case ...]   (no case: all of them; --list: the names; --manifest: print the
manifest for the files made here)
"""

import gzip
import hashlib
import io
import json
import os
import signal
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, Response, page  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "aiget_pack.json")
ENGINE_HOST, MODEL_HOST, MIRROR_HOST = "pack-engine.example", "pack-models.example", "pack-mirror.example"
ENGINE_PATH = "/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-ubuntu-vulkan-x64.tar.gz"
MODEL_PATH, MMPROJ_PATH = "/models/model.gguf", "/models/mmproj.gguf"
MIRROR = "https://%s/storage/v1/object/public/downloads/ai" % MIRROR_HOST
IDENTIFIER = "com.orzak.quarnvelmo"


def stream(seed, n):
    """n bytes from SHA-256 in counter mode: the same on every machine."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b"%s:%d" % (seed, i)).digest()
        i += 1
    return bytes(out[:n])


def engine_archive():
    """A .tar.gz with the server (a shell script) and a library in a folder, as the Linux builds come."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, mode in (("build/bin/llama-server", b"#!/bin/sh\nexit 0\n", 0o755),
                                 ("build/bin/libggml-test.so", stream(b"lib", 40000), 0o644),
                                 ("build/bin/README.md", b"test engine\n", 0o644)):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), mode, 1700000000
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            tar.addfile(info, io.BytesIO(data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=6, mtime=0, filename="") as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def pack_files():
    return {"engine": engine_archive(), "model": stream(b"model", 6 * 1024 * 1024 + 123),
            "mmproj": stream(b"mmproj", 3 * 1024 * 1024 + 45)}


def manifest_text(files):
    sha = {k: hashlib.sha256(v).hexdigest() for k, v in files.items()}
    lines = [
        "{",
        '  "note": "The test pack of the end-to-end cases; tests/e2e/aiget_e2e.py makes the files.",',
        '  "pack": "1",',
        '  "mirror": "%s",' % MIRROR,
        '  "engine": {',
        '    "name": "test engine",',
        '    "url": "https://%s%s",' % (ENGINE_HOST, ENGINE_PATH),
        '    "sha256": "%s",' % sha["engine"],
        '    "size": %d' % len(files["engine"]),
        "  },",
        '  "files": [',
        '    {"as": "model.gguf", "name": "test model", "url": "https://%s%s", "sha256": "%s", "size": %d},'
        % (MODEL_HOST, MODEL_PATH, sha["model"], len(files["model"])),
        '    {"as": "mmproj.gguf", "name": "test picture part", "url": "https://%s%s", "sha256": "%s", "size": %d}'
        % (MODEL_HOST, MMPROJ_PATH, sha["mmproj"], len(files["mmproj"])),
        "  ]",
        "}",
    ]
    return "\r\n".join(lines)


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail)))


class PackHosts:
    """Serves the pack on its hosts with HEAD and ranged GET, throttled when asked, and logs requests."""

    def __init__(self, stage, files):
        self.files = files
        self.log = []
        self.lock = threading.Lock()
        self.piece = 0  # 0: at once; else bytes per 20 ms
        self.gate = None  # an Event: the model's second half waits for it
        self.stop = stage.stopped
        sha = hashlib.sha256(files["engine"]).hexdigest()
        where = {("//" + ENGINE_HOST + ENGINE_PATH): "engine", ("//" + MODEL_HOST + MODEL_PATH): "model",
                 ("//" + MODEL_HOST + MMPROJ_PATH): "mmproj",
                 ("//" + MIRROR_HOST + MIRROR.split(MIRROR_HOST)[1] + "/engine-%s.zip" % sha[:12]): "engine",
                 ("//" + MIRROR_HOST + MIRROR.split(MIRROR_HOST)[1] + "/1/model.gguf"): "model",
                 ("//" + MIRROR_HOST + MIRROR.split(MIRROR_HOST)[1] + "/1/mmproj.gguf"): "mmproj"}
        for route, name in where.items():
            stage.routes[route] = (lambda n: lambda handler, url: self.answer(handler, n))(name)

    def answer(self, handler, name):
        data = self.files[name]
        rng = handler.headers.get("Range")
        with self.lock:
            self.log.append((handler.command, name, rng))
        start = int(rng[6:-1]) if rng and rng.startswith("bytes=") and rng.endswith("-") else 0
        status = 206 if start else 200
        body = data[start:] if handler.command == "GET" else b""
        handler.send_response(status)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data) - start))
        if status == 206:
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        try:
            at = 0
            while at < len(body) and not self.stop.is_set():
                if self.gate is not None and name == "model" and start + at >= len(data) // 2:
                    while not self.gate.wait(0.05) and not self.stop.is_set():
                        pass
                n = self.piece or len(body)
                if self.gate is not None and name == "model" and start + at < len(data) // 2:
                    n = min(n, len(data) // 2 - start - at)
                handler.wfile.write(body[at:at + n])
                handler.wfile.flush()
                at += n
                if self.piece:
                    time.sleep(0.02)
        except OSError:
            pass  # the program went away or stopped reading
        return None

    def requests(self, method=None, name=None):
        with self.lock:
            return [r for r in self.log if (method is None or r[0] == method) and (name is None or r[1] == name)]


# The page: runs a list of steps, each reporting what it saw. Polls every 100 ms.
POLL_JS = """
const get = async (action) => (await E2E.invoke('quarn_ai_get', {action}));
const until = async (pred, limit) => {
  const seen = [];
  const end = Date.now() + limit;
  for (;;) {
    const r = await get('status');
    if (r.ok && (seen.length === 0 || seen[seen.length - 1] !== r.value.state)) seen.push(r.value.state);
    if (!r.ok || pred(r.value) || Date.now() > end) return {last: r, seen};
    await E2E.sleep(100);
  }
};
"""


def pack_folder(stage):
    return os.path.join(stage.data_home, IDENTIFIER, "ai")


def expect_installed(stage, files):
    ai = pack_folder(stage)
    name = "e-" + hashlib.sha256(files["engine"]).hexdigest()[:12]
    with open(os.path.join(ai, "engine.ok")) as f:
        check(f.read() == name, "engine.ok names the engine folder")
    check(sorted(os.listdir(os.path.join(ai, name))) == ["libggml-test.so", "llama-server"],
          "the server and its library, flat", os.listdir(os.path.join(ai, name)))
    check(os.access(os.path.join(ai, name, "llama-server"), os.X_OK), "the server can run")
    for key, target in (("model", "model.gguf"), ("mmproj", "mmproj.gguf")):
        with open(os.path.join(ai, target), "rb") as f:
            check(f.read() == files[key], target + " arrived whole")
    check(sorted(os.listdir(ai)) == sorted(["engine.ok", name, "model.gguf", "mmproj.gguf"]),
          "nothing else is left in the AI folder", os.listdir(ai))


def setup(stage):
    files = pack_files()
    with open(MANIFEST, newline="") as f:
        if f.read() != manifest_text(files):
            raise Failure("aiget_pack.json does not match the files made here; run aiget_e2e.py --manifest")
    with open(e2e.program_path(), "rb") as f:
        if ("https://%s%s" % (ENGINE_HOST, ENGINE_PATH)).encode() not in f.read():
            e2e.log("skipped: the program was not built with the test pack manifest (QUARN_AI_PACK_FILE)")
            sys.exit(e2e.SKIP)
    return files, PackHosts(stage, files)


# ---------------------------------------------------------------------------------------------

def case_download_ready(stage):
    """"start" through the bridge, polled to "ready"; then quarn_ai_ready answers ready with vision."""
    files, hosts = setup(stage)
    # The model stops half-way until the page has seen the progress: however slowly the page polls
    # under load, the run cannot end before it.
    hosts.gate = threading.Event()
    stage.routes["/velmo"] = page(POLL_JS + """
        const before = await get('status');
        const started = await get('start');
        const moving = await until((v) => v.state !== 'getting' || v.done > 0, 60000);
        await E2E.report('moving', {moving});
        const done = await until((v) => v.state !== 'getting', 60000);
        const ready = await E2E.invoke('quarn_ai_ready');
        await E2E.report('done', {before, started, done, ready});
    """, "ai pack")
    proc = stage.launch()
    moving = stage.wait_report("moving", 90, proc)["moving"]
    hosts.gate.set()
    rep = stage.wait_report("done", 90, proc)
    total = sum(len(v) for v in files.values())
    check(rep["before"]["value"] == {"state": "none", "done": 0, "total": total, "error": ""},
          "an empty AI folder answers none", rep["before"])
    check(rep["started"]["value"]["state"] == "getting", "start answers getting", rep["started"])
    check(moving["last"]["value"]["state"] == "getting" and 0 < moving["last"]["value"]["done"] < total
          and moving["last"]["value"]["total"] == total, "progress was shown", moving)
    check(rep["done"]["last"]["value"] == {"state": "ready", "done": total, "total": total, "error": ""},
          "the run ends ready", rep["done"])
    check(rep["ready"]["value"] == {"ready": True, "vision": True}, "quarn_ai_ready answers ready", rep["ready"])
    expect_installed(stage, files)
    check([r[1] for r in hosts.requests("HEAD")] == ["engine", "model", "mmproj"], "each file is probed once",
          hosts.log)


def case_pause_start(stage):
    """"pause" mid-download stops it and leaves the ".part" file; "start" continues it with a range."""
    files, hosts = setup(stage)
    hosts.piece = 32 * 1024
    stage.routes["/velmo"] = page(POLL_JS + """
        await get('start');
        const moving = await until((v) => v.state === 'getting' && v.done > 3000000, 60000);
        const paused = await get('pause');
        const stopped = await until((v) => v.state === 'paused', 20000);
        await E2E.sleep(500);
        const still = await get('status');
        await E2E.report('paused', {moving, paused, stopped, still});
        await E2E.invoke('quarn_ai_get', {action: 'start'});
        const done = await until((v) => v.state !== 'getting', 60000);
        await E2E.report('done', {done});
    """, "ai pack")
    proc = stage.launch()
    rep = stage.wait_report("paused", 90, proc)
    check(rep["paused"]["value"]["state"] == "paused", "pause answers paused", rep["paused"])
    check(rep["still"]["value"]["state"] == "paused", "the download stays paused", rep["still"])
    check(rep["still"]["value"]["done"] < sum(len(v) for v in files.values()), "paused before the end", rep)
    hosts.piece = 0
    rep = stage.wait_report("done", 90, proc)
    check(rep["done"]["last"]["value"]["state"] == "ready", "start continues to ready", rep["done"])
    expect_installed(stage, files)
    ranged = [r for r in hosts.requests("GET", "model") if r[2]]
    check(len(ranged) == 1 and int(ranged[0][2][6:-1]) > 0, "the model was continued with a range", hosts.log)
    check(not os.path.exists(os.path.join(pack_folder(stage), "paused")), "start removed the pause marker")


def case_kill_continue(stage):
    """The program killed mid-download and started again: "start" continues the ".part" file."""
    files, hosts = setup(stage)
    hosts.piece = 32 * 1024
    stage.routes["/velmo"] = page(POLL_JS + """
        await get('start');
        await E2E.report('started', {});
        await until((v) => v.state !== 'getting', 120000);
    """, "ai pack")
    proc = stage.launch()
    stage.wait_report("started", 60, proc)
    part = os.path.join(pack_folder(stage), "model.gguf.part")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (os.path.exists(part) and os.path.getsize(part) > 2000000):
        time.sleep(0.05)
    check(os.path.exists(part), "the model is being downloaded")
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(10)
    kept = os.path.getsize(part)
    check(0 < kept < len(files["model"]), "the killed run left a partial .part file", kept)

    hosts.piece = 0
    stage.routes["/velmo"] = page(POLL_JS + """
        const before = await get('status');
        await get('start');
        const done = await until((v) => v.state !== 'getting', 60000);
        await E2E.report('done', {before, done});
    """, "ai pack again")
    proc = stage.launch()
    rep = stage.wait_report("done", 90, proc)
    check(rep["before"]["value"]["state"] == "none", "a restarted program has no run", rep["before"])
    check(rep["before"]["value"]["done"] >= kept, "the .part file counts as done", rep["before"])
    check(rep["done"]["last"]["value"]["state"] == "ready", "the continued run ends ready", rep["done"])
    expect_installed(stage, files)
    ranges = [r[2] for r in hosts.requests("GET", "model")]
    check(ranges[-1] == "bytes=%d-" % kept, "the second program asked for the rest of the .part file", ranges)


CASES = {
    "download_ready": case_download_ready,
    "pause_start": case_pause_start,
    "kill_continue": case_kill_continue,
}

if __name__ == "__main__":
    if sys.argv[1:] == ["--manifest"]:
        sys.stdout.write(manifest_text(pack_files()))
        sys.exit(0)
    e2e.main(CASES)
