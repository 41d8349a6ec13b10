#!/usr/bin/env python3
"""End-to-end cases of the bridge's fast transport: the web-process extension found beside the program
(or at its installed place) carries requests and answers in sealed memory files; without it the page
falls back to the custom scheme with the same answers.

Usage: transport_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import hashlib
import json
import os
import shutil
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402
import bridge_e2e  # noqa: E402

MIB = 1024 * 1024
BOUND = 80 * MIB  # the largest body the bridge takes
EXTENSION = "quarn-bridge.so"
# The program's debug log names the transport that took each request.
DEBUG_ENV = {"G_MESSAGES_DEBUG": "quarn-bridge"}
TOOK = "fast transport: took a request from the main view"
REFUSED = "fast transport: refused a request from "
# A sanitized build keeps freed memory for a while; where a case measures memory, it should show what
# the program holds.
NO_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}
RAW_ARGS = ("invalid args `path` for command `quarn_read`: command quarn_read expected a value for key path "
            "but the IPC call used a bytes payload")


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail)[:2000]))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def acl(name):
    return e2e.ACL_TEXT.format(name)


def work_folder(stage):
    root = os.path.join(stage.documents, "Quarn")
    os.makedirs(root, exist_ok=True)
    return root


def plant(stage, files):
    """Files of the user's in the working folder: {name: bytes}."""
    root = work_folder(stage)
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    return root


def launch(stage, script, binary=None, env=None):
    stage.routes["/velmo"] = page(script, "start page")
    return stage.launch(binary=binary, env=dict(DEBUG_ENV, **(env or {})))


def extension_loaded(proc):
    """Whether a web process of the program has the extension mapped."""
    for pid in bridge_e2e.web_processes(proc):
        try:
            with open("/proc/%d/maps" % pid) as f:
                if EXTENSION in f.read():
                    return True
        except OSError:
            pass
    return False


def log_count(stage, text):
    return stage.program_log().count(text)


# Page-side helpers: every call answers {ok, bytes, sha} for bytes, {ok, value} for JSON, or {ok: false,
# error}, and never rejects.
TRANSPORT_JS = """
const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
const digest = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
const call = async (cmd, payload, headers, limit = 90000) => {
  let t;
  const timeout = new Promise((r) => { t = setTimeout(() => r({ok: false, error: 'timeout'}), limit); });
  const done = window.__quarnInvoke(cmd, payload, headers).then(
    async (v) => (v instanceof ArrayBuffer ? {ok: true, bytes: v.byteLength, sha: await digest(v)} : {ok: true, value: v}),
    (e) => ({ok: false, error: typeof e === 'string' ? e : 'not a string: ' + String(e)}));
  const r = await Promise.race([done, timeout]);
  clearTimeout(t);
  return r;
};
const randomBytes = (n) => {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(b.subarray(i, Math.min(n, i + 65536)));
  return b;
};
const put = (path, body) => call('quarn_write', body, {'x-quarn-path': path, 'x-quarn-at': '0', 'x-quarn-last': '1'});
const read = (path, at, len) => call('quarn_read', {path, at, len});
"""

# Raw answers and bodies of every size that matters, JSON commands and errors, through whichever
# transport the program offers; the page reports digests, the test compares them with the disk.
SIZES_JS = TRANSPORT_JS + """
const out = {answers: {}, bodies: {}, sent: {}, bound: {}, json: {}};
for (const [name, at, len] of [['zero.bin', 0, 10], ['one.bin', 0, 10], ['big.bin', 0, 33554432],
                               ['big.bin', 12345, 1000], ['big.bin', 33554432, 10]])
  out.answers[name + '@' + at] = await read(name, at, len);
const big = randomBytes(33554432), one = randomBytes(1);
const within = new Uint8Array(randomBytes(4096).buffer, 100, 3000);  // a view that starts inside its buffer
const data = new DataView(randomBytes(777).buffer, 7, 700);
for (const [name, body] of [['w0.bin', new ArrayBuffer(0)], ['w1.bin', one], ['w32.bin', big],
                            ['w32b.bin', big.buffer], ['within.bin', within], ['data.bin', data],
                            ['array.bin', [1, 2, 255]]]) {
  out.bodies[name] = await put(name, body);
  const bytes = ArrayBuffer.isView(body) ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength)
                                         : Array.isArray(body) ? new Uint8Array(body) : body;
  out.sent[name] = await digest(bytes);
}
out.bodies['over.bin'] = await put('over.bin', new Uint8Array(33554433));
out.bound.exact = await call('quarn_read', new Uint8Array(%(bound)d));
out.bound.over = await call('quarn_read', new Uint8Array(%(bound)d + 1));
// The command and headers go as one short request text, whichever the road.
out.bound.headersFit = await call('quarn_folder', {}, {'x-pad': 'a'.repeat(60 * 1024)});
out.bound.headersOver = await call('quarn_folder', {}, {'x-pad': 'a'.repeat(64 * 1024)});
out.json.folder = await call('quarn_folder');
out.json.missing = await read('missing.bin', 0, 10);
out.json.list = await call('quarn_list', {dir: ''});
out.json.after = await read('one.bin', 0, 10);
await E2E.report('sizes', out);
""" % {"bound": BOUND}


def check_sizes(stage, proc, files):
    rep = stage.wait_report("sizes", 150, proc)
    root = work_folder(stage)
    big = files["big.bin"]
    want_answers = {"zero.bin@0": b"", "one.bin@0": files["one.bin"], "big.bin@0": big,
                    "big.bin@12345": big[12345:13345], "big.bin@33554432": b""}
    for name, want in want_answers.items():
        check(rep["answers"][name] == {"ok": True, "bytes": len(want), "sha": sha(want)},
              "the raw answer %s is byte-exact" % name, rep["answers"][name])
    sizes = {"w0.bin": 0, "w1.bin": 1, "w32.bin": 32 * MIB, "w32b.bin": 32 * MIB, "within.bin": 3000,
             "data.bin": 700, "array.bin": 3}
    for name, size in sizes.items():
        check(rep["bodies"][name] == {"ok": True, "value": size}, "the raw body %s is taken" % name,
              rep["bodies"][name])
        with open(os.path.join(root, name), "rb") as f:
            on_disk = f.read()
        check(len(on_disk) == size and sha(on_disk) == rep["sent"][name], "the raw body %s is on disk byte-exact" % name)
    check(rep["bodies"]["over.bin"] == {"ok": False, "error": "piece too big"}, "a piece over 32 MiB is refused",
          rep["bodies"]["over.bin"])
    check(rep["bound"]["exact"] == {"ok": False, "error": RAW_ARGS}, "an 80 MiB raw body reaches its command",
          rep["bound"]["exact"])
    check(rep["bound"]["over"] == {"ok": False, "error": "piece too big"}, "80 MiB + 1 byte is too big",
          rep["bound"]["over"])
    check(rep["bound"]["headersFit"] == {"ok": True, "value": root}, "60 KiB of headers go",
          rep["bound"]["headersFit"])
    check(rep["bound"]["headersOver"] == {"ok": False, "error": "piece too big"}, "64 KiB of headers are too big",
          rep["bound"]["headersOver"])
    check(rep["json"]["folder"] == {"ok": True, "value": root}, "a JSON answer", rep["json"]["folder"])
    check(rep["json"]["missing"] == {"ok": False, "error": "not found"}, "an error answer", rep["json"]["missing"])
    check(rep["json"]["list"].get("ok") and isinstance(rep["json"]["list"].get("value"), list), "a JSON list",
          rep["json"]["list"])
    check(rep["json"]["after"] == {"ok": True, "bytes": 1, "sha": sha(files["one.bin"])}, "the bridge serves on",
          rep["json"]["after"])
    return rep


def size_files():
    return {"zero.bin": b"", "one.bin": b"\xa5", "big.bin": os.urandom(32 * MIB)}


# ---------------------------------------------------------------------------------------------

def case_sizes(stage):
    """With the extension beside the program (the build tree), raw answers of 0 B, 1 B and 32 MiB and
    raw bodies of 0 B, 1 B and 32 MiB (buffers, views inside a larger buffer, arrays) cross byte-exact,
    an 80 MiB body reaches its command and one byte more is "piece too big", 60 KiB of headers go and
    64 KiB are "piece too big", JSON answers and errors are as before; the extension is loaded and took
    every call but the one with a DataView body and the two over the bridge's bounds, which the bridge
    script refuses before sending them (18)."""
    files = size_files()
    plant(stage, files)
    proc = launch(stage, SIZES_JS)
    check_sizes(stage, proc, files)
    check(extension_loaded(proc), "the web process has the extension loaded")
    took = log_count(stage, TOOK)
    check(took >= 18, "the fast transport took the calls (%d in the log)" % took, stage.program_log()[-2000:])
    check(log_count(stage, REFUSED) == 0, "nothing was refused", stage.program_log()[-2000:])


def copy_program(stage, layout):
    """A copy of the program in a folder of its own: "bare" (no extension beside it) or "installed"
    (<prefix>/bin and the extension in <prefix>/lib/quarn-velmo/web-extensions)."""
    source = os.path.abspath(e2e.program_path())
    prefix = os.path.join(stage.tmp, layout)
    bin_dir = os.path.join(prefix, "bin")
    os.makedirs(bin_dir)
    target = os.path.join(bin_dir, "quarn-velmo")
    shutil.copy2(source, target)
    if layout == "installed":
        ext = os.path.join(os.path.dirname(source), "web-extensions", EXTENSION)
        check(os.path.exists(ext), "the build tree has the extension at " + ext)
        dest = os.path.join(prefix, "lib", "quarn-velmo", "web-extensions")
        os.makedirs(dest)
        shutil.copy2(ext, dest)
    return target


def case_fallback(stage):
    """A program without the extension beside it or at its installed place serves the same answers
    through the custom scheme: sizes, bounds, JSON and errors as with the extension."""
    files = size_files()
    plant(stage, files)
    proc = launch(stage, SIZES_JS, binary=copy_program(stage, "bare"))
    check_sizes(stage, proc, files)
    check(not extension_loaded(proc), "no extension was loaded")
    check(log_count(stage, "fast transport") == 0, "the fast transport took nothing", stage.program_log()[-2000:])


def case_installed(stage):
    """An installed program (<prefix>/bin) finds the extension in <prefix>/lib/quarn-velmo/web-extensions."""
    root = plant(stage, {"one.bin": b"\x01"})
    proc = launch(stage, TRANSPORT_JS + """
        await E2E.report('installed', {read: await read('one.bin', 0, 10), folder: await call('quarn_folder')});""",
                  binary=copy_program(stage, "installed"))
    rep = stage.wait_report("installed", 40, proc)
    check(rep["read"] == {"ok": True, "bytes": 1, "sha": sha(b"\x01")}, "a raw answer", rep["read"])
    check(rep["folder"] == {"ok": True, "value": root}, "a JSON answer", rep["folder"])
    check(extension_loaded(proc), "the web process has the extension loaded")
    check(log_count(stage, TOOK) == 2, "the fast transport took both calls", stage.program_log()[-2000:])


def case_refusals(stage):
    """On the fast transport the program refuses what it refuses on the custom scheme: a sandboxed
    document of the maker's own address (its origin is opaque) and the page of another origin in the
    window "main" (the extension answers those without sending), and a pop-up of the page. Frames, the
    pages themselves and a pop-up's first, empty document never see the extension's entry. The user's
    file stays."""
    root = plant(stage, {"victim.txt": b"notes"})
    probe = TRANSPORT_JS + """
        const out = {entry: typeof window.__quarnNative, origin: String(self.origin)};
        out.read = await read('victim.txt', 0, 10);
        out.del = await call('quarn_delete', {path: 'victim.txt'});
        await E2E.report(E2E.params.get('tag'), out);
        if (E2E.params.get('next')) location.href = E2E.params.get('next');"""
    stage.routes["//other.example/foreign"] = page(probe, "foreign page")
    sandboxed = page(probe, "sandboxed page")
    sandboxed.headers["Content-Security-Policy"] = "sandbox allow-scripts"
    stage.routes["/sandboxed"] = sandboxed
    stage.routes["/pop"] = page(probe, "pop-up")
    stage.routes["/frame"] = page("""
        await E2E.report('frame', {entry: typeof window.__quarnNative, parentEntry: typeof parent.__quarnNative});
        parent.postMessage({e2e: 'done', tag: 'frame'}, '*');""", "frame")
    stage.routes["/last"] = page(TRANSPORT_JS + bridge_e2e.clicks_js(
        ["() => window.open('https://quarn.example/pop?tag=pop', '_blank', 'noopener')",
         "() => forgeFromBlank(window.open('https://quarn.example/pop?tag=pop2', '_blank'))"]) + """
        // A new window's first, empty document is its opener's to reach into at once: no entry there.
        const forgeFromBlank = (w) => E2E.report('blank', {entry: typeof w.__quarnNative});
        const frame = E2E.frameDone();
        const f = document.createElement('iframe');
        f.src = '/frame';
        document.body.append(f);
        await frame;
        const out = {entry: typeof window.__quarnNative, read: await read('victim.txt', 0, 10)};
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('main', out);""", "last page")
    chain = "https://quarn.example/last"
    chain = "https://other.example/foreign?tag=foreign&next=" + urllib.parse.quote(chain, safe="")
    chain = "https://quarn.example/sandboxed?tag=sandboxed&next=" + urllib.parse.quote(chain, safe="")
    proc = launch(stage, "location.href = %s;" % json.dumps(chain))
    for tag in ("sandboxed", "foreign"):
        rep = stage.wait_report(tag, 40, proc)
        check(rep["entry"] == "undefined", "the %s page sees no extension entry" % tag, rep)
        check(rep["read"] == {"ok": False, "error": acl("quarn_read")} and
              rep["del"] == {"ok": False, "error": acl("quarn_delete")}, "the %s page is refused" % tag, rep)
    check(stage.reports_with("sandboxed")[0]["origin"] == "null", "the sandboxed document's origin is opaque")
    main = stage.wait_report("main", 40, proc)
    check(log_count(stage, REFUSED + "the main view") == 0,
          "the extension refused the pages' calls before sending them", stage.program_log()[-2000:])
    check(main["entry"] == "undefined", "the page sees no extension entry", main)
    check(main["read"] == {"ok": True, "bytes": 5, "sha": sha(b"notes")}, "the maker's page reads", main)
    frame = stage.wait_report("frame", 10, proc)
    check(frame == dict(frame, entry="undefined", parentEntry="undefined"), "a frame sees no extension entry", frame)
    took = log_count(stage, TOOK)
    bridge_e2e.click_through(stage, proc, ["pop-up", "pop-up"])
    blank = stage.wait_report("blank", 20, proc)
    check(blank["entry"] == "undefined", "a pop-up's first document has no extension entry", blank)
    pop = stage.wait_report("pop", 40, proc)
    check(pop["entry"] == "undefined", "the pop-up's page sees no extension entry", pop)
    check(pop["read"] == {"ok": False, "error": acl("quarn_read")} and pop["del"] == {"ok": False, "error": acl("quarn_delete")},
          "the pop-up is refused", pop)
    check(log_count(stage, REFUSED + "another view") == 2, "the fast transport refused the pop-up's calls",
          stage.program_log()[-2000:])
    check(log_count(stage, TOOK) == took, "nothing from the pop-up was taken")
    with open(os.path.join(root, "victim.txt"), "rb") as f:
        check(f.read() == b"notes", "the user's file is unchanged")


def peek_program(stage):
    """A copy of the program whose bridge extension has the tests' peek beside it (tests/e2e/peek): the
    page finds the extension's entry as __quarnNativeSeen."""
    peek = os.environ.get("QUARN_E2E_PEEK") or os.path.join(
        os.path.dirname(os.path.abspath(e2e.program_path())), "tests", "e2e", "peek", "quarn-peek.so")
    check(os.path.exists(peek), "the test tree has the peek extension at " + peek)
    target = copy_program(stage, "peeked")
    folder = os.path.join(os.path.dirname(target), "web-extensions")
    os.makedirs(folder)
    shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(e2e.program_path())), "web-extensions", EXTENSION),
                 folder)
    shutil.copy2(peek, folder)
    return target


# The extension's entry called as the bridge script never calls it: a request text (with a made-up key)
# and a JSON body at and one byte over their 64 KiB. Reports "bounds" with each one's {kind, value}.
EXTENSION_BOUNDS_JS = """
const seen = (request, body) => new Promise((resolve) => {
  const sent = window.__quarnNativeSeen('quarn_folder', request, body, (kind, value) => resolve({kind, value: String(value)}));
  if (sent !== true) resolve({sent: String(sent)});
});
const textOf = (size) => {
  const m = {k: '0'.repeat(64), c: 'quarn_folder', h: {'x-pad': ''}, r: false};
  m.h['x-pad'] = 'a'.repeat(size - JSON.stringify(m).length);
  return JSON.stringify(m);
};
const bodyOf = (size) => '"' + 'a'.repeat(size - 2) + '"';
const out = {entry: typeof window.__quarnNativeSeen};
for (const [name, request, body] of [['textAtBound', textOf(65536), '{}'], ['textOver', textOf(65537), '{}'],
                                     ['bodyAtBound', textOf(256), bodyOf(65536)], ['bodyOver', textOf(256), bodyOf(65537)]])
  out[name] = await seen(request, body);
await E2E.report('bounds', out);
"""


def case_extension_bounds(stage):
    """The extension itself refuses a request text and a JSON body over their 64 KiB before sending them
    (the bridge script never hands it such a request; the page reaches its entry through the tests'
    peek): the page hears "piece too big" and the program sees nothing of either. At 64 KiB each
    crosses to the program, which refuses the made-up key."""
    proc = launch(stage, EXTENSION_BOUNDS_JS, binary=peek_program(stage))
    rep = stage.wait_report("bounds", 40, proc)
    check(rep["entry"] == "function", "the page sees the extension's entry through the peek", rep)
    too_big, refused = {"kind": 2, "value": "piece too big"}, {"kind": 2, "value": acl("quarn_folder")}
    for name, want in (("textAtBound", refused), ("textOver", too_big), ("bodyAtBound", refused),
                       ("bodyOver", too_big)):
        check(rep[name] == want, "%s is answered %s" % (name, want["value"]), rep[name])
    check(log_count(stage, "fast transport: refused a request text too long") == 0,
          "the request text over 64 KiB crossed to the program", stage.program_log()[-2000:])
    check(log_count(stage, REFUSED + "the main view") == 2, "only the two at 64 KiB crossed to the program",
          stage.program_log()[-2000:])


def case_concurrent(stage):
    """200 raw reads in flight at once are all answered, each with its own bytes."""
    data = os.urandom(16 * MIB)
    plant(stage, {"slices.bin": data})
    step = 80 * 1024
    proc = launch(stage, TRANSPORT_JS + """
        const all = [];
        for (let i = 0; i < 200; i++) all.push(read('slices.bin', i * %d, 65536 + i));
        await E2E.report('concurrent', {answers: await Promise.all(all)});""" % step)
    rep = stage.wait_report("concurrent", 90, proc)
    wrong = [i for i, got in enumerate(rep["answers"])
             if got != {"ok": True, "bytes": 65536 + i, "sha": sha(data[i * step:i * step + 65536 + i])}]
    check(not wrong, "every concurrent read answered its own bytes", [rep["answers"][i] for i in wrong[:3]])
    check(log_count(stage, TOOK) >= 200, "the fast transport took the reads")


def descriptors(pid):
    """{what each descriptor of a process is open on: how many}, and "maps" for its mappings of our
    memory files."""
    fd_dir = "/proc/%d/fd" % pid
    out = {}
    for n in os.listdir(fd_dir):
        try:
            name = os.readlink(os.path.join(fd_dir, n))
        except OSError:
            continue
        if name.startswith(("/proc/", "/sys/")):
            continue  # the engine's memory monitor opens these once the program's memory grows
        name = name.split(":[")[0] if ":[" in name else name  # socket:[123] counts as a socket
        out[name] = out.get(name, 0) + 1
    with open("/proc/%d/maps" % pid) as f:
        out["maps"] = len([line for line in f if "memfd:quarn-" in line])
    return out


def case_no_leaks(stage):
    """After 1,000 transfers (raw reads, raw writes and JSON calls, ten at a time) neither the program
    nor its web process holds a descriptor or a mapping more than before."""
    plant(stage, {"src.bin": os.urandom(MIB)})
    stage.routes["/go"] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, TRANSPORT_JS + """
        const round = async (i) => {
          const k = i % 5;
          if (k < 2) return read('src.bin', (i * 4096) % 900000, 65536);
          if (k < 4) return put('out' + (i % 7) + '.bin', randomBytes(65536));
          return call('quarn_folder');
        };
        const batch = async (from, n) => {
          const r = await Promise.all(Array.from({length: n}, (_, j) => round(from + j)));
          return r.filter((x) => !x.ok).length;
        };
        let failed = await batch(0, 20);
        await E2E.report('warm', {failed});
        while ((await fetch('/go', {cache: 'no-store'})).status !== 200) await E2E.sleep(50);
        for (let i = 0; i < 1000; i += 10) failed += await batch(i, 10);
        await E2E.report('done', {failed});""")
    warm = stage.wait_report("warm", 40, proc)
    check(warm["failed"] == 0, "the warm-up calls are answered", warm)
    pids = [proc.pid] + bridge_e2e.web_processes(proc)
    before = {pid: descriptors(pid) for pid in pids}
    stage.routes["/go"] = e2e.Response(b"go", "text/plain")
    done = stage.wait_report("done", 120, proc)
    check(done["failed"] == 0, "every transfer is answered", done)
    check(log_count(stage, TOOK) >= 1020, "the fast transport took the transfers")
    deadline = time.monotonic() + 30
    while True:
        after = {pid: descriptors(pid) for pid in pids}
        extra = {pid: {k: (before[pid].get(k, 0), n) for k, n in after[pid].items() if n > before[pid].get(k, 0)}
                 for pid in pids}
        extra = {pid: e for pid, e in extra.items() if e}
        if not extra:
            break
        check(time.monotonic() < deadline, "descriptors or mappings left over (before, after)", extra)
        time.sleep(0.2)


def case_foreign_headers(stage):
    """A page of another origin in the window "main" whose call carries 300 MiB of header text is
    refused without the program taking the text in: its peak memory stays where it was."""
    plant(stage, {"victim.txt": b"notes"})
    stage.routes["//other.example/big"] = page(TRANSPORT_JS + """
        await E2E.report('foreign-ready', {});
        await E2E.sleep(500);
        const pad = 'a'.repeat(300 * 1024 * 1024);
        await E2E.report('foreign', {big: await call('quarn_folder', {}, {'x-pad': pad}, 60000),
                                     bigRaw: await call('quarn_write', new Uint8Array(4), {'x-pad': pad}, 60000)});""",
                                               "foreign page")
    proc = launch(stage, "location.href = 'https://other.example/big';", env=NO_QUARANTINE)
    stage.wait_report("foreign-ready", 60, proc)
    before = bridge_e2e.peak_memory(proc.pid)
    rep = stage.wait_report("foreign", 120, proc)
    grown = bridge_e2e.peak_memory(proc.pid) - before
    print("program peak memory %d MiB before the call, grew by %.1f MiB" % (before // MIB, grown / MIB))
    for name in ("big", "bigRaw"):
        check(rep[name] == {"ok": False, "error": "piece too big"}, "the foreign page's call is refused", rep)
    check(grown < 16 * MIB, "the program took the 300 MiB of header text in (peak grew by %d MiB)" % (grown // MIB))


def forger_program(stage):
    """A copy of the program that loads the tests' stand-in for a compromised web process in place of
    the bridge's extension (tests/e2e/forger)."""
    forger = os.environ.get("QUARN_E2E_FORGER") or os.path.join(
        os.path.dirname(os.path.abspath(e2e.program_path())), "tests", "e2e", "forger", EXTENSION)
    check(os.path.exists(forger), "the test tree has the forger extension at " + forger)
    target = copy_program(stage, "forged")
    os.makedirs(os.path.join(os.path.dirname(target), "web-extensions"))
    shutil.copy2(forger, os.path.join(os.path.dirname(target), "web-extensions", EXTENSION))
    return target


class Sampler:
    """The most threads (and descriptors) a process had from now until done(), sampled every few
    milliseconds."""

    def __init__(self, pid):
        self.pid, self.stop = pid, threading.Event()
        self.start = self.most = threads(pid)
        self.start_fds = self.most_fds = descriptor_count(pid)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.most = max(self.most, threads(self.pid))
                self.most_fds = max(self.most_fds, descriptor_count(self.pid))
            except (OSError, Failure):
                pass
            time.sleep(0.003)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.most


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise Failure("no thread count for %d" % pid)


# Page-side: __quarnForge as a promise of {kind, value}, and request texts with the real key.
FORGE_JS = TRANSPORT_JS + """
const forge = (origin, command, request, bodies = [], name = undefined) => new Promise((resolve) => {
  if (window.__quarnForge(origin, command, request, bodies, (kind, value) => resolve({kind, value}), name) !== true)
    resolve({sent: false});
});
const req = (c, extra = {}) => JSON.stringify(Object.assign({k: '__KEY__', c, h: {}, r: false}, extra));
const readArgs = JSON.stringify({path: 'victim.txt', at: 0, len: 5});
// __quarnPost as a promise of {kind, value}: a message posted straight to the program's message channel.
const toChannel = (message) => new Promise((resolve) => {
  if (window.__quarnPost(message, (kind, value) => resolve({kind, value})) !== true) resolve({sent: false});
});
const waitFor = async (path) => { while ((await fetch(path, {cache: 'no-store'})).status !== 200) await E2E.sleep(50); };
"""


# Bursts of 24 bodies at once to quarn_write: tag, MiB each, raw, the answer to each, and how far the
# program's peak memory may grow meanwhile (MiB). Raw bodies over the 32 MiB that the command takes and
# JSON bodies over the bridge's 64 KiB for them are refused unread; raw ones the command takes stay in
# their memory files (the command answers before copying any).
BURSTS = (
    ("big", 60, True, "piece too big", 16),
    ("bigJson", 60, False, "piece too big", 16),
    ("pool", 20, True, "no path", 16),
    ("poolJson", 20, False, "piece too big", 16),
)


def reset_peak(pid):
    """Starts the process's peak resident size afresh from its present size, and answers that size."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmRSS for %d" % pid)


def case_forged(stage):
    """A web process that holds the real key (the tests' forger extension) and sends the program what
    the real extension never would: only a plain request from the main view's own document is answered.
    A second descriptor, a made-up key, another origin than the main
    view's document's, and any request from a pop-up are refused with the permission set's text; a
    pop-up's 32 MiB request text is refused without being parsed. A request text of 64 KiB is
    answered, one byte more is "piece too big". Bursts of 24 bodies at once (BURSTS): raw ones larger
    than their command takes and JSON ones larger than the bridge takes are refused unread, raw ones it
    takes stay in their memory files: none makes the program's threads or memory grow with the burst.
    The user's file stays."""
    root = plant(stage, {"victim.txt": b"notes"})
    for path in ["/go-" + b[0] for b in BURSTS] + ["/go-pop", "/go-foreign"]:
        stage.routes[path] = e2e.Response(b"not yet", "text/plain", 404)
    # A request text heavy to parse: 16 million numbers make a document many times its size.
    heavy = "req('quarn_read', {x: '[' + '0,'.repeat(16 * 1024 * 1024) + '0]'}).replace('\"[', '[').replace(']\"', ']')"
    stage.routes["/pop"] = page(FORGE_JS + """
        const out = {read: await forge(self.origin, 'quarn_read', req('quarn_read'), [readArgs]),
                     del: await forge(self.origin, 'quarn_delete', req('quarn_delete'), ['{"path":"victim.txt"}'])};
        const heavy = %s;
        await E2E.report('pop-ready', {size: heavy.length});
        await waitFor('/go-pop');
        out.heavy = await forge(self.origin, 'quarn_read', heavy, [readArgs]);
        await E2E.report('pop', out);""" % heavy, "pop-up")
    stage.routes["//other.example/forge"] = page(FORGE_JS + """
        await call('quarn_folder');  // a web process of its own, maybe: the bridge script hands it the key
        const out = {named: await forge('https://quarn.example', 'quarn_read', req('quarn_read'), [readArgs]),
                     own: await forge(self.origin, 'quarn_read', req('quarn_read'), [readArgs])};
        await E2E.report('foreign', out);""", "foreign page")
    proc = launch(stage, FORGE_JS + bridge_e2e.clicks_js(["() => window.open('/pop', '_blank')"]) + """
        const out = {scheme: await call('quarn_folder')};  // the bridge script's call hands the forger the key
        out.plain = await forge(self.origin, 'quarn_folder', req('quarn_folder'));
        out.read = await forge(self.origin, 'quarn_read', req('quarn_read'), [readArgs]);
        out.twoFiles = await forge(self.origin, 'quarn_read', req('quarn_read'), [readArgs, readArgs]);
        out.madeUpKey = await forge(self.origin, 'quarn_read', req('quarn_read', {k: '0'.repeat(64)}), [readArgs]);
        // A request text of `size` bytes once the forger has put the 64 hex digits of the key in.
        const textOf = (size) => {
          const base = req('quarn_folder', {h: {'x-pad': ''}}).length - '__KEY__'.length + 64;
          return req('quarn_folder', {h: {'x-pad': 'a'.repeat(size - base)}});
        };
        out.textAtBound = await forge(self.origin, 'quarn_folder', textOf(64 * 1024));
        out.textOver = await forge(self.origin, 'quarn_folder', textOf(64 * 1024 + 1));
        const burst = (size, raw) => Promise.all(Array.from({length: 24}, () =>
          forge(self.origin, 'quarn_write', req('quarn_write', {r: raw, h: {'x-quarn-at': '0'}}), [size])));
        await E2E.report('ready', out);
        for (const [tag, mib, raw] of __BURSTS__) {
          await waitFor('/go-' + tag);
          await E2E.report(tag, {answers: await burst(mib * 1024 * 1024, raw)});
        }
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('clickable', {});
        await waitFor('/go-foreign');
        location.href = 'https://other.example/forge';""".replace("__BURSTS__", json.dumps([b[:3] for b in BURSTS])),
                  binary=forger_program(stage),
                  env=NO_QUARANTINE)
    rep = stage.wait_report("ready", 40, proc)
    check(rep["scheme"] == {"ok": True, "value": root}, "the bridge script's call is answered", rep)
    check(rep["plain"] == {"kind": 0, "value": json.dumps(root)} and rep["read"] == {"kind": 1, "value": "5"},
          "a plain request with the key is answered", rep)
    for name, command in (("twoFiles", "quarn_read"), ("madeUpKey", "quarn_read")):
        check(rep[name] == {"kind": 2, "value": acl(command)}, "refused: " + name, rep[name])
    check(rep["textAtBound"] == {"kind": 0, "value": json.dumps(root)}, "a request text of 64 KiB is answered", rep)
    check(rep["textOver"] == {"kind": 2, "value": "piece too big"}, "a longer request text is too big", rep)

    for tag, size, raw, want, limit in BURSTS:
        what = "%d MiB %s bodies (%s)" % (size, "raw" if raw else "JSON", tag)
        start, sampler = reset_peak(proc.pid), Sampler(proc.pid)
        stage.routes["/go-" + tag] = e2e.Response(b"go", "text/plain")
        answers = stage.wait_report(tag, 120, proc)["answers"]
        most, grown = sampler.done() - sampler.start, bridge_e2e.peak_memory(proc.pid) - start
        print("24 %s: threads grew by %d, peak memory by %.1f MiB" % (what, most, grown / MIB))
        check(answers == [{"kind": 2, "value": want}] * 24, "each of the %s is answered %r" % (what, want), answers[:3])
        check(most <= 4, "the program's threads grew with the %s (by %d)" % (what, most))
        check(grown < limit * MIB, "the program's memory grew with the %s (by %d MiB)" % (what, grown // MIB))

    # A pop-up of the maker's own page, holding the key as well.
    stage.wait_report("clickable", 30, proc)
    bridge_e2e.click_through(stage, proc, ["pop-up"])
    stage.wait_report("pop-ready", 60, proc)
    before = bridge_e2e.peak_memory(proc.pid)
    stage.routes["/go-pop"] = e2e.Response(b"go", "text/plain")
    pop = stage.wait_report("pop", 120, proc)
    grown = bridge_e2e.peak_memory(proc.pid) - before
    print("the pop-up's heavy request text: peak memory grew by %.1f MiB" % (grown / MIB))
    for name, command in (("read", "quarn_read"), ("del", "quarn_delete"), ("heavy", "quarn_read")):
        check(pop[name] == {"kind": 2, "value": acl(command)}, "refused from the pop-up: " + name, pop[name])
    # Parsing the text would take many times its 32 MiB; receiving it takes about its size.
    check(grown < 128 * MIB, "the program parsed the pop-up's request text (peak grew by %d MiB)" % (grown // MIB))

    # Another origin in the window "main" that names the maker's, and its own.
    stage.routes["/go-foreign"] = e2e.Response(b"go", "text/plain")
    foreign = stage.wait_report("foreign", 60, proc)
    for name in ("named", "own"):
        check(foreign[name] == {"kind": 2, "value": acl("quarn_read")}, "refused from another origin: " + name, foreign)
    with open(os.path.join(root, "victim.txt"), "rb") as f:
        check(f.read() == b"notes", "the user's file is unchanged")


# 1,000 sealed, sparse 24 MiB chat bodies at once, once "/go" answers: reports "ready" first, then
# "flood" with how many of each answer came.
FLOOD_JS = FORGE_JS + """
await call('quarn_folder');  // the bridge script's call hands the forger the key
await E2E.report('ready', {});
await waitFor('/go');
const answers = await Promise.all(Array.from({length: 1000}, () =>
  forge(self.origin, 'quarn_ai', req('quarn_ai', {r: true}), [24 * 1024 * 1024])));
const counts = {};
for (const a of answers) counts[JSON.stringify(a)] = (counts[JSON.stringify(a)] || 0) + 1;
await E2E.report('flood', {counts});
"""


def case_chat_flood(stage):
    """1,000 sealed, sparse 24 MiB chat bodies sent at once by a web process that holds the key (they
    cost it nothing), with no AI folder: every one is answered, "no local AI" or, beyond the chats that
    may wait their turn, "too many requests" at once, while the program's peak memory stays within
    300 MiB of where it started and its threads within 20 of theirs. A chat that waits holds its body's
    memory file, not the bytes, and only a few chats hold a thread at once."""
    stage.routes["/go"] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, FLOOD_JS, binary=forger_program(stage), env=NO_QUARANTINE)
    stage.wait_report("ready", 40, proc)
    start, sampler = reset_peak(proc.pid), Sampler(proc.pid)
    stage.routes["/go"] = e2e.Response(b"go", "text/plain")
    counts = stage.wait_report("flood", 150, proc)["counts"]
    most, grown = sampler.done() - sampler.start, bridge_e2e.peak_memory(proc.pid) - start
    print("1,000 chat bodies of 24 MiB: peak memory %.0f MiB over its start (%.0f MiB), threads %d over theirs (%d)"
          % (grown / MIB, start / MIB, most, sampler.start))
    answer = lambda text: json.dumps({"kind": 2, "value": text}, separators=(",", ":"))  # noqa: E731
    check(sum(counts.values()) == 1000 and set(counts) <= {answer("no local AI"), answer("too many requests")},
          "every chat is answered", counts)
    check(counts.get(answer("no local AI"), 0) >= 4 + 64, "the chats that may wait are served", counts)
    check(grown <= 300 * MIB, "the program's peak memory grew by %d MiB" % (grown // MIB))
    check(most <= 20, "the program's threads grew by %d" % most)


# Page-side: runs `work` while a trivial call goes every 50 ms, and answers {worst, calls, result}:
# the longest any of the calls waited (ms), how many were made, and what `work` came to.
PROBE_JS = """
const whileCalling = async (work) => {
  let stop = false, worst = 0, calls = 0;
  const loop = (async () => {
    while (!stop) {
      const t0 = performance.now();
      await call('quarn_pdf_count');
      worst = Math.max(worst, performance.now() - t0);
      calls++;
      await E2E.sleep(50);
    }
  })();
  await E2E.sleep(300);
  const result = await work();
  await E2E.sleep(300);
  stop = true;
  await loop;
  return {worst, calls, result};
};
"""


# A request text of 78 MiB with a made-up key, then ten 80 MiB JSON bodies with the key (one memory file
# sent ten times), each twice under the bridge's own message name and twice under another name, which
# no handler takes (its worst wait is what the web engine itself spends carrying them); then ten JSON
# bodies of 4 MiB of small numbers (a parse of seconds) posted straight to the message channel, twice
# with the key and twice with a made-up key, which the channel refuses before it looks at a body (what
# the engine spends carrying them). All while a trivial call goes every 50 ms: reports "busy" with
# {text, textAside, bodies, bodiesAside, channel, channelAside}, each a list of whileCalling's answers.
BUSY_JS = FORGE_JS + PROBE_JS + """
await call('quarn_folder');  // the bridge script's call hands the forger the key
const elsewhere = 'quarn-elsewhere';
const MIB = 1024 * 1024;
const text = {text: window.__quarnText(req('quarn_folder', {k: '0'.repeat(64), h: {'x-pad': 'a'.repeat(78 * MIB)}}))};
const head = '{"pad":"', tail = '"}';
const body = {file: window.__quarnFile(head + 'a'.repeat(80 * MIB - head.length - tail.length) + tail)};
const ten = (name) => () => Promise.all(Array.from({length: 10}, () =>
  forge(self.origin, 'quarn_folder', req('quarn_folder'), [body], name)));
const out = {text: [], textAside: [], bodies: [], bodiesAside: []};
await forge(self.origin, 'quarn_folder', text, [], elsewhere);  // the first one of a size costs more
for (let i = 0; i < 2; i++) {
  out.textAside.push(await whileCalling(() => forge(self.origin, 'quarn_folder', text, [], elsewhere)));
  out.text.push(await whileCalling(() => forge(self.origin, 'quarn_folder', text)));
}
for (let i = 0; i < 2; i++) {
  out.bodiesAside.push(await whileCalling(ten(elsewhere)));
  out.bodies.push(await whileCalling(ten()));
}
const numbers = {text: window.__quarnText('[' + '0,'.repeat(2 * MIB - 1) + '0]')};
const posts = (k) => () => Promise.all(Array.from({length: 10}, () =>
  toChannel({c: 'quarn_folder', o: self.origin, k, b: numbers, h: '{}'})));
const madeUp = '0'.repeat(64);
out.channel = [];
out.channelAside = [];
await posts(madeUp)();
for (let i = 0; i < 2; i++) {
  out.channelAside.push(await whileCalling(posts(madeUp)));
  out.channel.push(await whileCalling(posts('__KEY__')));
}
await E2E.report('busy', out);
"""


def case_busy_window(stage):
    """While a web process that holds the key sends a 78 MiB request text with a made-up key, and then
    ten 80 MiB JSON bodies with the key (one memory file sent ten times), a trivial call made every
    50 ms never waits more than 300 ms beyond its worst wait while the same messages go under a name
    the program does not handle (what the web engine itself spends carrying them). The text and each
    body are "piece too big" unread. The same holds for ten JSON bodies of 4 MiB posted straight to the
    message channel with the key, beside the same ten with a made-up key: each is "piece too big"
    unparsed."""
    proc = launch(stage, BUSY_JS, binary=forger_program(stage), env=NO_QUARANTINE)
    # Carrying gigabytes takes the web engine minutes on a loaded machine; only the trivial call's
    # waits are judged.
    rep = stage.wait_report("busy", 420, proc)
    answers = {"text": {"kind": 2, "value": "piece too big"},
               "bodies": [{"kind": 2, "value": "piece too big"}] * 10,
               "textAside": {"kind": -1, "value": ""},
               "bodiesAside": [{"kind": -1, "value": ""}] * 10,
               "channel": [{"kind": 2, "value": "piece too big"}] * 10,
               "channelAside": [{"kind": 2, "value": acl("quarn_folder")}] * 10}
    for name, want in answers.items():
        for run in rep[name]:
            check(run["result"] == want, "%s answered %s" % (name, json.dumps(want)[:80]), run["result"])
            check(run["calls"] >= 5, "the trivial call ran", run)
    # The web engine's share varies from run to run on a busy machine: the largest one seen counts. A
    # busy machine can also hold up the program's main thread once in a while; work done there (a
    # parse of seconds) shows in every run, so the better of the two is judged.
    for name in ("text", "bodies", "channel"):
        print("%s: worst waits of the trivial call %s ms, with the same messages aside %s ms"
              % (name, ", ".join("%.0f" % run["worst"] for run in rep[name]),
                 ", ".join("%.0f" % run["worst"] for run in rep[name + "Aside"])))
        aside = max(run["worst"] for run in rep[name + "Aside"])
        best = min(run["worst"] for run in rep[name])
        check(best <= aside + 300, "the trivial call waited %.0f ms while the %s went in, %.0f ms with them aside"
              % (best, name, aside))


# Page-side: relay(command, body, headers) sends a request through the message channel's relay, as the
# bridge script does, and answers {ok, text}.
RELAY_JS = """
let nextId = 1;
const relay = (command, body, headers = {}) => new Promise((resolve) => {
  const id = 1e6 + nextId++;
  const h = (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch (x) { return; }
    if (!r || r.id !== id) return;
    document.removeEventListener('quarn-bridge-reply', h);
    resolve({ok: r.ok, text: String(r.text)});
  };
  document.addEventListener('quarn-bridge-reply', h);
  document.dispatchEvent(new CustomEvent('quarn-bridge-request',
                                         {detail: JSON.stringify({id, c: command, b: body, h: headers})}));
});
"""


# The bridge's roads as a web process that holds the key can use them: JSON bodies posted to the custom
# scheme, sent through the message channel's relay, and sent in a memory file on the fast transport.
# Helpers for the page (after FORGE_JS): post(command, bytes[, key]), relay(command, text) and
# fast(command, text) answer {ok, text}, and json(size, args) is a JSON text of `size` bytes whose
# padding comes first and the arguments last.
ROADS_HELPERS_JS = """
await call('quarn_folder');  // the bridge script's call hands the forger the key
const key = window.__quarnKey();
const MIB = 1024 * 1024;
const json = (size, args = {}) => {
  const tail = JSON.stringify(args).slice(1);
  const head = '{"pad":"', rest = tail === '}' ? '"}' : '",' + tail;
  return head + 'a'.repeat(size - head.length - rest.length) + rest;
};
const post = (command, body, withKey = key) => fetch('quarn://ipc/' + command, {
  method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store', body,
  headers: {'x-quarn-key': withKey, 'content-type': 'application/json'}}).then(
    async (r) => ({ok: r.headers.get('x-quarn-kind') !== 'error', text: await r.text()}),
    (e) => ({failed: String(e)}));
""" + RELAY_JS + """const fast = (command, text) => forge(self.origin, command, req(command), [text]).then(
  (a) => (a.kind === 0 || a.kind === 2 ? {ok: a.kind === 0, text: a.value} : {failed: a}));
const roads = {scheme: (command, text) => post(command, new TextEncoder().encode(text)), channel: relay, fast};
"""

JSON_BOUND = 64 * 1024  # the largest JSON body the bridge takes

# Over each road, five bodies at once of each size to quarn_list, the folder to list after the padding,
# and a broken one: reports "roads" with {road: {small, sizes: {size: [answers]}, broken, brokenSmall}}.
ROADS_JS = FORGE_JS + ROADS_HELPERS_JS + """
const out = {};
for (const [name, send] of Object.entries(roads)) {
  const five = (text) => Promise.all(Array.from({length: 5}, () => send('quarn_list', text)));
  const r = out[name] = {small: await send('quarn_list', JSON.stringify({dir: 'roads'})), sizes: {}};
  for (const size of [4096, %(bound)d - 1, %(bound)d, %(bound)d + 1, 20 * MIB])
    r.sizes[size] = await five(json(size, {dir: 'roads'}));
  r.brokenSmall = await send('quarn_list', json(1000, {dir: 'roads'}).slice(0, -1));
  r.broken = await send('quarn_list', json(%(bound)d, {dir: 'roads'}).slice(0, -1));
}
await E2E.report('roads', out);
""" % {"bound": JSON_BOUND}


def case_roads(stage):
    """Over the custom scheme, the message channel and the fast transport, JSON bodies up to the bridge's
    64 KiB for them, five at once, reach their command whole and are answered as the small one; one
    byte more, and 20 MiB, are "piece too big" before they are parsed; a broken body of 64 KiB is
    answered as a broken small one."""
    root = work_folder(stage)
    os.makedirs(os.path.join(root, "roads"))
    with open(os.path.join(root, "roads", "plan.txt"), "wb") as f:
        f.write(b"x")
    proc = launch(stage, ROADS_JS, binary=forger_program(stage), env=NO_QUARANTINE)
    rep = stage.wait_report("roads", 240, proc)
    for road in ("scheme", "channel", "fast"):
        r = rep[road]
        check(r["small"]["ok"] and "plan.txt" in r["small"]["text"], road + ": the small body lists the folder",
              r["small"])
        for size, answers in r["sizes"].items():
            want = r["small"] if int(size) <= JSON_BOUND else {"ok": False, "text": "piece too big"}
            check(answers == [want] * 5, "%s: five bodies of %s bytes are answered %s" % (road, size, want), answers)
        check(not r["brokenSmall"]["ok"], road + ": a broken small body is refused", r["brokenSmall"])
        check(r["broken"] == r["brokenSmall"], road + ": a broken large body is answered as a broken small one",
              r["broken"])


# A JSON body of 33 MiB posted straight to the custom scheme, once "/go-<tag>" answers: with a made-up key
# ("madeUp"), then with the key ("keyed"); reports "ready", then each tag with its {ok, text}.
SCHEME_UNREAD_JS = FORGE_JS + ROADS_HELPERS_JS + """
const body = new TextEncoder().encode(json(33 * MIB, {dir: ''}));
await E2E.report('ready', {});
for (const [tag, withKey] of [['madeUp', '0'.repeat(64)], ['keyed', key]]) {
  await waitFor('/go-' + tag);
  await E2E.report(tag, await post('quarn_list', body, withKey));
}
"""


def case_scheme_unread(stage):
    """A JSON body of 33 MiB posted straight to the custom scheme with the key is "piece too big", and the
    program reads no more of it than of the same body with a made-up key, which it refuses before
    reading any: its peak memory grows by at most 24 MiB more than with that one. (Read whole into a
    buffer that doubles as it fills, it takes some 60 MiB more.)"""
    work_folder(stage)
    tags = ("madeUp", "keyed")
    for tag in tags:
        stage.routes["/go-" + tag] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, SCHEME_UNREAD_JS, binary=forger_program(stage), env=NO_QUARANTINE)
    stage.wait_report("ready", 60, proc)
    grown = {}
    for tag in tags:
        start = reset_peak(proc.pid)
        stage.routes["/go-" + tag] = e2e.Response(b"go", "text/plain")
        grown[tag] = (stage.wait_report(tag, 60, proc), bridge_e2e.peak_memory(proc.pid) - start)
    print("a 33 MiB JSON body: peak memory grew by %.1f MiB with a made-up key, %.1f MiB with the key"
          % (grown["madeUp"][1] / MIB, grown["keyed"][1] / MIB))
    check(grown["madeUp"][0]["text"] == acl("quarn_list"), "the made-up key is refused", grown["madeUp"][0])
    check(not grown["keyed"][0]["ok"] and grown["keyed"][0]["text"] == "piece too big",
          "the body with the key is too big", grown["keyed"][0])
    check(grown["keyed"][1] <= grown["madeUp"][1] + 24 * MIB,
          "the program read the body with the key (peak memory grew by %d MiB, %d MiB with a made-up key)"
          % (grown["keyed"][1] // MIB, grown["madeUp"][1] // MIB))


CASES = {
    "sizes": case_sizes,
    "fallback": case_fallback,
    "installed": case_installed,
    "refusals": case_refusals,
    "extension_bounds": case_extension_bounds,
    "concurrent": case_concurrent,
    "no_leaks": case_no_leaks,
    "foreign_headers": case_foreign_headers,
    "forged": case_forged,
    "chat_flood": case_chat_flood,
    "busy_window": case_busy_window,
    "roads": case_roads,
    "scheme_unread": case_scheme_unread,
}

if __name__ == "__main__":
    e2e.main(CASES)
