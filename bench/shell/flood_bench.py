#!/usr/bin/env python3
"""The program under a compromised web process, this build beside another (say, of the main branch).

Each subject runs as a copy of its program whose web-process extension is the tests' forger
(tests/e2e/forger, built in the test tree), a stand-in for a web process that an exploit has taken over:
it holds the invoke key and sends the program any message. Two pages of the end-to-end tests
(tests/e2e/transport_e2e.py) do the work:

  flood  1,000 sealed, sparse 24 MiB chat bodies at once (no AI folder): the program's peak resident
         size over its size at the start, and its most threads over their number at the start; a
         program whose resident size passes --cap-mib is killed there (the figure then reads "over")
  busy   a 78 MiB request text with a made-up key, then ten 80 MiB JSON bodies with the key, each twice,
         while a trivial call goes every 50 ms: the worst wait of that call, and the same with the
         messages under a name no handler takes (what the web engine itself spends carrying them)
  roads  the same for ten 80 MiB JSON bodies posted to the custom scheme with the key, and ten 24 MiB
         ones through the message channel's relay, each twice
  dense  ten JSON bodies of small numbers (the most a parse costs for its size) of 64 KiB, 256 KiB and
         1 MiB, each twice, with the same under a name no handler takes: the trivial call's worst wait

Beside each worst wait it prints what the program answered: a build with a bound on JSON bodies refuses
the text and the bodies as "piece too big" unread, where an earlier one parsed them ("answered").
Floods at the descriptor limit of a desktop session are in limits_bench.py beside this file.

Subjects take turns within each round, in an order that rotates from round to round.

Usage: flood_bench.py [--program PATH] [--base PATH] [--forger PATH] [--rounds N] [--cap-mib N]
                      [--only flood|busy|roads|dense]...
(root: the end-to-end stand-in of tests/e2e/)
"""

import argparse
import json
import os
import shutil
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402
import transport_e2e as transport  # noqa: E402

MIB = 1024 * 1024


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise e2e.Failure("no %s for %d" % (field, pid))


class Watch:
    """The most resident memory (bytes) and threads of a process from now on, sampled every few
    milliseconds; it kills the process once its resident size passes `cap`."""

    def __init__(self, pid, cap):
        self.pid, self.cap, self.capped = pid, cap, False
        self.start_threads = status(pid, "Threads")
        self.rss = self.threads = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                rss, threads = status(self.pid, "VmRSS") * 1024, status(self.pid, "Threads")
            except (OSError, e2e.Failure):
                return
            self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
            if rss > self.cap:
                self.capped = True
                os.kill(self.pid, signal.SIGKILL)
                return
            time.sleep(0.003)

    def done(self):
        self.stop.set()
        self.thread.join()


def subject(stage, name, program, forger):
    """A copy of `program` with the forger as its web-process extension."""
    folder = os.path.join(stage.tmp, name)
    os.makedirs(os.path.join(folder, "web-extensions"))
    target = os.path.join(folder, "quarn-velmo")
    shutil.copy2(program, target)
    shutil.copy2(forger, os.path.join(folder, "web-extensions", transport.EXTENSION))
    return target


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def launch(stage, program, script, title):
    """The program on a page with the script, the earlier runs' reports forgotten."""
    with stage.report_cv:
        stage.reports.clear()
    stage.routes["/velmo"] = e2e.page(script, title)
    return stage.launch(program)


def flood(stage, program, cap):
    stage.routes["/go"] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, program, transport.FLOOD_JS, "flood")
    try:
        stage.wait_report("ready", 60, proc)
        start = transport.reset_peak(proc.pid)
        watch = Watch(proc.pid, cap)
        began = time.monotonic()
        stage.routes["/go"] = e2e.Response(b"go", "text/plain")
        try:
            counts = stage.wait_report("flood", 300, proc)["counts"]
            peak = status(proc.pid, "VmHWM") * 1024
        except e2e.Failure:
            counts, peak = None, watch.rss
        watch.done()
        return {"peak": peak - start, "start": start, "threads": watch.threads - watch.start_threads,
                "start_threads": watch.start_threads, "capped": watch.capped, "counts": counts,
                "s": time.monotonic() - began}
    finally:
        stop(proc)


def answers(result):
    """What the program answered to one message or a list of them, as "<answer> ×<how many>": a body the
    program now refuses unread shows as "piece too big" where an earlier build parsed it ("answered")."""
    counts = {}
    for a in result if isinstance(result, list) else [result]:
        if "kind" in a:
            line = "piece too big" if a == {"kind": 2, "value": "piece too big"} else \
                "error: " + str(a["value"])[:60] if a["kind"] == 2 else "answered" if a["kind"] in (0, 1) else "none"
        else:
            line = "answered" if a.get("ok") else "piece too big" if a.get("text") == "piece too big" else \
                "error: " + str(a.get("text", a))[:60]
        counts[line] = counts.get(line, 0) + 1
    return " + ".join("%s ×%d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1]))


def busy(stage, program):
    proc = launch(stage, program, transport.BUSY_JS, "busy")
    try:
        rep = stage.wait_report("busy", 900, proc)
        return dict({k: [r["worst"] for r in rep[k]] for k in ("text", "textAside", "bodies", "bodiesAside")},
                    **{k + "Answers": [answers(r["result"]) for r in rep[k]] for k in ("text", "bodies")})
    finally:
        stop(proc)


# Ten 80 MiB JSON bodies posted to the custom scheme, then ten 24 MiB ones through the message
# channel's relay, each twice to quarn_folder and twice to a command the program does not have (refused
# before its body is looked at), while a trivial call goes every 50 ms.
ROADS_JS = transport.FORGE_JS + transport.ROADS_HELPERS_JS + transport.PROBE_JS + """
const ten = (send, command, text) => () => Promise.all(Array.from({length: 10}, () => send(command, text)));
const out = {};
for (const [name, size] of [['scheme', 80 * MIB], ['channel', 24 * MIB]]) {
  const send = roads[name];
  const text = json(size);
  out[name] = [];
  out[name + 'Aside'] = [];
  await send('quarn_elsewhere', text);  // the first one of a size costs more
  for (let i = 0; i < 2; i++) {
    out[name + 'Aside'].push(await whileCalling(ten(send, 'quarn_elsewhere', text)));
    out[name].push(await whileCalling(ten(send, 'quarn_folder', text)));
  }
}
await E2E.report('roads', out);
"""


def roads(stage, program):
    proc = launch(stage, program, ROADS_JS, "roads")
    try:
        rep = stage.wait_report("roads", 900, proc)
        return dict({k: [r["worst"] for r in rep[k]] for k in ("scheme", "schemeAside", "channel", "channelAside")},
                    **{k + "Answers": [answers(r["result"]) for r in rep[k]] for k in ("scheme", "channel")})
    finally:
        stop(proc)


# Ten JSON bodies of small numbers at once (the most a parse costs for its size), of 64 KiB, 256 KiB and
# 1 MiB, each ten twice to quarn_folder and twice under a name no handler takes, while a trivial call goes
# every 50 ms.
DENSE_SIZES = (64 * 1024, 256 * 1024, MIB)
DENSE_JS = transport.FORGE_JS + transport.PROBE_JS + """
await call('quarn_folder');  // the bridge script's call hands the forger the key
const out = {};
for (const size of %s) {
  const body = {file: window.__quarnFile('{"a":[' + '0,'.repeat(size / 2 - 5) + '0]}')};
  const ten = (name) => () => Promise.all(Array.from({length: 10}, () =>
    forge(self.origin, 'quarn_folder', req('quarn_folder'), [body], name)));
  out[size] = [];
  out[size + 'Aside'] = [];
  for (let i = 0; i < 2; i++) {
    out[size + 'Aside'].push(await whileCalling(ten('quarn-elsewhere')));
    out[size].push(await whileCalling(ten()));
  }
}
await E2E.report('dense', out);
""" % json.dumps(DENSE_SIZES)


def dense(stage, program):
    proc = launch(stage, program, DENSE_JS, "dense")
    try:
        rep = stage.wait_report("dense", 900, proc)
        keys = [str(n) for n in DENSE_SIZES] + [str(n) + "Aside" for n in DENSE_SIZES]
        return dict({k: [r["worst"] for r in rep[k]] for k in keys},
                    **{str(n) + "Answers": [answers(r["result"]) for r in rep[str(n)]] for n in DENSE_SIZES})
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(REPO, "build", "release", "quarn-velmo"))
    ap.add_argument("--base")
    ap.add_argument("--forger", default=os.path.join(REPO, "build", "test", "tests", "e2e", "forger",
                                                     transport.EXTENSION))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cap-mib", type=int, default=4096)
    ap.add_argument("--only", choices=("flood", "busy", "roads", "dense"), action="append", help="these pages alone")
    opts = ap.parse_args()
    programs = {"this build": opts.program}
    if opts.base:
        programs["base build"] = opts.base
    load_before = os.getloadavg()
    stage = e2e.Stage("flood_bench")
    try:
        copies = {name: subject(stage, "s%d" % i, path, opts.forger) for i, (name, path) in enumerate(programs.items())}
        names = list(copies)
        got = {name: {"flood": [], "busy": [], "roads": [], "dense": []} for name in names}
        for r in range(opts.rounds):
            turns = names[r % len(names):] + names[:r % len(names)]
            pages = (("flood", lambda stage, program: flood(stage, program, opts.cap_mib * MIB)), ("busy", busy),
                     ("roads", roads), ("dense", dense))
            for what, fn in pages:
                if opts.only and what not in opts.only:
                    continue
                for name in turns:
                    got[name][what].append(fn(stage, copies[name]))
                    e2e.log("round %d, %s, %s: %s" % (r + 1, name, what, json.dumps(got[name][what][-1])))
        report(got, opts, load_before, os.getloadavg())
    finally:
        stage.close()


def report(got, opts, load_before, load_after):
    print("%s, %d logical processors, load average %.1f before and %.1f after, %d rounds (each figure per round)"
          % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), load_before[0], load_after[0],
             opts.rounds))
    print()
    print("| | " + " | ".join(got) + " |")
    print("|---|" + "---|" * len(got))

    def peak(x):
        text = "%.0f" % (x["peak"] / MIB)
        return ("over %s (killed at the cap)" % text) if x["capped"] else text

    def answered(x):
        return "none (killed)" if x["counts"] is None else "%d" % sum(x["counts"].values())

    flood = {name: g["flood"] for name, g in got.items()}
    busy = {name: g["busy"] for name, g in got.items()}
    roads = {name: g["roads"] for name, g in got.items()}
    dense_runs = {name: g["dense"] for name, g in got.items()}

    def row(what, table, fn):
        if not any(table.values()):
            return  # a page left out with --only
        print("| %s | %s |" % (what, " | ".join(", ".join(fn(x) for x in runs) for runs in table.values())))

    row("1,000 chat bodies of 24 MiB: peak memory over its start (MiB)", flood, peak)
    row("the same: most threads over their start", flood, lambda x: "%d" % x["threads"])
    row("the same: answered", flood, answered)
    row("the same: memory and threads at the start (MiB, threads)", flood,
        lambda x: "%.0f/%d" % (x["start"] / MIB, x["start_threads"]))
    for table, key, what in ((busy, "text", "78 MiB request text, made-up key"),
                             (busy, "bodies", "ten 80 MiB JSON bodies"),
                             (roads, "scheme", "ten 80 MiB JSON bodies over the custom scheme"),
                             (roads, "channel", "ten 24 MiB JSON bodies over the message channel")) + tuple(
                                 (dense_runs, str(n), "ten JSON bodies of small numbers, %d KiB" % (n // 1024))
                                 for n in DENSE_SIZES):
        row("%s: worst wait of the trivial call (ms)" % what, table,
            lambda x, k=key: "/".join("%.0f" % w for w in x[k]))
        row("the same: answers (\"piece too big\": refused unread, where an earlier build parsed it)", table,
            lambda x, k=key: "/".join(x[k + "Answers"]))
        row("the same messages under a name no handler takes (ms)", table,
            lambda x, k=key: "/".join("%.0f" % w for w in x[k + "Aside"]))


if __name__ == "__main__":
    main()
