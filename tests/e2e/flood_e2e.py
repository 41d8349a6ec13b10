#!/usr/bin/env python3
"""End-to-end cases of a page that sends too much, as a retry loop, a double click or a script gone wrong
would, and of a compromised web process doing the same on purpose, at the descriptor limit a desktop
session gives a program (soft 1,024): the program lives, answers every request, and its window answers
a trivial call afterwards and meanwhile.

Usage: flood_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure  # noqa: E402
import ai_e2e  # noqa: E402
import transport_e2e as transport  # noqa: E402

MIB = 1024 * 1024
TITLE = "Quarn Velm"
TOO_MANY = "too many requests"
# The soft descriptor limit of a desktop session; the hard limit stays where it is.
SOFT_FILES = 1024


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail)[:2000]))


def launch(stage, script, binary=None, args=(), env=None):
    """The program on a page with the script, started with the desktop's soft descriptor limit."""
    stage.routes["/velmo"] = e2e.page(script, "start page")
    return stage.launch(binary=binary, args=args, env=dict(transport.NO_QUARANTINE, **(env or {})),
                        soft_files=SOFT_FILES)


def watched(sampler, what):
    sampler.done()
    print("%s: descriptors %d at most (%d before), threads %d at most (%d before)"
          % (what, sampler.most_fds, sampler.start_fds, sampler.most, sampler.start))


def slow_engine(stage):
    """A ready AI folder whose stand-in server takes a few seconds to answer its health check, so that
    chats pile up while it starts."""
    return ai_e2e.ai_folder(stage, "ready_after_ms=4000\n")


# ---------------------------------------------------------------------------------------------

# A web process that holds the key sends 1,500 sealed chat bodies at once while the engine starts, then
# 1,500 JSON bodies of 4 MiB at once; after each flood a trivial call. Reports "ready", then "chats" and
# "json" with the tallies, each after "/go-<tag>".
FORGED_FLOOD_JS = transport.FORGE_JS + """
await call('quarn_folder');  // the bridge script's call hands the forger the key
const tallied = (answers) => {
  const counts = {};
  for (const a of answers) counts[JSON.stringify(a)] = (counts[JSON.stringify(a)] || 0) + 1;
  return counts;
};
await E2E.report('ready', {});
await waitFor('/go-chats');
const chats = await Promise.all(Array.from({length: 1500}, () =>
  forge(self.origin, 'quarn_ai', req('quarn_ai', {r: true}), [1024])));
await E2E.report('chats', {counts: tallied(chats), after: await call('quarn_pdf_count')});
await waitFor('/go-json');
const body = {file: window.__quarnFile('{"dir":"' + 'a'.repeat(4 * 1024 * 1024 - 10) + '"}')};
const bodies = await Promise.all(Array.from({length: 1500}, () =>
  forge(self.origin, 'quarn_list', req('quarn_list'), [body])));
await E2E.report('json', {counts: tallied(bodies), after: await call('quarn_pdf_count')});
"""


@ai_e2e.with_cleanup
def case_forged_floods(stage):
    """At a soft limit of 1,024 descriptors, a web process that holds the key sends 1,500 sealed chat
    bodies at once while a slow engine starts, then 1,500 JSON bodies of 4 MiB at once: the program
    lives; each chat is answered by the engine or, beyond those that may wait their turn, "too many
    requests" at once; each JSON body is "piece too big" unread; a trivial call is answered after
    each flood."""
    slow_engine(stage)
    for tag in ("chats", "json"):
        stage.routes["/go-" + tag] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, FORGED_FLOOD_JS, binary=transport.forger_program(stage))
    stage.wait_report("ready", 40, proc)
    echo = json.dumps({"kind": 1, "value": "1024"}, separators=(",", ":"))
    too_many = json.dumps({"kind": 2, "value": TOO_MANY}, separators=(",", ":"))
    too_big = json.dumps({"kind": 2, "value": "piece too big"}, separators=(",", ":"))
    for tag, allowed in (("chats", {echo, too_many}), ("json", {too_big})):
        sampler = transport.Sampler(proc.pid)
        stage.routes["/go-" + tag] = e2e.Response(b"go", "text/plain")
        rep = stage.wait_report(tag, 150, proc)
        watched(sampler, "1,500 forged %s" % tag)
        counts = rep["counts"]
        check(proc.poll() is None, "the program lives through the %s" % tag)
        check(sum(counts.values()) == 1500 and set(counts) <= allowed, "every one of the %s is answered" % tag, counts)
        check(rep["after"] == {"ok": True, "value": 0}, "a trivial call is answered after the %s" % tag, rep["after"])
    check(stage.reports_with("chats")[0]["counts"].get(echo, 0) >= 4 + 64,
          "the chats that may wait their turn reach the engine", stage.reports_with("chats")[0]["counts"])


# The page itself calls quarn_ai 1,100 times at once while the engine starts (a retry loop), then a
# trivial call: reports "chats" with the tally of answers.
PAGE_CHATS_JS = transport.TRANSPORT_JS + """
const body = new TextEncoder().encode('{"messages":[]}');
const answers = await Promise.all(Array.from({length: 1100}, () => call('quarn_ai', body, {}, 150000)));
const counts = {};
for (const a of answers) {
  const k = JSON.stringify(a.ok ? {ok: true, bytes: a.bytes} : a);
  counts[k] = (counts[k] || 0) + 1;
}
await E2E.report('chats', {counts, after: await call('quarn_pdf_count')});
"""


@ai_e2e.with_cleanup
def case_page_chats(stage):
    """At a soft limit of 1,024 descriptors, the page calls quarn_ai 1,100 times at once while a slow
    engine starts (each body waits in a memory file of its own): the program lives, each call is
    answered by the engine or "too many requests", and a trivial call is answered afterwards."""
    slow_engine(stage)
    proc = launch(stage, PAGE_CHATS_JS)
    sampler = transport.Sampler(proc.pid)
    rep = stage.wait_report("chats", 170, proc)
    watched(sampler, "1,100 chats from the page")
    echo = json.dumps({"ok": True, "bytes": 15}, separators=(",", ":"))
    too_many = json.dumps({"ok": False, "error": TOO_MANY}, separators=(",", ":"))
    counts = rep["counts"]
    check(proc.poll() is None, "the program lives")
    check(sum(counts.values()) == 1100 and set(counts) <= {echo, too_many}, "every chat is answered", counts)
    check(counts.get(echo, 0) >= 4 + 64, "the chats that may wait their turn reach the engine", counts)
    check(rep["after"] == {"ok": True, "value": 0}, "a trivial call is answered afterwards", rep["after"])


# Three requests with 60 MiB of headers over the message channel, one with just under the bridge's
# 64 KiB of headers made of thousands of short names, and one just over, while a trivial call goes every
# 50 ms: reports "headers" with {big, many, over} each whileCalling's answer.
HEADERS_JS = transport.FORGE_JS + transport.PROBE_JS + transport.RELAY_JS + """
// Headers of short distinct names whose JSON text takes `size` bytes in all.
const many = (size) => {
  const h = {};
  let n = 2, i = 0;
  for (;;) {
    const name = 'h' + (i++).toString(36), add = name.length + 6 + (n > 2 ? 1 : 0);
    if (n + add > size) break;
    h[name] = '';
    n += add;
  }
  h.pad = '';
  const text = JSON.stringify(h);
  h.pad = 'p'.repeat(size - text.length);
  return h;
};
const big = {'x-pad': 'a'.repeat(60 * 1024 * 1024)};
const out = {};
out.big = await whileCalling(() => Promise.all([0, 1, 2].map(() => relay('quarn_folder', '{}', big))));
out.many = await whileCalling(() => relay('quarn_folder', '{}', many(64 * 1024)));
out.over = await relay('quarn_folder', '{}', many(64 * 1024 + 1));
await E2E.report('headers', out);
"""


def case_channel_headers(stage):
    """Three requests with 60 MiB of headers over the message channel are "piece too big", and one of
    64 KiB made of thousands of short names is answered, one byte more "piece too big", while a trivial
    call made every 50 ms goes on being answered."""
    root = transport.work_folder(stage)
    proc = launch(stage, HEADERS_JS, binary=transport.forger_program(stage))
    rep = stage.wait_report("headers", 150, proc)
    check(rep["big"]["result"] == [{"ok": False, "text": "piece too big"}] * 3, "60 MiB of headers are too big",
          rep["big"]["result"])
    check(rep["many"]["result"] == {"ok": True, "text": "j" + json.dumps(root)}, "64 KiB of headers are taken",
          rep["many"]["result"])
    check(rep["over"] == {"ok": False, "text": "piece too big"}, "64 KiB + 1 of headers are too big", rep["over"])
    # The page's own thread is busy building and writing out 60 MiB, so its trivial calls are few.
    for name in ("big", "many"):
        check(rep[name]["calls"] >= 2, "the trivial call ran meanwhile", rep[name])
        print("%s: worst wait of the trivial call %.0f ms over %d calls" % (name, rep[name]["worst"], rep[name]["calls"]))


def shown_dialogs(display):
    """The program's dialog windows on the screen now, whatever their titles (the save dialog bears the
    program's name, the folder picker a title of its own): those of its window class."""
    out = []
    listing = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True, text=True)
    for line in listing.stdout.splitlines():
        fields = line.split()
        if not fields or not fields[0].startswith("0x") or '("com.orzak.quarnvelmo" ' not in line:
            continue
        kind = subprocess.run(["xprop", "-display", display, "-id", fields[0], "_NET_WM_WINDOW_TYPE"],
                              capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_DIALOG" not in kind:
            continue
        state = subprocess.run(["xwininfo", "-display", display, "-id", fields[0]], capture_output=True, text=True)
        if "IsViewable" in state.stdout:
            out.append(int(fields[0], 16))
    return out


# One save-as opens the save dialog; once the harness has seen it, 514 more save-as, 30 pack imports, a
# trivial call and a split are asked at once. Reports "asked" with their answers and how long the trivial
# call and the split took (ms), then "first" once the dialog is closed.
DIALOGS_JS = transport.TRANSPORT_JS + """
const first = call('quarn_pdf_save_as', {});
await E2E.report('ready', {});
while ((await fetch('/go', {cache: 'no-store'})).status !== 200) await E2E.sleep(50);
const timed = async (p) => { const t0 = performance.now(); const r = await p; return {r, ms: performance.now() - t0}; };
const saves = Array.from({length: 514}, () => call('quarn_pdf_save_as', {}, {}, 20000));
const adds = Array.from({length: 30}, () => call('quarn_ai_add', {}, {}, 20000));
const trivial = timed(call('quarn_pdf_count', {}, {}, 20000));
const split = timed(call('quarn_ifc_split', {path: 'model.ifc'}, {}, 20000));
const tally = (answers) => {
  const counts = {};
  for (const a of answers) counts[JSON.stringify(a)] = (counts[JSON.stringify(a)] || 0) + 1;
  return counts;
};
await E2E.report('asked', {saves: tally(await Promise.all(saves)), adds: tally(await Promise.all(adds)),
                           trivial: await trivial, split: await split});
await E2E.report('first', {answer: await first});
"""


def case_dialogs(stage):
    """While the save dialog of one save-as is open, 514 more save-as and 30 pack imports are answered at
    once as cancelled ones (null, and the unchanged readiness), no second dialog ever shows, and a
    trivial call and a split asked meanwhile are answered; closing the dialog answers the first null."""
    pdf = os.path.join(stage.documents, "plan.pdf")
    with open(pdf, "wb") as f:
        f.write(b"%PDF-1.4\n% plan\n%%EOF\n")
    root = transport.work_folder(stage)
    shutil.copy(os.path.join(e2e.REPO, "tests", "data", "ifc", "example.ifc"), os.path.join(root, "model.ifc"))
    stage.routes["/go"] = e2e.Response(b"not yet", "text/plain", 404)
    proc = launch(stage, DIALOGS_JS, args=[pdf])
    stage.wait_report("ready", 40, proc)
    deadline = time.monotonic() + 30
    while not shown_dialogs(stage.display):
        check(time.monotonic() < deadline and proc.poll() is None, "the first save-as shows its dialog")
        time.sleep(0.1)
    most, threads = 1, transport.Sampler(proc.pid)
    stage.routes["/go"] = e2e.Response(b"go", "text/plain")
    while not stage.reports_with("asked"):
        check(proc.poll() is None, "the program lives")
        most = max(most, len(shown_dialogs(stage.display)))
        time.sleep(0.05)
    grown = threads.done() - threads.start
    rep = stage.reports_with("asked")[0]
    print("514 save-as and 30 imports: the trivial call took %.0f ms, the split %.0f ms; threads grew by %d"
          % (rep["trivial"]["ms"], rep["split"]["ms"], grown))
    check(most == 1, "one dialog at a time (%d shown at once)" % most)
    check(rep["saves"] == {json.dumps({"ok": True, "value": None}, separators=(",", ":")): 514},
          "every further save-as is answered as cancelled", rep["saves"])
    readiness = {"ok": True, "value": {"ready": False, "vision": False}}
    check(rep["adds"] == {json.dumps(readiness, separators=(",", ":")): 30},
          "every import is answered with the readiness as it is", rep["adds"])
    check(rep["trivial"]["r"] == {"ok": True, "value": 1}, "the trivial call is answered", rep["trivial"])
    check(rep["split"]["r"].get("ok") and rep["split"]["r"]["value"]["dir"] == "model.ifc.floors",
          "the split is answered", rep["split"])
    check(grown <= 8, "the asks took no threads (grew by %d)" % grown)
    stage.close_window(shown_dialogs(stage.display)[0])
    check(stage.wait_report("first", 30, proc)["answer"] == {"ok": True, "value": None},
          "the closed dialog's save-as is answered null")


CASES = {
    "forged_floods": case_forged_floods,
    "page_chats": case_page_chats,
    "channel_headers": case_channel_headers,
    "dialogs": case_dialogs,
}

if __name__ == "__main__":
    e2e.main(CASES)
