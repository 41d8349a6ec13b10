#!/usr/bin/env python3
"""End-to-end cases of the model splitter: the page on https://quarn.example asks for many splits at once
through the real program and bridge, of a large model and of one model several times, and the storey
files on disk must match every answer that succeeded.

Usage: split_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import fcntl
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402
import bridge_e2e  # noqa: E402
import transport_e2e as transport  # noqa: E402

REAL_MODELS = os.path.join(e2e.REPO, "tests", "data", "ifc")
MAKE_BIG = os.path.join(e2e.REPO, "bench", "ifcsplit", "make_big.py")
TRAILER = b"ENDSEC;\nEND-ISO-10303-21;\n"
TOO_MANY = "too many requests"
SPLITS = 64

# Calls a command and answers {ok, v | e}.
CALL_JS = """
const call = (cmd, payload) => window.__quarnInvoke(cmd, payload).then((v) => ({ok: true, v}),
                                                                     (e) => ({ok: false, e: String(e)}));
const gate = async (name) => {
  while (!(await (await fetch('/gate/' + name)).text()).startsWith('go')) await E2E.sleep(50);
};
"""


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail, ensure_ascii=False)[:2000]))


class Gates:
    """Routes /gate/<name> that answer "wait" until the harness opens them."""

    def __init__(self, stage):
        self.stage = stage
        self.opened = set()

    def add(self, name):
        self.stage.routes["/gate/" + name] = lambda handler, url: e2e.Response(
            b"go" if name in self.opened else b"wait", "text/plain")

    def open(self, name):
        self.opened.add(name)


def root(stage):
    return os.path.join(stage.documents, "Quarn")


def check_answers(answers, folder, what):
    """Every split that succeeded names files that lie in `folder` with the sizes it named and end
    with the trailer; no storey file there lacks it. Answers how many succeeded."""
    ok = 0
    for i, a in enumerate(answers):
        if not a["ok"]:
            continue
        ok += 1
        for p in a["v"]["pieces"]:
            path = os.path.join(folder, p["file"])
            check(os.path.isfile(path), "%s: split %d names a file on disk" % (what, i), p)
            check(os.path.getsize(path) == p["bytes"], "%s: split %d names the file's size" % (what, i),
                  [p, os.path.getsize(path)])
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            f.seek(max(0, os.path.getsize(f.name) - len(TRAILER)))
            check(f.read() == TRAILER, "%s: %s ends with the trailer" % (what, name))
    return ok


# ---------------------------------------------------------------------------------------------

def case_many_at_once(stage):
    """64 splits at once of a 186 MiB model: every one is answered, either with its pieces or at once
    with "too many requests"; the program grows by less than 1 GiB meanwhile, and its threads and
    descriptors stay few."""
    os.makedirs(root(stage))
    model = os.path.join(root(stage), "big.ifc")
    subprocess.run([sys.executable, MAKE_BIG, os.path.join(REAL_MODELS, "Schependomlaan_ROOT-houten-kozijnen.ifc"),
                    model, "--copies", "20"], check=True, stderr=subprocess.DEVNULL)
    gates = Gates(stage)
    gates.add("split")
    stage.routes["/velmo"] = page(CALL_JS + """
        await E2E.report('loaded', {});
        await gate('split');
        const began = performance.now();
        const answers = await Promise.all(Array.from({length: %(n)d}, () => call('quarn_ifc_split', {path: 'big.ifc'})));
        const ms = Math.round(performance.now() - began);
        // A report's body is held to 64 KiB: the answers that succeeded are reported once, with
        // whether they are all the same.
        const ok = answers.filter((a) => a.ok);
        await E2E.report('split', {count: answers.length, errors: answers.filter((a) => !a.ok).map((a) => a.e),
                                   first: ok[0] || null, same: ok.every((a) => JSON.stringify(a) === JSON.stringify(ok[0])),
                                   ms});""" % {"n": SPLITS}, "many splits")
    proc = stage.launch()
    stage.wait_report("loaded", 60, proc)
    time.sleep(1)  # the page settles
    base_rss = transport.reset_peak(proc.pid)  # the peak counts from here
    sampler = transport.Sampler(proc.pid)
    gates.open("split")
    try:
        rep = stage.wait_report("split", 170, proc)
    finally:
        sampler.done()
    grown = bridge_e2e.peak_memory(proc.pid) - base_rss
    figures = {"peak growth MiB": grown >> 20, "threads": [sampler.start, sampler.most],
               "descriptors": [sampler.start_fds, sampler.most_fds], "seconds": rep["ms"] / 1000,
               "split": rep["count"] - len(rep["errors"])}
    e2e.log("figures", json.dumps(figures))
    check(rep["count"] == SPLITS, "every split is answered", rep["count"])
    check(all(e == TOO_MANY for e in rep["errors"]), "a split that does not run is turned away", rep["errors"][:5])
    check(rep["first"] is not None, "some splits run", rep["errors"][:5])
    check(rep["same"], "every split that runs answers the same")
    check_answers([rep["first"]], os.path.join(root(stage), "big.ifc.floors"), "%d at once" % SPLITS)
    check(len(rep["first"]["v"]["pieces"]) == 80, "the split writes the 80 storeys")
    check(grown < 1 << 30, "the program grows by less than 1 GiB", figures)
    # A running split holds a descriptor for each of the storey files it writes at once; the ones
    # that wait or are turned away hold none.
    check(sampler.most_fds - sampler.start_fds < 160, "the descriptors stay few", figures)
    check(sampler.most - sampler.start < 16, "the threads stay few", figures)


def case_one_model_at_once(stage):
    """2, 3 and 4 splits of one model at once, several rounds (a double click and more): every split
    that succeeds names files that lie on disk with the sizes it named, and every storey file ends
    with the trailer. A split while another program holds the output folder waits for it, and the
    folder is untouched until then."""
    os.makedirs(root(stage))
    with open(os.path.join(REAL_MODELS, "duplex.ifc"), "rb") as src, \
            open(os.path.join(root(stage), "duplex.ifc"), "wb") as dst:
        dst.write(src.read())
    folder = os.path.join(root(stage), "duplex.ifc.floors")
    gates = Gates(stage)
    rounds = [(r, n) for r in range(3) for n in (2, 3, 4)]
    for r, n in rounds:
        gates.add("round-%d-%d" % (r, n))
    gates.add("held")
    stage.routes["/velmo"] = page(CALL_JS + """
        for (const [r, n] of %s) {
          await gate('round-' + r + '-' + n);
          const answers = await Promise.all(Array.from({length: n}, () => call('quarn_ifc_split', {path: 'duplex.ifc'})));
          await E2E.report('round-' + r + '-' + n, {answers});
        }
        await gate('held');
        const pending = call('quarn_ifc_split', {path: 'duplex.ifc'});
        await E2E.report('held-sent', {});
        await E2E.report('held', {answers: [await pending]});""" % json.dumps(rounds), "one model")
    proc = stage.launch()
    for r, n in rounds:
        tag = "round-%d-%d" % (r, n)
        gates.open(tag)
        answers = stage.wait_report(tag, 120, proc)["answers"]
        check(len(answers) == n, "every split is answered", answers)
        check(all(a["ok"] for a in answers), "every split succeeds", [a.get("e") for a in answers])
        check(check_answers(answers, folder, tag) == n, "every answer matches the disk")
        check(all(len(a["v"]["pieces"]) == 15 for a in answers), "every split writes the 15 storeys")

    # Another program's split of the same model holds the folder.
    lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        marker = os.path.join(folder, "other.ifc.part")
        with open(marker, "wb") as f:
            f.write(b"being written by the other program")
        gates.open("held")
        stage.wait_report("held-sent", 30, proc)
        time.sleep(2)
        check(not stage.reports_with("held"), "the split waits for the other program")
        check(os.path.exists(marker), "the folder is untouched while the other program holds it")
    finally:
        os.close(lock)
    answers = stage.wait_report("held", 60, proc)["answers"]
    check(answers[0]["ok"], "the split runs once the other program is done", answers)
    check(not os.path.exists(marker), "then it clears the folder as usual")
    check_answers(answers, folder, "after the other program")


CASES = {
    "many_at_once": case_many_at_once,
    "one_model_at_once": case_one_model_at_once,
}

if __name__ == "__main__":
    e2e.main(CASES)
