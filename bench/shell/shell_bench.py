#!/usr/bin/env python3
"""Desktop shell benchmarks, run against the local stand-in of the platform (root, unshare, Xvfb).

1. Start-up: time from starting the process to the start page's load event, and the resident memory
   of the program and all its engine processes a moment later; the program side by side with a bare
   WebKitGTK window (bare_window) showing the same page. Each run gets a fresh HOME (cold caches).
2. Bridge: a 32 MiB raw body, a 32 MiB raw answer and the round trip of a tiny command, measured in
   the page around window.__quarnInvoke.

Usage: shell_bench.py [--program PATH] [--bare PATH] [--runs N] [--bridge-only]
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Response  # noqa: E402

MIB = 1024 * 1024


def memory(root):
    """(RSS, PSS) in MiB summed over the process tree."""
    rss = pss = 0
    for pid in e2e.process_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    k, v = line.split(":", 1)
                    if k == "Rss":
                        rss += int(v.split()[0])
                    elif k == "Pss":
                        pss += int(v.split()[0])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def stop(stage, proc, title):
    for wid, name, *_ in stage.windows():
        if name == title:
            e2e.send_delete(stage.display, wid)
    try:
        proc.wait(15)
    except Exception:
        proc.kill()
        proc.wait()


def startup_once(stage, program, args, name, title, i):
    """Seconds from start to the load event, and (RSS, PSS) 3 s later."""
    stage.new_home("home-%s-%d" % (name, i))
    with stage.report_cv:
        stage.reports.clear()
    t0 = time.monotonic()
    proc = stage.launch(program, args, name=name)
    try:
        stage.wait_report("platform-load", 60, proc)
    except e2e.Failure:
        print(stage.program_log(name)[-3000:], file=sys.stderr)
        raise
    took = time.monotonic() - t0
    time.sleep(3)  # past the opening screen, engine settled
    mem = memory(proc.pid)
    stop(stage, proc, title)
    return took, mem


BRIDGE_PAGE = """
const MIB = 1024 * 1024;
const out = {};
const body = new Uint8Array(32 * MIB);
for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
async function timed(label, fn, reps) {
  const ts = [];
  let last;
  for (let i = 0; i < reps; i++) {
    const t = performance.now();
    last = await E2E.invoke(...fn());
    ts.push(performance.now() - t);
  }
  const total = ts.reduce((a, b) => a + b, 0);
  ts.sort((a, b) => a - b);
  // The page's clock ticks in whole milliseconds: the mean over many calls resolves finer.
  out[label] = {median_ms: ts[ts.length >> 1], p95_ms: ts[Math.floor(ts.length * 0.95)], mean_ms: total / reps,
                min_ms: ts[0], max_ms: ts[ts.length - 1], last};
}
await timed('tiny', () => ['quarn_pdf_count'], 300);
await timed('body32', () => ['quarn_write', body, {'x-quarn-path': 'bench-in.bin', 'x-quarn-at': '0', 'x-quarn-last': '1'}], 7);
await timed('answer32', () => ['quarn_read', {path: 'bench.bin', at: 0, len: 32 * MIB}], 7);
await E2E.report('bridge', out);
"""


def bridge(stage, program):
    stage.new_home("home-bridge")
    work = os.path.join(stage.documents, "Quarn")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "bench.bin"), "wb") as f:
        f.write(os.urandom(32 * MIB))
    stage.routes["/velmo"] = e2e.page(BRIDGE_PAGE, "bridge bench")
    with stage.report_cv:
        stage.reports.clear()
    proc = stage.launch(program, name="bridge")
    rep = stage.wait_report("bridge", 240, proc)
    stop(stage, proc, "Quarn Velm")
    return rep


def fmt_rate(res, needs_answer):
    """The body travels whole before the command runs, so its rate holds whatever the command answers;
    a raw answer needs a command that gives one, of the whole 32 MiB."""
    last = res["last"]
    mbs = lambda ms: 32 * MIB / 1e6 / (ms / 1000)  # noqa: E731
    rate = "%.0f ms, %.0f MB/s (%.0f–%.0f ms, %.0f–%.0f MB/s)" % (
        res["median_ms"], mbs(res["median_ms"]), res["min_ms"], res["max_ms"], mbs(res["max_ms"]), mbs(res["min_ms"]))
    if last.get("ok") and (not needs_answer or last.get("bytes") == 32 * MIB):
        return rate
    if last.get("ok"):
        return "not measured: the answer held %s bytes" % last.get("bytes")
    if needs_answer:
        return "not measured: the command answers %s" % json.dumps(last.get("error"))
    return "%s (the command answered %s)" % (rate, json.dumps(last.get("error")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=e2e.program_path())
    ap.add_argument("--bare", default=os.path.join(os.path.dirname(e2e.program_path()), "bench", "shell", "bare_window"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--bridge-only", action="store_true", help="skip the start-up comparison")
    opts = ap.parse_args()
    for p in (opts.program, opts.bare):
        if not os.path.exists(p):
            sys.exit("missing %s (tools/build release builds both)" % p)
    stage = e2e.Stage("bench")
    try:
        with open(os.path.join(e2e.PAGES, "platform.html"), "rb") as f:
            stage.routes["/velmo"] = Response(f.read())
        subjects = (("bare", opts.bare, ["https://quarn.example/velmo"], "bare"),
                    ("program", opts.program, [], "Quarn Velm"))
        runs = {name: [] for name, *_ in subjects}
        for i in range(0 if opts.bridge_only else opts.runs):  # alternating, so that a change in the machine's load hits both alike
            for name, prog, args, title in subjects:
                runs[name].append(startup_once(stage, prog, args, name, title, i))
        rows = []
        for name, *_ in subjects if not opts.bridge_only else ():
            times, mems = [r[0] for r in runs[name]], [r[1] for r in runs[name]]
            rows.append((name, statistics.median(times), min(times), max(times),
                         statistics.median(m[0] for m in mems), statistics.median(m[1] for m in mems)))
        if rows:
            print("| window | start to load event, median (min–max) | RSS, all processes | PSS, all processes |")
            print("|---|---|---|---|")
            for name, med, lo, hi, rss, pss in rows:
                print("| %s | %.2f s (%.2f–%.2f) | %.0f MiB | %.0f MiB |" % (name, med, lo, hi, rss, pss))
            print("ratio program/bare: start %.2f×, RSS %.2f×, PSS %.2f×" % (
                rows[1][1] / rows[0][1], rows[1][4] / rows[0][4], rows[1][5] / rows[0][5]))
        rep = bridge(stage, opts.program)
        t = rep["tiny"]
        print("tiny command (quarn_pdf_count) round trip: mean %.2f ms, median %.0f ms, p95 %.0f ms (answer %s)" % (
            t["mean_ms"], t["median_ms"], t["p95_ms"], json.dumps(t["last"])))
        print("32 MiB raw body (quarn_write): %s" % fmt_rate(rep["body32"], False))
        print("32 MiB raw answer (quarn_read): %s" % fmt_rate(rep["answer32"], True))
    finally:
        stage.close()


if __name__ == "__main__":
    main()
