#!/usr/bin/env python3
"""Two builds of the program side by side on 32 MiB raw answers: before and after a change.

Each round starts each program in turn (order alternating between rounds) with a fresh HOME holding a
32 MiB file; its page times `--calls` calls of quarn_read of the whole file, call to resolved promise,
and the first call (warming up) is left out. Between programs the script runs memcpy_ref (memcpy of
32 MiB into a fresh mapping and into a warm destination). A program copied into a folder without
"web-extensions" beside it answers through the custom scheme; with it, through the extension (the
program's debug log is checked for that). Figures: median (25th–75th percentile) over all calls, and
the median over memcpy's.

Usage: answer_ab.py OLD NEW [--rounds N] [--calls N]   (root: the end-to-end stand-in of tests/e2e/)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402

MIB = 1024 * 1024
PAGE = """
const ts = []; let last;
for (let i = 0; i < %d; i++) {
  const t = performance.now();
  last = await E2E.invoke('quarn_read', {path: 'bench.bin', at: 0, len: 32 * 1024 * 1024});
  ts.push(performance.now() - t);
}
await E2E.report('ab', {ts, last});
"""
TOOK = "fast transport: took"


def run(stage, name, program, calls):
    stage.new_home("home-" + name)
    work = os.path.join(stage.documents, "Quarn")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "bench.bin"), "wb") as f:
        f.write(os.urandom(32 * MIB))
    stage.routes["/velmo"] = e2e.page(PAGE % calls, "answer a/b")
    with stage.report_cv:
        stage.reports.clear()
    proc = stage.launch(program, name=name, env={"G_MESSAGES_DEBUG": "quarn-bridge"})
    try:
        rep = stage.wait_report("ab", 240, proc)
    finally:
        proc.kill()
        proc.wait()
    if not (rep["last"].get("ok") and rep["last"].get("bytes") == 32 * MIB):
        sys.exit("%s answered %s" % (program, json.dumps(rep["last"])))
    fast = os.path.isdir(os.path.join(os.path.dirname(os.path.abspath(program)), "web-extensions"))
    if (TOOK in stage.program_log(name)) != fast:
        sys.exit("%s did not use the transport it was meant to" % program)
    return rep["ts"][1:]


def spread(ts):
    ts = sorted(ts)
    return statistics.median(ts), ts[len(ts) // 4], ts[(3 * len(ts)) // 4]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--calls", type=int, default=9)
    ap.add_argument("--memcpy", default=os.path.join(os.path.dirname(e2e.program_path()), "bench", "shell",
                                                      "memcpy_ref"))
    opts = ap.parse_args()
    subjects = [("old", opts.old), ("new", opts.new)]
    times = {"old": [], "new": [], "fresh": [], "warm": []}
    stage = e2e.Stage("answer-ab")
    try:
        for r in range(opts.rounds):
            for name, program in subjects if r % 2 == 0 else subjects[::-1]:
                times[name] += run(stage, "%s-%d" % (name, r), program, opts.calls)
                ref = json.loads(subprocess.run([opts.memcpy, "32", "4"], capture_output=True, text=True,
                                                check=True).stdout)
                times["fresh"] += [s * 1000 for s in ref["fresh_s"]]
                times["warm"] += [s * 1000 for s in ref["warm_s"]]
    finally:
        stage.close()
    fresh, warm = statistics.median(times["fresh"]), statistics.median(times["warm"])
    print("memcpy of 32 MiB: fresh %.1f ms, warm %.1f ms" % (fresh, warm))
    for name in ("old", "new"):
        med, lo, hi = spread(times[name])
        print("%s: %.1f ms (%.1f–%.1f), %.0f MB/s; / fresh memcpy %.2f, / warm memcpy %.1f" % (
            name, med, lo, hi, 32 * MIB / 1e3 / med, med / fresh, med / warm))
    print("new / old: %.2f" % (statistics.median(times["new"]) / statistics.median(times["old"])))


if __name__ == "__main__":
    main()
