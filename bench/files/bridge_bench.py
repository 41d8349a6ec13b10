#!/usr/bin/env python3
"""The working folder through the real window: 1 GiB written with quarn_write and read back with
quarn_read in 32 MiB pieces from a page on https://quarn.example, against dd with 32 MiB blocks on the
same disk, in turns. With --pdf the same for a PDF: a copy of a PDF named on the command line is
reserved with quarn_pdf_copy, written with quarn_pdf_write and read back with quarn_pdf_read.

It runs in the end-to-end stand-in of tests/e2e/ (root, unshare, Xvfb). Set TMPDIR to put the temporary
HOME (and so the working folder) on the disk to measure. The page times its own calls; dd runs between
them, started by the page through the test server while the program is idle, and is timed by this
script. Reads find the file in the page cache on both sides (it was just written); the last piece of a
write is flushed to the disk by the command, so dd writes with conv=fsync.

Usage: bridge_bench.py [--program PATH] [--rounds N] [--mib N] [--pdf]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Response  # noqa: E402

MIB = 1024 * 1024
PIECE = 32 * MIB

# The two commands of each kind of file: (write piece, read slice), as page code.
WORKDIR_CALLS = (
    """invoke('quarn_write', piece, {'x-quarn-path': path, 'x-quarn-at': String(at), 'x-quarn-last': last ? '1' : '0'})""",
    "invoke('quarn_read', {path, at, len: PIECE})")
PDF_CALLS = (
    """invoke('quarn_pdf_write', piece, {'x-quarn-n': String(n), 'x-quarn-at': String(at), 'x-quarn-last': last ? '1' : '0'})""",
    "invoke('quarn_pdf_read', {n, at, len: PIECE})")

PAGE = """
const PIECE = %(piece)d, TOTAL = %(total)d, path = 'bench.bin';
const invoke = window.__quarnInvoke;
const piece = new Uint8Array(PIECE);
for (let i = 0; i < PIECE; i += 4096) piece[i] = (i >> 12) & 255;
if (%(pdf)s) piece.set([37, 80, 68, 70, 45]);  // "%%PDF-": the first piece of a PDF begins so
const n = %(pdf)s ? (await invoke('quarn_pdf_copy', {n: 0})).n : null;
const dd = async (what) => (await fetch('/bench/dd?what=' + what, {method: 'POST'})).json();
const rounds = [];
try {
  for (let r = 0; r < %(rounds)d; r++) {
    const round = {};
    let t = performance.now();
    for (let at = 0; at < TOTAL; at += PIECE) {
      const last = at + PIECE >= TOTAL;
      const next = await %(write)s;
      if (next !== at + PIECE) throw new Error('write at ' + at + ' answered ' + JSON.stringify(next));
    }
    round.write_s = (performance.now() - t) / 1000;
    round.dd_write_s = (await dd('write')).s;
    t = performance.now();
    for (let at = 0; at < TOTAL; at += PIECE) {
      const got = await %(read)s;
      if (!(got instanceof ArrayBuffer) || got.byteLength !== PIECE || new Uint8Array(got)[4096] !== 1)
        throw new Error('read at ' + at + ' answered ' + String(got && got.byteLength));
    }
    round.read_s = (performance.now() - t) / 1000;
    round.dd_read_s = (await dd('read')).s;
    rounds.push(round);
    await E2E.report('round', round);
  }
  await E2E.report('bridge-files', {rounds});
} catch (e) {
  await E2E.report('bridge-files', {error: String(e)});
}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=e2e.program_path())
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=1024, help="file size in MiB (a multiple of 32)")
    ap.add_argument("--pdf", action="store_true", help="a copy of a PDF through the PDF commands")
    opts = ap.parse_args()
    if not os.path.exists(opts.program):
        sys.exit("missing %s (tools/build release builds it)" % opts.program)
    total = opts.mib * MIB
    stage = e2e.Stage("bench-files")
    try:
        work = os.path.join(stage.documents, "Quarn")
        os.makedirs(work, exist_ok=True)
        args = []
        written = os.path.join(work, "bench.bin")
        if opts.pdf:
            args = [os.path.join(work, "source.pdf")]
            with open(args[0], "wb") as f:
                f.write(b"%PDF-1.4\n%%EOF\n")
            written = os.path.join(work, "source - Quarn.pdf")

        def run_dd(handler, url):
            what = url.query.split("=", 1)[1]
            if what == "write":
                cmd = ["dd", "if=/dev/zero", "of=" + os.path.join(work, "dd.bin"), "bs=32M",
                       "count=%d" % (total // PIECE), "conv=fsync"]
            else:
                cmd = ["dd", "if=" + written, "of=/dev/null", "bs=32M"]
            t = time.monotonic()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return Response(json.dumps({"s": time.monotonic() - t}), "application/json")

        stage.routes["/bench/dd"] = run_dd
        write, read = PDF_CALLS if opts.pdf else WORKDIR_CALLS
        stage.routes["/velmo"] = e2e.page(PAGE % {"piece": PIECE, "total": total, "rounds": opts.rounds,
                                                  "pdf": "true" if opts.pdf else "false", "write": write,
                                                  "read": read}, "bridge bench")
        proc = stage.launch(opts.program, args=args)
        rep = stage.wait_report("bridge-files", 120 + opts.rounds * opts.mib, proc)
        if "error" in rep:
            sys.exit("the page failed: %s" % rep["error"])
        rounds = rep["rounds"]
        gib = total / 2**30
        print("%s, %.2f GiB in 32 MiB pieces, %d rounds, median (min–max)" % (
            "PDF commands" if opts.pdf else "working folder commands", gib, len(rounds)))
        print("| work | through the bridge | dd bs=32M | ratio |")
        print("|---|---|---|---|")
        for label, key in (("write (last piece flushed; dd conv=fsync)", "write_s"),
                           ("read (file in the page cache)", "read_s")):
            ours = [r[key] for r in rounds]
            theirs = [r["dd_" + key] for r in rounds]
            ratios = [a / b for a, b in zip(ours, theirs)]

            def span(v, fmt):
                return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(v), min(v), max(v))

            print("| %s | %s s, %.0f MB/s | %s s, %.0f MB/s | %s |" % (
                label, span(ours, "%.2f"), total / 1e6 / statistics.median(ours), span(theirs, "%.2f"),
                total / 1e6 / statistics.median(theirs), span(ratios, "%.1f")))
        # What a 32 MiB answer or body costs the program's own process at its peak (engine processes apart).
        with open("/proc/%d/status" % proc.pid) as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        print("program process: peak RSS %.0f MiB" % (peak / 1024))
        e2e.send_delete(stage.display, stage.window_named("Quarn Velm")[0])
        proc.wait(30)
    finally:
        stage.close()


if __name__ == "__main__":
    main()
