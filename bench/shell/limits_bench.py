#!/usr/bin/env python3
"""Floods at the descriptor limit a desktop session gives a program, this build beside another (say, the
main branch before a change).

Every run starts a program through `prlimit --nofile=1024:<hard> --` (the soft limit of a desktop session,
the hard one as the machine has it), in a fresh HOME, on a page that first times a trivial call
(`quarn_pdf_count`, every 50 ms) for 3 s with nothing else going on (the reference), then does the case's
work while the same call goes on. Meanwhile the harness samples the program's descriptors
(/proc/<pid>/fd), threads and resident size every few milliseconds and kills it once that passes the
case's memory cap. Each case reports: how the program ended (running, aborted, killed at the cap), the
requests' answers by answer, the most descriptors and threads, the peak resident size over the size at
the start, and the trivial call's worst wait against the reference.

  page_chats     1,100 quarn_ai calls by the page at once while a slow engine starts (the tests' stand-in,
                 ready after 4 s), with the program's own web-process extension
  forged_chats   1,500 sealed chats at once from a compromised web process (the tests' forger) with the
                 same slow engine
  forged_json    1,500 JSON bodies of 4 MiB at once from the forger
  splits_24      24 splits at once of a 186 MiB model (20 copies of the storeys of a test model, made once
  splits_64      into build/bench-models/ by bench/ifcsplit/make_big.py), 64 at once; cap 5 GiB
  headers_60     three requests with 60 MiB of headers through the message channel's relay (the document
                 event), at once
  keys_78        one request whose headers are a 78 MiB object of short distinct names, through the relay
  keys_30k       one request with 30,000 such names (268 KB of headers), through the relay
                 (these three: whether each was answered within 40 s)
  json_80        one 80 MiB JSON body through the relay
  json_80x40     40 of them at once; cap 6 GiB
  save_as        515 quarn_pdf_save_as at once (a PDF on the command line), and a split of a small model
                 asked meanwhile (answered within 30 s or not); the most dialogs shown at once
  ai_add         30 quarn_ai_add at once: the most folder pickers shown at once

Subjects take turns within each case of each round, in an order that rotates from round to round. The
cases without a cap of their own run under --cap-mib (4 GiB by default).

The table it prints has a row per figure of each case and a column per build, the rounds' figures in
each cell: how the program stood at the end and the answers by answer (an error's text, "answered", or
"timeout" for none within the page's limit), the most descriptors and threads, the peak memory, the
trivial call's worst wait over the reference's (a "+": a call still waiting when the work ended) with the
median of their ratios, and how long the work took with how many trivial calls were made meanwhile.

Usage: limits_bench.py [--program PATH] [--base PATH] [--forger PATH] [--rounds N] [--cap-mib N]
                       [--only CASE]... [--json FILE]
       limits_bench.py --report FILE     (the table again, from the figures that --json wrote)
  e.g. JOBS=3 tools/build release && JOBS=3 tools/build test
       limits_bench.py --base BASE_TREE/build/release/quarn-velmo --rounds 3 --json build/limits-bench.json
(root: the end-to-end stand-in of tests/e2e/; the forger is built by `tools/build test`, the program and
its extension by `tools/build release`)
"""

import argparse
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import quarn_e2e as e2e  # noqa: E402
import ai_e2e  # noqa: E402
import flood_e2e  # noqa: E402
import transport_e2e as transport  # noqa: E402
import flood_bench  # noqa: E402

MIB = 1024 * 1024
MODEL_SOURCE = os.path.join(REPO, "tests", "data", "ifc", "Schependomlaan_ROOT-houten-kozijnen.ifc")
MAKE_BIG = os.path.join(REPO, "bench", "ifcsplit", "make_big.py")

# Page-side helpers, after the forger's (which bring `call`, `forge`, `req` and `waitFor`):
#   brief(answer)        one line for an answer of any road ("answered", "error: <text>", "timeout", ...)
#   tally(answers)       {line: how many}
#   whileCalling(work)   runs `work` while the trivial call goes every 50 ms; answers {worst, calls, ms,
#                        stuck, result}; a call still waiting at the end counts with its wait so far
#   relay(detailOf, limit)  a request through the message channel's relay: `detailOf(id)` is the event's
#                        text; answers {ok, text} or {ok: false, text: 'timeout'} after `limit` ms
#   json(size)           a JSON text of `size` bytes
#   names(count | {size})  a JSON object text of short distinct names with empty values
PAGE_JS = transport.FORGE_JS + """
const MIB = 1024 * 1024;
const brief = (a) => {
  if (a === undefined || a === null) return 'nothing';
  if ('sent' in a) return 'not sent';
  if ('kind' in a) return a.kind === 2 ? 'error: ' + String(a.value).slice(0, 80) : a.kind === -1 ? 'no answer' : 'answered';
  if ('failed' in a) return 'failed: ' + String(a.failed).slice(0, 80);
  if (a.ok === false) {
    const e = a.error !== undefined ? a.error : a.text;
    return e === 'timeout' ? 'timeout' : 'error: ' + String(e).slice(0, 80);
  }
  if ('value' in a && (a.value === null || typeof a.value !== 'object')) return 'answered ' + JSON.stringify(a.value);
  return 'answered';
};
const tally = (answers) => {
  const counts = {};
  for (const a of answers) counts[brief(a)] = (counts[brief(a)] || 0) + 1;
  return counts;
};
const whileCalling = async (work) => {
  let stop = false, worst = 0, calls = 0, since = null;
  (async () => {
    while (!stop) {
      since = performance.now();
      await call('quarn_pdf_count', undefined, undefined, 600000);
      worst = Math.max(worst, performance.now() - since);
      since = null;
      calls++;
      await E2E.sleep(50);
    }
  })();
  await E2E.sleep(300);
  const began = performance.now();
  const result = await work();
  const ms = performance.now() - began;
  await E2E.sleep(300);
  stop = true;
  const stuck = since !== null;
  if (stuck) worst = Math.max(worst, performance.now() - since);
  return {worst, calls, ms, stuck, result};
};
let nextId = 1;
const relay = (detailOf, limit) => new Promise((resolve) => {
  const id = 1e6 + nextId++;
  const t = setTimeout(() => resolve({ok: false, text: 'timeout'}), limit);
  const h = (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch (x) { return; }
    if (!r || r.id !== id) return;
    document.removeEventListener('quarn-bridge-reply', h);
    clearTimeout(t);
    resolve({ok: r.ok, text: String(r.text).slice(0, 200)});
  };
  document.addEventListener('quarn-bridge-reply', h);
  document.dispatchEvent(new CustomEvent('quarn-bridge-request', {detail: detailOf(id)}));
});
const json = (size) => '{"pad":"' + 'a'.repeat(size - 10) + '"}';
const names = (want) => {
  const chunks = [];
  let part = [], n = 2, i = 0;
  for (;;) {
    const name = (i).toString(36), add = name.length + 5 + (i > 0 ? 1 : 0);
    if (typeof want === 'number' ? i >= want : n + add > want.size - 16) break;
    part.push('"' + name + '":""');
    n += add;
    i++;
    if (part.length === 65536) { chunks.push(part.join(',')); part = []; }
  }
  chunks.push(part.join(','));
  const text = '{' + chunks.filter((c) => c.length).join(',') + '}';
  if (typeof want === 'number') return {text, count: i};
  const head = text.slice(0, -1) + ',"pad":"';
  return {text: head + 'p'.repeat(want.size - head.length - 2) + '"}', count: i + 1};
};
"""


def page(setup, work):
    """A page that runs `setup`, reports "ready" with the reference, waits for /go, then reports "done"
    with what `work` (an expression awaited inside whileCalling) came to."""
    return PAGE_JS + setup + """
while (E2E.splash()) await E2E.sleep(100);  // the opening screen goes first
await E2E.sleep(1000);
const idle = await whileCalling(() => E2E.sleep(3000));
await E2E.report('ready', {idle: idle.worst, idleCalls: idle.calls});
await waitFor('/go');
const run = await whileCalling(async () => %s);
await E2E.report('done', run);
""" % work


KEY = "await call('quarn_folder');  // the bridge script's call hands the forger the key\n"

# Each case: the page, whether it needs the forger, what the run needs prepared, its memory cap (MiB;
# None: --cap-mib), how long its work may take (s), and whether to count dialogs on the screen.
CASES = {
    "page_chats": dict(js=page("const body = new TextEncoder().encode('{\"messages\":[]}');\n",
                               "tally(await Promise.all(Array.from({length: 1100}, () => "
                               "call('quarn_ai', body, {}, 150000))))"),
                       forged=False, needs={"engine"}, timeout=240),
    "forged_chats": dict(js=page(KEY, "tally(await Promise.all(Array.from({length: 1500}, () => "
                                 "forge(self.origin, 'quarn_ai', req('quarn_ai', {r: true}), [1024]))))"),
                         forged=True, needs={"engine"}, timeout=240),
    "forged_json": dict(js=page(KEY + "const body = {file: window.__quarnFile(json(4 * MIB))};\n",
                                "tally(await Promise.all(Array.from({length: 1500}, () => "
                                "forge(self.origin, 'quarn_list', req('quarn_list'), [body]))))"),
                        forged=True, timeout=300),
    "splits_24": dict(js=page("", "tally(await Promise.all(Array.from({length: 24}, () => "
                              "call('quarn_ifc_split', {path: 'big.ifc'}, {}, 300000))))"),
                      forged=False, needs={"model"}, cap=5 * 1024, timeout=330),
    "splits_64": dict(js=page("", "tally(await Promise.all(Array.from({length: 64}, () => "
                              "call('quarn_ifc_split', {path: 'big.ifc'}, {}, 300000))))"),
                      forged=False, needs={"model"}, cap=5 * 1024, timeout=330),
    "headers_60": dict(js=page("const big = {'x-pad': 'a'.repeat(60 * MIB)};\n",
                               "tally(await Promise.all([0, 1, 2].map(() => relay((id) => JSON.stringify("
                               "{id, c: 'quarn_folder', b: '{}', h: big}), 40000))))"),
                       forged=False, timeout=120),
    "keys_78": dict(js=page("const h = names({size: 78 * MIB});\n"
                            "const detailOf = (id) => '{\"id\":' + id + ',\"c\":\"quarn_folder\",\"b\":\"{}\",\"h\":' "
                            "+ h.text + '}';\n",
                            "Object.assign(tally([await relay(detailOf, 40000)]), {names: h.count, bytes: h.text.length})"),
                    forged=False, timeout=150),
    "keys_30k": dict(js=page("const h = names(30000);\n"
                             "const detailOf = (id) => '{\"id\":' + id + ',\"c\":\"quarn_folder\",\"b\":\"{}\",\"h\":' "
                             "+ h.text + '}';\n",
                             "Object.assign(tally([await relay(detailOf, 40000)]), {names: h.count, bytes: h.text.length})"),
                     forged=False, timeout=120),
    "json_80": dict(js=page("const text = json(80 * MIB);\n",
                            "tally([await relay((id) => JSON.stringify({id, c: 'quarn_folder', b: text, h: {}}), 120000)])"),
                    forged=False, timeout=180),
    "json_80x40": dict(js=page("const text = json(80 * MIB);\n",
                               "tally(await Promise.all(Array.from({length: 40}, () => relay((id) => JSON.stringify("
                               "{id, c: 'quarn_folder', b: text, h: {}}), 240000))))"),
                       forged=False, cap=6 * 1024, timeout=300),
    "save_as": dict(js=page("", """(async () => {
  const saves = Array.from({length: 515}, () => call('quarn_pdf_save_as', {}, {}, 20000));
  await E2E.sleep(200);
  const t0 = performance.now();
  const split = await call('quarn_ifc_split', {path: 'model.ifc'}, {}, 30000);
  const splitMs = performance.now() - t0;
  return Object.assign(tally(await Promise.all(saves)), {split: brief(split), splitMs});
})()"""), forged=False, needs={"pdf", "small model"}, dialogs=True, timeout=90),
    "ai_add": dict(js=page("", "tally(await Promise.all(Array.from({length: 30}, () => "
                           "call('quarn_ai_add', {}, {}, 15000))))"),
                   forged=False, dialogs=True, timeout=60),
}


class Watch:
    """From now until done(): the most descriptors, threads and resident bytes of a process, sampled every
    few milliseconds, and with `display` the most of its dialogs on the screen at once (sampled as fast
    as the X tools list them). It kills the process once its resident size passes `cap`."""

    def __init__(self, pid, cap, display=None):
        self.pid, self.cap, self.capped, self.capped_at = pid, cap, False, None
        self.fds = self.start_fds = transport.descriptor_count(pid)
        self.threads = self.start_threads = flood_bench.status(pid, "Threads")
        self.rss = 0
        self.dialogs = 0 if display else None
        self.began = time.monotonic()
        self.stop = threading.Event()
        self.workers = [threading.Thread(target=self.run, daemon=True)]
        if display:
            self.workers.append(threading.Thread(target=self.count_dialogs, args=(display,), daemon=True))
        for w in self.workers:
            w.start()

    def run(self):
        while not self.stop.is_set():
            try:
                rss = flood_bench.status(self.pid, "VmRSS") * 1024
                self.threads = max(self.threads, flood_bench.status(self.pid, "Threads"))
                self.fds = max(self.fds, transport.descriptor_count(self.pid))
            except (OSError, e2e.Failure):
                return  # ended
            self.rss = max(self.rss, rss)
            if rss > self.cap:
                self.capped, self.capped_at = True, time.monotonic() - self.began
                os.kill(self.pid, signal.SIGKILL)
                return
            time.sleep(0.005)

    def count_dialogs(self, display):
        while not self.stop.is_set():
            self.dialogs = max(self.dialogs, len(flood_e2e.shown_dialogs(display)))
            time.sleep(0.05)

    def done(self):
        self.stop.set()
        for w in self.workers:
            w.join()


def ended(proc, watch):
    """How the program stands: running, or how it ended."""
    rc = proc.poll()
    if rc is None:
        return "running"
    if watch.capped:
        return "killed at the cap, %.0f s in" % watch.capped_at
    if rc < 0:
        name = signal.Signals(-rc).name
        return {"SIGABRT": "aborted", "SIGSEGV": "crashed (SIGSEGV)"}.get(name, "ended by " + name)
    return "exited %d" % rc


def big_model():
    """The 186 MiB model of the split cases, made once."""
    folder = os.environ.get("QUARN_BENCH_MODELS") or os.path.join(REPO, "build", "bench-models")
    path = os.path.join(folder, "root_x20.ifc")
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        e2e.log("making", path)
        subprocess.run([sys.executable, MAKE_BIG, MODEL_SOURCE, path + ".part", "--copies", "20"], check=True,
                       stderr=subprocess.DEVNULL)
        os.rename(path + ".part", path)
    return path


def prepare(stage, needs):
    """A fresh HOME for the next launch with what the case needs in it; answers the program's arguments."""
    stage.new_home("run-%d" % int(time.monotonic() * 1000))
    root = transport.work_folder(stage)
    args = []
    if "engine" in needs:
        flood_e2e.slow_engine(stage)
    if "model" in needs:
        os.link(big_model(), os.path.join(root, "big.ifc"))
    if "small model" in needs:
        shutil.copy(os.path.join(REPO, "tests", "data", "ifc", "example.ifc"), os.path.join(root, "model.ifc"))
    if "pdf" in needs:
        pdf = os.path.join(stage.documents, "plan.pdf")
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n% plan\n%%EOF\n")
        args.append(pdf)
    return args


def launch(stage, script, program, args):
    """The program on a page with the script, started through prlimit with the soft descriptor limit of a
    desktop session and the machine's hard one."""
    stage.routes["/velmo"] = e2e.page(script, "start page")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = "--nofile=%d:%s" % (flood_e2e.SOFT_FILES, "unlimited" if hard == resource.RLIM_INFINITY else hard)
    return stage.launch(binary=shutil.which("prlimit"), args=[limit, "--", program, *args])


def run_case(stage, name, program, default_cap):
    case = CASES[name]
    args = prepare(stage, case.get("needs", ()))
    with stage.report_cv:
        stage.reports.clear()
    stage.routes["/go"] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, case["js"], program, args)
    out = {"case": name}
    try:
        ready = stage.wait_report("ready", 120, proc)
        out["idle"] = ready["idle"]
        start = transport.reset_peak(proc.pid)
        watch = Watch(proc.pid, (case.get("cap") or default_cap) * MIB,
                      stage.display if case.get("dialogs") else None)
        began = time.monotonic()
        stage.routes["/go"] = e2e.Response(b"go", "text/plain")
        try:
            done = stage.wait_report("done", case["timeout"], proc)
        except e2e.Failure as e:
            done = None
            out["missing"] = str(e)
        out["s"] = time.monotonic() - began
        alive = proc.poll() is None
        peak = flood_bench.status(proc.pid, "VmHWM") * 1024 if alive else watch.rss
        watch.done()
        out.update(ended=ended(proc, watch), peak=peak - start, start=start, fds=watch.fds,
                   start_fds=watch.start_fds, threads=watch.threads, start_threads=watch.start_threads,
                   dialogs=watch.dialogs)
        if done:
            out.update(worst=done["worst"], calls=done["calls"], stuck=done["stuck"], ms=done["ms"],
                       result=done["result"])
    except e2e.Failure as e:
        out["ended"] = "no start (%s): %s" % ("running" if proc.poll() is None else "exited %s" % proc.returncode, e)
    finally:
        flood_bench.stop(proc)
        ai_e2e.reap_stand_ins(os.path.join(stage.data_home, ai_e2e.IDENTIFIER, "ai"))
        stage._end_the_rest()
        shutil.rmtree(stage.home, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(REPO, "build", "release", "quarn-velmo"))
    ap.add_argument("--base")
    ap.add_argument("--forger", default=os.path.join(REPO, "build", "test", "tests", "e2e", "forger",
                                                     transport.EXTENSION))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cap-mib", type=int, default=4096)
    ap.add_argument("--only", choices=list(CASES), action="append", help="these cases alone")
    ap.add_argument("--json", help="also write every figure to this file")
    opts = ap.parse_args()
    programs = {"this build": opts.program}
    if opts.base:
        programs["base build"] = opts.base
    load_before, began = os.getloadavg(), time.time()
    stage = e2e.Stage("limits_bench")
    try:
        # The engine stand-in is built once, not for every run.
        os.environ["QUARN_ENGINE_STAND_IN"] = ai_e2e.stand_in_binary(stage)
        if not opts.only or {"splits_24", "splits_64"} & set(opts.only):
            big_model()
        forged = any(CASES[c]["forged"] for c in CASES if not opts.only or c in opts.only)
        subjects = {}
        for i, (name, path) in enumerate(programs.items()):
            subjects[name] = {False: os.path.abspath(path)}
            if forged:
                subjects[name][True] = flood_bench.subject(stage, "forged%d" % i, path, opts.forger)
        names = list(subjects)
        got = {name: {} for name in names}
        for r in range(opts.rounds):
            turns = names[r % len(names):] + names[:r % len(names)]
            for case in CASES:
                if opts.only and case not in opts.only:
                    continue
                for name in turns:
                    try:
                        res = run_case(stage, case, subjects[name][CASES[case]["forged"]], opts.cap_mib)
                    except Exception as e:  # a run that went wrong is a figure too; the others go on
                        res = {"case": case, "ended": "bench error: %s: %s" % (type(e).__name__, e)}
                    got[name].setdefault(case, []).append(res)
                    e2e.log("round %d, %s: %s" % (r + 1, name, json.dumps(res)))
        figures = {"began": began, "ended": time.time(), "load": [load_before[0], os.getloadavg()[0]],
                   "rounds": opts.rounds, "programs": programs, "got": got}
        if opts.json:
            with open(opts.json, "w") as f:
                json.dump(figures, f, indent=1)
        report(figures)
    finally:
        stage.close()


WHAT = {
    "page_chats": "1,100 chats from the page while the engine starts",
    "forged_chats": "1,500 chats from the forger while the engine starts",
    "forged_json": "1,500 JSON bodies of 4 MiB from the forger",
    "splits_24": "24 splits of a 186 MiB model at once (cap 5 GiB)",
    "splits_64": "64 splits of it at once (cap 5 GiB)",
    "headers_60": "3 requests with 60 MiB of headers through the relay",
    "keys_78": "78 MiB of headers in short names through the relay",
    "keys_30k": "30,000 names (268 KB) of headers through the relay",
    "json_80": "one 80 MiB JSON body through the relay",
    "json_80x40": "40 of them at once (cap 6 GiB)",
    "save_as": "515 save-as at once, a split meanwhile",
    "ai_add": "30 pack imports at once",
}


def report(figures):
    """The table of figures/README.md's section: a row per figure of each case, a column per build, the
    rounds' figures in each cell separated by semicolons."""
    got = figures["got"]
    print("%s, %d logical processors, load average %.1f before and %.1f after, %.0f min, %d rounds "
          "(each figure per round)" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(figures["began"])),
                                       os.cpu_count(), figures["load"][0], figures["load"][1],
                                       (figures["ended"] - figures["began"]) / 60, figures["rounds"]))
    print()
    names = list(got)
    print("| case | figure | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))

    def answers(x):
        res = x.get("result")
        if res is None:
            return "%s, no answers seen" % x.get("ended", "?")
        counts = {k: v for k, v in res.items() if k not in ("names", "bytes", "split", "splitMs")}
        shown = " + ".join("%s ×%d" % (k[len("error: "):] if k.startswith("error: ") else k, v)
                           for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))
        return "%s: %s" % (x.get("ended", "?"), shown)

    def wait(x):
        if "worst" not in x:
            return "—"
        return "%.0f%s/%.0f" % (x["worst"], "+" if x["stuck"] else "", x["idle"])

    def ratios(runs):
        r = [x["worst"] / max(x["idle"], 1) for x in runs if "worst" in x]
        return " → %.1f× (%.1f–%.1f)" % (statistics.median(r), min(r), max(r)) if r else ""

    rows = [
        ("program; answers", answers, None),
        ("most descriptors / threads (at the start)",
         lambda x: "%d/%d (%d/%d)" % (x["fds"], x["threads"], x["start_fds"], x["start_threads"]) if "fds" in x
         else "—", None),
        ("peak memory over the start, MiB", lambda x: ("%.0f" % max(0, x["peak"] / MIB)) if "peak" in x else "—", None),
        ("trivial call's worst wait / with no flood, ms → ratio", wait, ratios),
        ("the work took, s (trivial calls made)",
         lambda x: "%.1f (%d)" % (x["ms"] / 1000, x["calls"]) if "ms" in x else "—", None),
    ]
    for case in CASES:
        if not any(case in g for g in got.values()):
            continue
        extra = []
        if CASES[case].get("dialogs"):
            extra.append(("most dialogs shown at once", lambda x: "%s" % x.get("dialogs"), None))
        if case == "save_as":
            extra.append(("the split asked meanwhile", lambda x: "%s in %.0f ms" % (
                x["result"]["split"], x["result"]["splitMs"]) if x.get("result") else "—", None))
        for i, (what, fn, summary) in enumerate(rows + extra):
            cells = []
            for n in names:
                runs = got[n].get(case, [])
                each = [fn(x) for x in runs]
                text = "%s (each round)" % each[0] if len(each) > 1 and len(set(each)) == 1 else "; ".join(each)
                cells.append(text + (summary(runs) if summary else ""))
            print("| %s | %s | %s |" % ("" if i else WHAT[case], what, " | ".join(cells)))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        with open(sys.argv[2]) as f:
            report(json.load(f))
    else:
        main()
