#!/usr/bin/env python3
"""The bridge's transports side by side, through the real program and web view.

Two copies of the program run at once, each with its own HOME: the program as built (with the
"web-extensions" folder beside it, so its page reaches the program through the web-process extension)
and a copy of the same binary in a folder without that folder, which falls back to the custom scheme.
A page on https://quarn.example in each asks the test server for its next task and reports how long it
took; the script hands out the tasks one at a time, so only one side works at any moment, and runs the
references itself in between:

  tiny      a tiny command's round trip (quarn_pdf_count), the mean of batches of calls
  answer32  a 32 MiB raw answer: quarn_read of a 32 MiB file in the page cache, call to resolved promise,
            and the same with one byte of every 4 KiB page of the answer read (what using it costs)
  body32    a 32 MiB raw body: quarn_write of 32 MiB at offset 0, not the last piece (no flush), call to
            resolved promise
  memcpy    bench/shell/memcpy_ref: memcpy of 32 MiB into a fresh mapping and into a warm destination
  write1g   1 GiB written with quarn_write in 32 MiB pieces, the last flushed  /  dd bs=32M conv=fsync
  read1g    that file read back with quarn_read in 32 MiB slices  /  cat of the same file to /dev/null

Each round runs every group (program, old copy, reference) in an order that rotates from round to round;
ratios are taken within a round and reported as median (min-max) over the rounds. Without a
"web-extensions" folder beside the program only the custom scheme is measured.

With --base PATH a second build with its own extension folder (say, of the main branch) runs as a third
subject ("base"), and each task's time is also given as this build's over the base build's, within a round;
--no-old leaves the custom scheme out.

Usage: transport_bench.py [--program PATH] [--base PATH] [--no-old] [--rounds N] [--mib N] [--tiny-calls N]
                          [--old-only]
(root: the end-to-end stand-in of tests/e2e/; TMPDIR places the temporary HOMEs and so the files)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Response  # noqa: E402

MIB = 1024 * 1024
PIECE = 32 * MIB
POLL_S = 20  # a page's request for work is answered "wait" after this long

PAGE = """
const PIECE = %(piece)d, TOTAL = %(total)d;
const invoke = window.__quarnInvoke;
const now = () => performance.now();
const post = async (path) => (await fetch(path, {method: 'POST'})).json();
const piece = new Uint8Array(PIECE);
for (let i = 0; i < PIECE; i += 4096) piece[i] = (i >> 12) & 255;
// small.bin holds in each 4 KiB page p: p & 255, p >> 8, then 2, 3, 4, ... (mod 256).
const checkSmall = (got) => {
  if (!(got instanceof ArrayBuffer) || got.byteLength !== PIECE) throw new Error('answer of ' + String(got && got.byteLength));
  const b = new Uint8Array(got);
  for (const p of [0, 1, 255, 4097, 8191])
    if (b[p * 4096] !== (p & 255) || b[p * 4096 + 1] !== (p >> 8) || b[p * 4096 + 100] !== 100)
      throw new Error('answer differs in page ' + p);
};
const tasks = {
  async tiny(t) {
    const s = [];
    for (let b = 0; b < t.batches; b++) {
      const t0 = now();
      for (let i = 0; i < t.batch; i++) await invoke('quarn_pdf_count');
      s.push((now() - t0) / 1000 / t.batch);
    }
    const n = await invoke('quarn_pdf_count');
    if (typeof n !== 'number') throw new Error('quarn_pdf_count answered ' + JSON.stringify(n));
    return {s};
  },
  async answer32(t) {
    const s = [], used = [];
    for (let k = 0; k < t.calls; k++) {
      const t0 = now();
      const got = await invoke('quarn_read', {path: 'small.bin', at: 0, len: PIECE});
      const t1 = now();
      const b = new Uint8Array(got);
      let sum = 0;
      for (let i = 0; i < b.length; i += 4096) sum += b[i];
      const t2 = now();
      if (sum < 0) throw new Error('unreachable');
      checkSmall(got);
      s.push((t1 - t0) / 1000);
      used.push((t2 - t0) / 1000);
    }
    return {s, used};
  },
  async body32(t) {
    const s = [];
    for (let k = 0; k < t.calls; k++) {
      const t0 = now();
      const next = await invoke('quarn_write', piece, {'x-quarn-path': 'body.bin', 'x-quarn-at': '0', 'x-quarn-last': '0'});
      s.push((now() - t0) / 1000);
      if (next !== PIECE) throw new Error('quarn_write answered ' + JSON.stringify(next));
    }
    return {s};
  },
  async write1g() {
    const t0 = now();
    for (let at = 0; at < TOTAL; at += PIECE) {
      const last = at + PIECE >= TOTAL;
      const next = await invoke('quarn_write', piece, {'x-quarn-path': 'bench.bin', 'x-quarn-at': String(at), 'x-quarn-last': last ? '1' : '0'});
      if (next !== at + PIECE) throw new Error('write at ' + at + ' answered ' + JSON.stringify(next));
    }
    return {s: [(now() - t0) / 1000]};
  },
  async read1g() {
    const t0 = now();
    for (let at = 0; at < TOTAL; at += PIECE) {
      const got = await invoke('quarn_read', {path: 'bench.bin', at, len: PIECE});
      if (!(got instanceof ArrayBuffer) || got.byteLength !== PIECE || new Uint8Array(got)[4096] !== 1)
        throw new Error('read at ' + at + ' answered ' + String(got && got.byteLength));
    }
    return {s: [(now() - t0) / 1000]};
  },
};
const {id} = await post('/bench/hello');
let result = {};
for (;;) {
  const task = await post('/bench/next?id=' + id + '&result=' + encodeURIComponent(JSON.stringify(result)));
  if (task.op === 'done') break;
  if (task.op === 'wait') continue;
  try {
    result = Object.assign({seq: task.seq}, await tasks[task.op](task));
  } catch (e) {
    result = {seq: task.seq, error: String(e)};
  }
}
"""


class Conductor:
    """Hands each page its tasks one at a time through the test server and collects the answers."""

    def __init__(self, stage):
        self.stage = stage
        self.cv = threading.Condition()
        self.expect = None  # the name the next page to say hello gets
        self.named = set()
        self.pending = {}  # name -> task
        self.results = {}  # name -> last result
        self.seq = 0
        self.done = False

    def hello(self, handler, url):
        with self.cv:
            name, self.expect = self.expect, None
            if name:
                self.named.add(name)
            self.cv.notify_all()
        return Response(json.dumps({"id": name or "stray"}), "application/json")

    def next(self, handler, url):
        q = urllib.parse.parse_qs(url.query)
        name = q.get("id", [""])[0]
        result = json.loads(q.get("result", ["{}"])[0])
        deadline = time.monotonic() + POLL_S
        with self.cv:
            if "seq" in result:
                self.results[name] = result
                self.cv.notify_all()
            while not self.done and name not in self.pending and time.monotonic() < deadline:
                self.cv.wait(deadline - time.monotonic())
            task = {"op": "done"} if self.done else self.pending.pop(name, {"op": "wait"})
        return Response(json.dumps(task), "application/json")

    def launch(self, name, program, timeout=60):
        with self.cv:
            self.expect = name
        proc = self.stage.launch(program, name=name)
        deadline = time.monotonic() + timeout
        with self.cv:
            while name not in self.named:
                self.check(proc, deadline, "no page of %s said hello" % name)
                self.cv.wait(0.2)
        return proc

    def check(self, proc, deadline, what):
        errors = self.stage.reports_with("page-error")
        if errors:
            raise e2e.Failure("the page failed: %s" % errors[0].get("error"))
        if proc.poll() is not None:
            raise e2e.Failure("%s: the program exited %s" % (what, proc.returncode))
        if time.monotonic() > deadline:
            raise e2e.Failure("%s within the time allowed" % what)

    def run(self, name, proc, task, timeout):
        with self.cv:
            self.seq += 1
            seq = task["seq"] = self.seq
            self.pending[name] = task
            self.cv.notify_all()
            deadline = time.monotonic() + timeout
            while self.results.get(name, {}).get("seq") != seq:
                self.check(proc, deadline, "no answer from %s to %s" % (name, task["op"]))
                self.cv.wait(0.2)
            result = self.results[name]
        if "error" in result:
            raise e2e.Failure("%s failed on %s: %s" % (name, task["op"], result["error"]))
        return result

    def finish(self):
        with self.cv:
            self.done = True
            self.cv.notify_all()


def small_file(path):
    """32 MiB whose every 4 KiB page starts with its own number: the answer check finds a misplaced page."""
    page = bytearray(i & 255 for i in range(4096))
    out = bytearray()
    for p in range(PIECE // 4096):
        page[0], page[1] = p & 255, p >> 8
        out += page
    with open(path, "wb") as f:
        f.write(out)


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"s": time.monotonic() - t}


def ratio_span(v):
    """Three significant figures or so, whatever the size of the ratio."""
    m = med(v)
    return span(v, "%.2f" if m < 10 else "%.1f" if m < 100 else "%.0f")


def extension_loaded(root):
    """Whether a process below root (the program's web process) has mapped the bridge's extension."""
    for pid in e2e.process_tree(root):
        try:
            with open("/proc/%d/maps" % pid) as f:
                if any("web-extensions/" in line or "quarn-bridge" in line for line in f):
                    return True
        except OSError:
            pass
    return False


def med(v):
    return statistics.median(v)


def span(v, fmt):
    return (fmt + " (" + fmt + "–" + fmt + ")") % (med(v), min(v), max(v))


def webkit_version():
    try:
        return subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=e2e.program_path())
    ap.add_argument("--memcpy", default=os.path.join(os.path.dirname(e2e.program_path()), "bench", "shell", "memcpy_ref"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=1024, help="size of the large file in MiB (a multiple of 32)")
    ap.add_argument("--calls", type=int, default=4, help="32 MiB answers and bodies per turn")
    ap.add_argument("--tiny-calls", type=int, default=200, help="tiny commands per turn (in batches of 20)")
    ap.add_argument("--old-only", action="store_true", help="measure the custom scheme alone")
    ap.add_argument("--base", help="another build (with its extension folder) to measure side by side")
    ap.add_argument("--no-old", action="store_true", help="leave the custom scheme out")
    opts = ap.parse_args()
    for p in (opts.program, opts.memcpy):
        if not os.path.exists(p):
            sys.exit("missing %s (tools/build release builds it)" % p)
    program = os.path.abspath(opts.program)
    has_extension = os.path.isdir(os.path.join(os.path.dirname(program), "web-extensions"))
    total = opts.mib * MIB
    load_before = os.getloadavg()
    stage = e2e.Stage("bench-transport")
    try:
        conductor = Conductor(stage)
        stage.routes["/bench/hello"] = conductor.hello
        stage.routes["/bench/next"] = conductor.next
        stage.routes["/velmo"] = e2e.page(PAGE % {"piece": PIECE, "total": total}, "transport bench")
        # The old transport: the same binary where no extension folder lies beside it.
        old_dir = os.path.join(stage.tmp, "custom-scheme")
        os.makedirs(old_dir)
        old_program = os.path.join(old_dir, os.path.basename(program))
        shutil.copy2(program, old_program)
        subjects = [] if opts.no_old else [("old", old_program)]
        if has_extension and not opts.old_only:
            subjects.insert(0, ("new", program))
            if opts.base:
                subjects.insert(1, ("base", os.path.abspath(opts.base)))
        procs, work = {}, {}
        for name, prog in subjects:
            stage.new_home("home-" + name)
            work[name] = os.path.join(stage.documents, "Quarn")
            os.makedirs(work[name], exist_ok=True)
            small_file(os.path.join(work[name], "small.bin"))
            procs[name] = conductor.launch(name, prog)
        names = [n for n, _ in subjects]
        for name in names:
            # The page cannot tell which road its calls take; the web process's mappings can.
            loaded = extension_loaded(procs[name].pid)
            if loaded != (name != "old"):
                raise e2e.Failure("the extension is %sloaded in the web process of %s" % ("" if loaded else "not ", name))
        ref_file = os.path.join(work[names[0]], "bench.bin")
        dd_file = os.path.join(stage.tmp, "dd.bin")

        def memcpy():
            out = subprocess.run([opts.memcpy, "32", str(opts.calls)], capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            return {"fresh": med(r["fresh_s"]), "warm": med(r["warm_s"])}

        refs = {
            "tiny": None,
            "answer32": memcpy,
            "body32": memcpy,
            "write1g": lambda: timed(["dd", "if=/dev/zero", "of=" + dd_file, "bs=32M", "count=%d" % (total // PIECE),
                                      "conv=fsync"]),
            "read1g": lambda: timed(["cat", ref_file]),
        }
        tasks = {
            "tiny": {"batches": max(1, opts.tiny_calls // 20), "batch": min(20, opts.tiny_calls)},
            "answer32": {"calls": opts.calls},
            "body32": {"calls": opts.calls},
            "write1g": {},
            "read1g": {},
        }
        rounds = []
        for r in range(opts.rounds):
            turns = names + ["ref"]
            turns = turns[r % len(turns):] + turns[:r % len(turns)]
            got = {}
            for op, task in tasks.items():
                for who in turns:
                    if who == "ref":
                        if refs[op]:
                            got[(op, who)] = refs[op]()
                        continue
                    res = conductor.run(who, procs[who], dict(task, op=op), 300 + 2 * opts.mib)
                    got[(op, who)] = {"s": med(res["s"]) if op == "tiny" else sum(res["s"]) / len(res["s"])}
                    if "used" in res:
                        got[(op, who)]["used"] = sum(res["used"]) / len(res["used"])
            rounds.append(got)
            e2e.log("round %d: %s" % (r + 1, json.dumps({"%s/%s" % k: v for k, v in got.items()})))
        conductor.finish()
        report(rounds, names, total, load_before, os.getloadavg(), opts)
    finally:
        stage.close()


def report(rounds, names, total, load_before, load_after, opts):
    """One row per task: each transport's time and rate, the reference, and the ratios taken within each round."""
    print("%s, WebKitGTK %s, %d logical processors (%s), load average %.1f before and %.1f after, %d rounds, "
          "median (min–max)" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), webkit_version(), os.cpu_count(),
                                cpu_model(), load_before[0], load_after[0], len(rounds)))
    col = lambda op, who, key="s": [r[(op, who)][key] for r in rounds]  # noqa: E731
    ratio = lambda a, b: [x / y for x, y in zip(a, b)]  # noqa: E731
    ms = lambda v, fmt="%.0f": span([x * 1000 for x in v], fmt) + " ms"  # noqa: E731
    mb = lambda size, v: "%.0f MB/s" % (size / 1e6 / med(v))  # noqa: E731
    label = {"new": "extension", "old": "custom scheme", "base": "base build"}
    # The pair compared directly: this build against the base build when there is one, else the transports.
    pair = ("new", "base") if "base" in names else ("new", "old") if len(names) == 2 else None
    print()
    print("| work | %s | reference | %s%s |" % (
        " | ".join(label[n] for n in names), " | ".join(label[n] + " / reference" for n in names),
        " | %s / %s" % (label[pair[0]], label[pair[1]]) if pair else ""))
    print("|---|" + "---|" * (2 * len(names) + 1 + bool(pair)))

    def row(what, op, key, fmt_time, size, ref_text, refs):
        """refs: [(name, reference times)]; a ratio per reference."""
        cells = []
        for who in names:
            v = col(op, who, key)
            cells.append(fmt_time(v) + (", " + mb(size, v) if size else ""))
        cells.append(ref_text)
        for who in names:
            v = col(op, who, key)
            cells.append(", ".join((n + " " if n else "") + ratio_span(ratio(v, r)) for n, r in refs) or "—")
        if pair:
            cells.append(ratio_span(ratio(col(op, pair[0], key), col(op, pair[1], key))))
        print("| %s | %s |" % (what, " | ".join(cells)))

    row("tiny command round trip (quarn_pdf_count, %d calls)" % opts.tiny_calls, "tiny", "s",
        lambda v: ms(v, "%.2f"), 0, "—", [])
    for op, key, what in (("answer32", "s", "32 MiB raw answer (quarn_read), call to resolved promise"),
                          ("answer32", "used", "32 MiB raw answer, each 4 KiB page of it read once"),
                          ("body32", "s", "32 MiB raw body (quarn_write, no flush), call to resolved promise")):
        fresh, warm = col(op, "ref", "fresh"), col(op, "ref", "warm")
        row(what, op, key, ms, PIECE, "memcpy of 32 MiB: fresh %s, warm %s" % (ms(fresh), ms(warm, "%.1f")),
            [("fresh", fresh), ("warm", warm)])
    for op, what, ref in (("read1g", "%g MiB read with quarn_read in 32 MiB slices (page cache)", "cat to /dev/null"),
                          ("write1g", "%g MiB written with quarn_write in 32 MiB pieces, last flushed",
                           "dd bs=32M conv=fsync")):
        r = col(op, "ref")
        row(what % opts.mib, op, "s", lambda v: span(v, "%.2f") + " s", total,
            "%s: %s s, %s" % (ref, span(r, "%.3f"), mb(total, r)), [("", r)])


if __name__ == "__main__":
    main()
