#!/usr/bin/env python3
"""End-to-end cases of the desktop shell: the real program, its window "main", the bridge and the
navigation, pop-up and download policy, against the local stand-in of the platform.

Usage: shell_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, Response, page  # noqa: E402

START = "https://quarn.example/velmo"
TITLE = "Quarn Velm"
# The window class, which the installed desktop entry names as its StartupWMClass.
IDENTIFIER = "com.orzak.quarnvelmo"
VERSION = "1.5.0"
PERMITTED = "quarn_pdf_count"  # answers without dialogs or files, built or not


def acl(name):
    return e2e.ACL_TEXT.format(name)


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail)))


def passed_acl(res):
    """The bridge let the call through: an answer, or the command's own error text."""
    return res.get("ok") or (res.get("error") not in ("absent", "timeout") and
                             not str(res.get("error", "")).startswith(("Command ", "not a string")))


def refused(res, name):
    check(res == {"ok": False, "error": acl(name)}, "%s should be refused with the ACL text" % name, res)


def refused_or_absent(res, name):
    """Frames and pop-ups may lack the bridge function altogether; if they have it, it must refuse."""
    check(res.get("error") in ("absent", acl(name)) and not res.get("ok"),
          "%s should not be reachable here" % name, res)


def not_dispatched(forged, name):
    """None of the forged requests ran the command: no answer, and not the command's own error."""
    for how, res in forged.items():
        text = json.dumps(res)
        check(res.get("kind") in (None, "error") and "not built yet" not in text and "invalid args" not in text,
              "a request without the invoke key (%s) must not reach %s" % (how, name), res)


def chain(hops):
    """One address that visits the probe pages in order: [(address, tag, calls), ...]."""
    nxt = None
    for address, tag, calls in reversed(hops):
        q = {"tag": tag, "call": ",".join(calls)}
        if nxt:
            q["next"] = nxt
        nxt = address + "?" + urllib.parse.urlencode(q)
    return nxt


def js(value):
    """A value as script text that is safe inside an inline script element."""
    return json.dumps(value).replace("</", "<\\/")


def start(stage, script, args=()):
    stage.routes["/velmo"] = page(script, "start page")
    return stage.launch(args=args)


def check_marker(rep):
    check(rep["marker"] == VERSION and rep["markerType"] == "string", "marker variable on " + rep["href"], rep)


def check_overlay(sp):
    want = {"parentIsRoot": True, "inBody": False, "ariaHidden": "true", "position": "fixed",
            "edges": "0px 0px 0px 0px", "zIndex": "2147483647", "layout": "flex column center center 18px",
            "background": "rgb(11, 48, 45)", "color": "rgb(244, 239, 230)", "transition": "opacity 0.45s",
            "font": '600 / 15px / 18px / 3px / system-ui, "Segoe UI", sans-serif', "svg": True, "logo": "132x132",
            "svgFirst": True, "text": "Quarn", "textOpacity": "0.85"}
    got = {k: sp.get(k) for k in want} if sp else None
    check(got == want, "opening screen as built", got)


# ---------------------------------------------------------------------------------------------

def case_origins(stage):
    """Which origins may call, the marker on every host, and the opening screen once per origin."""
    hops = [
        ("https://www.quarn.example/probe", "www", [PERMITTED]),
        ("https://app.quarn.example/probe", "subdomain", [PERMITTED]),
        ("https://other.example/probe", "other-host", [PERMITTED]),
        ("https://quarn.example:8443/probe", "other-port", [PERMITTED]),
        ("https://quarn.example/probe", "maker-again", [PERMITTED]),
        ("https://www.quarn.example/probe", "www-again", []),
    ]
    proc = start(stage, """
        await E2E.report('start', Object.assign(E2E.facts(), {calls: await E2E.calls(['%s', 'quarn_folder']),
                                                              forged: await E2E.forge('quarn_folder')}));
        location.href = %s;""" % (PERMITTED, json.dumps(chain(hops))))
    first = stage.wait_report("start", 30, proc)
    check_marker(first)
    check_overlay(first["splash"])
    for name, res in first["calls"].items():
        check(passed_acl(res), "%s from %s should pass the bridge" % (name, START), res)
    not_dispatched(first["forged"], "quarn_folder")
    # tag: (passes the bridge, shows the opening screen)
    expect = {"www": (True, True), "subdomain": (False, True), "other-host": (False, False),
              "other-port": (False, True), "maker-again": (True, False), "www-again": (None, False)}
    for tag, (passes, overlay) in expect.items():
        rep = stage.wait_report(tag, 20, proc)
        check_marker(rep)
        check((rep["splash"] is not None) == overlay, "opening screen on %s" % rep["href"], rep["splash"])
        if passes is True:
            check(passed_acl(rep["calls"][PERMITTED]), "call from %s should pass" % rep["origin"], rep["calls"])
        elif passes is False:
            refused(rep["calls"][PERMITTED], PERMITTED)


def case_names(stage):
    """Names that are not exactly one of the commands are refused by the bridge, never dispatched."""
    names = [PERMITTED + "x", PERMITTED.upper(), PERMITTED + " ", " " + PERMITTED,
             "plugin:event|listen", "quarn_pdf_read\u0000", ""]
    proc = start(stage, "await E2E.report('names', {calls: await E2E.calls(%s)});" % json.dumps(names))
    rep = stage.wait_report("names", 30, proc)
    for n in names:
        refused(rep["calls"][n], n)


def case_key_secrecy(stage):
    """The page's own scripts never see what the bridge sends: traps that a page can set on every
    object (setters and getters on Object.prototype for the request's option names and headers, a
    replaced fetch) stay untouched while a command is called."""
    proc = start(stage, """
        const seen = [];
        const names = ['method', 'headers', 'body', 'mode', 'credentials', 'cache', 'redirect', 'referrer',
                       'referrerPolicy', 'integrity', 'keepalive', 'signal', 'window', 'priority', 'duplex',
                       'content-type', 'Content-Type', 'x-quarn-n'];
        for (const name of names)
          Object.defineProperty(Object.prototype, name, {
            configurable: true,
            get() { seen.push(['get ' + name, JSON.stringify(this)]); return undefined; },
            set(v) { seen.push(['set ' + name, String(v)]); },
          });
        const pageFetch = window.fetch;
        window.fetch = function (...args) { seen.push(['fetch', String(args[0])]); return pageFetch.apply(this, args); };
        let res;
        try {
          res = await E2E.invoke('%s', {n: 0}, {'x-quarn-n': '0'});
        } finally {
          for (const name of names) delete Object.prototype[name];
          window.fetch = pageFetch;
        }
        await E2E.report('secrecy', {seen, res});""" % PERMITTED)
    rep = stage.wait_report("secrecy", 30, proc)
    check(rep["seen"] == [], "the page observed the bridge's request", rep["seen"])
    check(passed_acl(rep["res"]), "the call still passes", rep["res"])


def case_payloads(stage):
    """Byte buffers, typed arrays and arrays travel as raw bytes, anything else as JSON and no payload
    as {}; a body of 64 MiB reaches the command, one far beyond that is refused by the bridge."""
    proc = start(stage, """
        const MIB = 1024 * 1024, out = {};
        out.buffer = await E2E.invoke('quarn_read', new ArrayBuffer(4));
        out.typed = await E2E.invoke('quarn_read', new Uint16Array(2));
        out.array = await E2E.invoke('quarn_read', [1, 2, 3]);
        out.none = await E2E.invoke('quarn_read');
        out.object = await E2E.invoke('quarn_read', {at: 0, len: 1});
        out.big = await E2E.invoke('%(p)s', new Uint8Array(64 * MIB));
        out.huge = await E2E.invoke('%(p)s', new Uint8Array(96 * MIB));
        out.after = await E2E.invoke('%(p)s');
        await E2E.report('payloads', out);""" % {"p": PERMITTED})
    rep = stage.wait_report("payloads", 120, proc)
    raw = "invalid args `path` for command `quarn_read`: command quarn_read expected a value for key path " \
          "but the IPC call used a bytes payload"
    missing = "invalid args `path` for command `quarn_read`: command quarn_read missing required key path"
    for kind, text in (("buffer", raw), ("typed", raw), ("array", raw), ("none", missing), ("object", missing)):
        check(rep[kind] == {"ok": False, "error": text}, "a %s payload" % kind, rep[kind])
    check(passed_acl(rep["big"]) and rep["big"] == rep["after"], "a 64 MiB body reaches the command", rep["big"])
    huge = rep["huge"]
    check(not huge.get("ok") and passed_acl(huge) and "not built yet" not in huge["error"],
          "a 96 MiB body is refused before the command", huge)


def case_frames(stage):
    """Frames never reach the bridge: a frame of the maker's page inside the maker's page and inside
    another site's page."""
    frame = "https://%s/probe?tag=%s&forge=" + PERMITTED + "&call=" + PERMITTED
    stage.routes["//other.example/embed"] = page("""
        const done = E2E.frameDone();
        const f = document.createElement('iframe'); f.src = %s; document.body.append(f);
        await done;""" % json.dumps(frame % ("quarn.example", "frame-in-other")), "other site")
    proc = start(stage, """
        const done = E2E.frameDone();
        const f = document.createElement('iframe'); f.src = %s; document.body.append(f);
        await done;
        location.href = 'https://other.example/embed';""" % json.dumps(frame % ("www.quarn.example", "frame-in-maker")))
    for tag in ("frame-in-maker", "frame-in-other"):
        rep = stage.wait_report(tag, 30, proc)
        check(not rep["top"], "probe ran in a frame", rep)
        check(rep["marker"] is None and rep["splash"] is None, "page scripts stay out of frames", rep)
        refused_or_absent(rep["calls"][PERMITTED], PERMITTED)
        not_dispatched(rep["forged"], PERMITTED)


def case_navigation(stage):
    """https addresses on any host stay in the window; http addresses go to the default handler while the
    window stays, and so do mail and application addresses that a click led to; a blob page stays too.
    (The engine itself refuses a page's top-level navigation to a data address, so that one cannot be
    observed here.)"""
    redirected = "http://quarn.example/probe?tag=redirected-http&call=" + PERMITTED
    stage.routes["/to-http"] = Response(b"", status=302, headers={"Location": redirected})
    handed = ["http://quarn.example/probe?tag=http-page"]
    clicked = ["mailto:someone@quarn.example", "quarnapp://open/plan"]
    go_on = []
    stage.routes["/e2e/go-on"] = lambda h, u: Response("1" if go_on else "", "text/plain")
    blob_page = ("<script src='https://quarn.example/e2e/probe.js'></script><script>E2E.main(async () => {"
                 "await E2E.report('blob', E2E.facts()); location.href = 'https://other.example/probe?tag=other-host';"
                 "})</script>")
    proc = start(stage, """
        E2E.onClicks(%s.map((address, n) => () => { E2E.report('click', {n}); location.href = address; }));
        for (const address of %s) {
          location.href = address;
          await E2E.sleep(1500);
          await E2E.report('stayed', {after: address});
        }
        location.href = '/to-http';
        await E2E.sleep(2000);
        await E2E.report('stayed', {after: 'redirect'});
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('clicks-ready', {});
        while (!(await (await fetch('/e2e/go-on')).text())) await E2E.sleep(100);
        await E2E.report('stayed', {after: 'clicks'});
        location.href = URL.createObjectURL(new Blob([%s], {type: 'text/html'}));
    """ % (js(clicked), js(handed), js(blob_page)))
    for address in handed:
        stage.wait_opened(address)
    stage.wait_report("clicks-ready", 30, proc)
    wid, _, _, _, x, y = stage.window_named(TITLE)
    for n, address in enumerate(clicked):
        stage.click(x + 600, y + 500, raise_window=wid)
        stage.wait_opened(address)
    go_on.append(True)
    stage.wait_report("blob", 30, proc)
    stayed = stage.reports_with("stayed")
    check([r["after"] for r in stayed] == handed + ["redirect", "clicks"] and all(r["href"] == START for r in stayed),
          "the window stays on its page while refused addresses go to the default handler", stayed)
    check(len(stage.reports_with("click")) == len(clicked), "each click reached the page once",
          stage.reports_with("click"))
    stage.wait_opened(redirected)  # a server redirect to http is refused like a link
    check(not stage.reports_with("http-page") and not stage.reports_with("redirected-http"),
          "an http page must not load in the window")
    check_marker(stage.wait_report("blob", 5, proc))
    other = stage.wait_report("other-host", 20, proc)
    check_marker(other)


POPUPS = [  # (address, opens in the program)
    ("https://app.quarn.example/probe?tag=pop-subdomain&call=" + PERMITTED, True),
    ("https://quarn.example/probe?tag=pop-maker&call=" + PERMITTED, True),
    ("https://login.microsoftonline.com/probe?tag=pop-microsoft", True),
    ("https://accounts.google.com/probe?tag=pop-google", True),
    ("https://proj.authbase.example/probe?tag=pop-backend", True),
    ("https://other.example/probe?tag=pop-other", False),
    ("https://xquarn.example/probe?tag=pop-lookalike", False),
    ("http://quarn.example/probe?tag=pop-http", False),
]


def case_popups(stage):
    """Allowed pop-ups open as the web view's own windows and cannot call; the rest go to the default
    handler and the page's request is denied. Each pop-up needs a real click (a user gesture)."""
    actions = ",".join("async () => E2E.report('opened', {n: %d, got: !!window.open(%s)})" % (i, json.dumps(a))
                       for i, (a, _) in enumerate(POPUPS))
    proc = start(stage, """
        E2E.onClicks([%s]);
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('ready', {});""" % actions)
    stage.wait_report("ready", 30, proc)
    main = stage.window_named(TITLE)
    popups = []
    for i, (address, opens) in enumerate(POPUPS):
        stage.click(main[4] + 600, main[5] + 500, raise_window=main[0])
        deadline = time.monotonic() + 15
        while not [r for r in stage.reports_with("opened") if r["n"] == i]:
            check(time.monotonic() < deadline and proc.poll() is None, "click %d reached the page" % i)
            time.sleep(0.1)
        got = [r for r in stage.reports_with("opened") if r["n"] == i][0]["got"]
        tag = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["tag"][0]
        if opens:
            rep = stage.wait_report(tag, 20, proc)
            check(got and rep["opener"], "pop-up %s opened as the page's own window" % address, rep)
            if PERMITTED in rep["calls"]:
                refused_or_absent(rep["calls"][PERMITTED], PERMITTED)
            popups.append(rep)
        else:
            stage.wait_opened(address)
            check(not got, "window.open(%s) should be denied" % address)
    check(not [r for a, o in POPUPS if not o for r in stage.reports_with(
        urllib.parse.parse_qs(urllib.parse.urlsplit(a).query)["tag"][0])], "a refused pop-up loaded in the program")
    # The page scripts and the bridge belong to the window "main": a pop-up gets none of them.
    scripts = [(r["href"], r["marker"], r["invoke"], r["splash"] is not None) for r in popups]
    check(all(m is None and inv == "undefined" and not sp for _, m, inv, sp in scripts),
          "page scripts in pop-ups (address, marker, bridge, opening screen)", scripts)


def wait_files(folder, want, timeout=20):
    """Waits until `folder` holds exactly the files of `want` (name: bytes) with that content."""
    deadline = time.monotonic() + timeout
    got = None
    while time.monotonic() < deadline:
        got = {}
        for n in sorted(os.listdir(folder)):
            with open(os.path.join(folder, n), "rb") as f:
                got[n] = f.read()
        if got == want:
            return
        time.sleep(0.2)
    raise Failure("Downloads holds %r, expected %r" % ({k: v[:40] for k, v in got.items()}, list(want)))


def case_downloads(stage):
    """Downloads land in the Downloads folder under their own name, or "Quarn-download" when they have
    none, and never replace a file that is already there."""
    pdf = b"%PDF-1.4\n% plan\n%%EOF\n"
    pdf2 = b"%PDF-1.4\n% second plan\n%%EOF\n"
    mine = b"the user's own report"
    with open(os.path.join(stage.downloads, "report.pdf"), "wb") as f:
        f.write(mine)
    disp = lambda name: {"Content-Disposition": 'attachment; filename="%s"' % name}  # noqa: E731
    stage.routes["/files/plan.pdf"] = Response(pdf, "application/pdf", headers=disp("plan.pdf"))
    stage.routes["/files/v2/plan.pdf"] = Response(pdf2, "application/pdf", headers=disp("plan.pdf"))
    stage.routes["/files/report.pdf"] = Response(pdf, "application/pdf", headers=disp("report.pdf"))
    # No name in the answer and none in the address: the site's root.
    stage.routes["//www.quarn.example/"] = Response(b"no name", "application/octet-stream",
                                                    headers={"Content-Disposition": "attachment"})
    stage.routes["/files/nameless/"] = Response(b"nameless", "application/octet-stream",
                                                headers={"Content-Disposition": 'attachment; filename=""'})
    steps = [("/files/plan.pdf", {"plan.pdf": pdf}),
             ("/files/v2/plan.pdf", {"plan (2).pdf": pdf2}),
             ("/files/report.pdf", {"report (2).pdf": pdf}),
             ("https://www.quarn.example/", {"Quarn-download": b"no name"}),
             ("/files/nameless/", {"Quarn-download (2)": b"nameless"})]
    pending = []

    def took(h, u):
        # A step leaves the queue only once the page says it takes it: a download that starts may
        # cancel the page's fetches in flight, and a step must not be lost with one.
        step = urllib.parse.parse_qs(u.query).get("s", [""])[0]
        if pending and pending[0] == step:
            pending.pop(0)
        return Response("", "text/plain")

    stage.routes["/e2e/next-download"] = lambda h, u: Response(pending[0] if pending else "", "text/plain")
    stage.routes["/e2e/took"] = took
    proc = start(stage, """
        await E2E.report('ready', {});
        let last = '';
        for (;;) {
          try {
            const step = await (await fetch('/e2e/next-download')).text();
            if (step === 'end') break;
            if (step && step !== last) {
              await fetch('/e2e/took?s=' + encodeURIComponent(step));
              last = step;
              await E2E.report('step', {step});
              location.href = step;
            }
          } catch (e) {}
          await E2E.sleep(200);
        }""")
    stage.wait_report("ready", 30, proc)
    want = {"report.pdf": mine}
    for path, adds in steps:
        pending.append(path)
        want.update(adds)
        wait_files(stage.downloads, want)
    pending.append("end")
    check(proc.poll() is None, "the program runs on after the downloads")


def case_second_start(stage):
    """A second start hands its PDF over to the running program and exits 0 without a window of its own."""
    with open(os.path.join(stage.documents, "plan.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n% plan\n%%EOF\n")
    # The harness asks for the count by number; the page answers each number once, naming it, so an
    # answer is never taken for the answer to a later question.
    asked = [0]
    stage.routes["/e2e/ask"] = lambda h, u: Response(str(asked[0]) if asked[0] else "", "text/plain")
    proc = start(stage, """
        await E2E.report('start', {count: await E2E.invoke('%(p)s')});
        let last = '';
        for (;;) {
          const ask = await (await fetch('/e2e/ask')).text();
          if (ask && ask !== last) {
            last = ask;
            await E2E.report('count', {ask, count: await E2E.invoke('%(p)s')});
          }
          await E2E.sleep(100);
        }""" % {"p": PERMITTED})
    before = stage.wait_report("start", 30, proc)["count"]
    stage.window_named(TITLE)
    second = stage.launch(args=["plan.pdf"], cwd=stage.documents, name="second")
    try:
        rc = second.wait(20)
    except Exception:
        raise Failure("the second start did not end")
    check(rc == 0, "the second start exits 0", stage.program_log("second")[-2000:])
    check(proc.poll() is None, "the first program runs on")
    check([w[1] for w in stage.windows()].count(TITLE) == 1, "one window only", stage.windows())
    if not before.get("ok"):
        return  # the PDF list is not built yet: the hand-over's effect cannot be seen
    check(before["value"] == 0, "no PDFs at the first start", before)
    deadline = time.monotonic() + 10
    while True:
        asked[0] += 1
        answer = []
        while not answer:
            answer = [r for r in stage.reports_with("count") if r["ask"] == str(asked[0])]
            check(time.monotonic() < deadline and proc.poll() is None, "the page answers")
            time.sleep(0.05)
        after = answer[0]["count"]
        if after.get("value") == 1:
            return
        check(time.monotonic() < deadline, "the handed-over PDF joins the running program's list", after)
        time.sleep(0.2)


def case_second_starts_while_ending(stage):
    """Second starts with a PDF, launched in bursts around closing the window while an engine whose
    health answer trickles from a child that the kill does not reach holds the exit steps for 500 ms:
    each one either reaches a running instance (its PDF joins that program's recent list) or runs as a
    program of its own that has its PDF open, and only one of the two; none ends with its PDF opened
    by nobody, and the ended program leaves no socket behind."""
    import ai_e2e
    folder = ai_e2e.ai_folder(stage, "trickle_health_from_child_ms=100\n")
    pdfs = ["p%02d.pdf" % i for i in range(12)]
    for name in pdfs:
        with open(os.path.join(stage.documents, name), "wb") as f:
            f.write(b"%PDF-1.4\n% " + name.encode() + b"\n%%EOF\n")
    # Every program reports the PDF of its own command line, number 0 (hand-overs that came before
    # its page follow it); the first one, which has none, starts the engine.
    stage.routes["/velmo"] = page(ai_e2e.CALL_JS + """
        const own = await E2E.invoke('quarn_pdf_opened', {n: 0});
        const names = own.ok && own.value ? [own.value.name] : [];
        await E2E.report('start', {names});
        if (names.length === 0) call('quarn_ai', raw('{"n":1}'));""", "start page")
    proc = stage.launch()
    stage.wait_report("start", 30, proc)
    wid = stage.window_named(TITLE)[0]
    deadline = time.monotonic() + 30
    while not ai_e2e.starts(folder):
        check(time.monotonic() < deadline and proc.poll() is None, "the chat starts the engine")
        time.sleep(0.05)
    time.sleep(0.5)  # its health answer trickles

    seconds = []

    def burst():
        for _ in range(3):
            i = len(seconds)
            seconds.append(stage.launch(args=[pdfs[i]], cwd=stage.documents, name="second-%02d" % i))

    burst()
    time.sleep(0.2)
    burst()
    stage.close_window(wid)
    burst()
    time.sleep(0.3)
    burst()
    try:
        rc = proc.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after its window closed")
    check(rc == 0, "exit code 0 after the window closed", rc)
    socket_folder = os.path.join(stage.runtime_dir, IDENTIFIER)
    check(not os.path.exists(os.path.join(socket_folder, "instance.aside")), "no socket set aside is left",
          os.listdir(socket_folder))

    def recent():
        try:
            with open(os.path.join(stage.data_home, IDENTIFIER, "recent-pdf.json")) as f:
                return [os.path.basename(p) for p in json.load(f)]
        except (OSError, ValueError):
            return []

    def opened_by_themselves():
        return [n for r in stage.reports_with("start") for n in r["names"]]

    # Settled: every start has ended or shown its page, and every PDF is somewhere.
    deadline = time.monotonic() + 90
    while True:
        places = recent() + opened_by_themselves()
        ended = [p.poll() for p in seconds]
        if all(n in places for n in pdfs) and all(
                code is not None or any(pdfs[i] in r["names"] for r in stage.reports_with("start"))
                for i, code in enumerate(ended)):
            break
        if time.monotonic() > deadline:
            lost = [n for n in pdfs if n not in places]
            raise Failure("PDFs opened by nobody: %r (exit codes %r, recent %r, opened by themselves %r)"
                          % (lost, ended, recent(), opened_by_themselves()))
        time.sleep(0.2)
    time.sleep(1)  # a late second opening would show now
    places = recent() + opened_by_themselves()
    check(all(places.count(n) == 1 for n in pdfs), "each PDF opened once",
          {"recent": recent(), "by themselves": opened_by_themselves()})
    codes = [p.poll() for p in seconds]
    check(all(code in (None, 0) for code in codes), "a second start ends only with exit code 0", codes)
    e2e.log("handed over: %d, by themselves: %d (of them restarted: %d)" % (
        len([n for n in pdfs if n in recent()]), len(opened_by_themselves()),
        len(opened_by_themselves()) - len([c for c in codes if c is None])))


def window_property(stage, wid, name, fmt):
    out = subprocess.run(["xprop", "-display", stage.display, "-id", str(wid), "-f", name, fmt, "=$0,$1", name],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return out.split("=", 1)[1].strip() if "=" in out else None


def case_window_close(stage):
    """The window has its title, inner and minimum size, the default icon and the application identifier
    as its class, its web process is sandboxed; closing the window ends the program with exit code 0."""
    proc = start(stage, "await E2E.report('start', E2E.facts());")
    stage.wait_report("start", 30, proc)
    wid, _, width, height, _, _ = stage.window_named(TITLE)
    check((width, height) == (1360, 860), "inner size 1360 x 860", (width, height))
    hints = subprocess.run(["xprop", "-display", stage.display, "-id", str(wid), "WM_NORMAL_HINTS"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    check("minimum size: 380 by 560" in hints, "minimum size 380 x 560", hints)
    icon = window_property(stage, wid, "_NET_WM_ICON", "32c")
    check(icon is not None and all(int(v) > 0 for v in icon.split(",")), "the window carries an icon", icon)
    wm_class = subprocess.run(["xprop", "-display", stage.display, "-id", str(wid), "WM_CLASS"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    check(wm_class.split("=", 1)[-1].strip() == '"%s", "%s"' % (IDENTIFIER, IDENTIFIER),
          "the window class is the application identifier", wm_class)
    tree = e2e.process_tree(proc.pid)
    check(any(c.startswith("/usr/bin/bwrap") and "WebKitWebProcess" in c for c in tree.values()),
          "the web process runs in the engine's sandbox", tree)
    stage.close_window(wid)
    try:
        rc = proc.wait(20)
    except Exception:
        raise Failure("the program did not end after its window closed")
    check(rc == 0, "exit code 0 after the window closed", rc)


def case_close_with_popup(stage):
    """Closing the window "main" ends the program also while a pop-up of its page is open."""
    proc = start(stage, """
        E2E.onClicks([() => window.open('https://app.quarn.example/probe?tag=popup')]);
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('ready', {});""")
    stage.wait_report("ready", 30, proc)
    wid, _, _, _, x, y = stage.window_named(TITLE)
    stage.click(x + 600, y + 500, raise_window=wid)
    stage.wait_report("popup", 20, proc)
    # The page can report before the program has shown the pop-up's window: close only once it is
    # there, or the case would not be the one it names.
    stage.window_named("probe app.quarn.example")
    stage.close_window(wid)
    try:
        rc = proc.wait(20)
    except Exception:
        raise Failure("the program runs on after its window closed; windows: %r" % [w[1] for w in stage.windows()])
    check(rc == 0, "exit code 0 after the window closed", rc)


def case_overlay(stage):
    """The opening screen shows at least 1.8 s, fades on load, and goes at 6 s when the load event never
    comes. Screenshots with and after it."""
    colourful = "<div style='height:60%;background:linear-gradient(90deg,#c33,#3c3,#33c)'></div>"
    stage.routes["/never-loads"] = page("""
        await E2E.report('stalled', Object.assign(E2E.facts(), await E2E.splashTimeline(9000)));""",
        "never loads", body="<img src='/stall.png' width=1 height=1>")
    stage.routes["/stall.png"] = Response(b"\x89PNG", "image/png", stall=True)
    proc = start(stage, """
        document.body.insertAdjacentHTML('beforeend', %s);
        await E2E.report('start', Object.assign(E2E.facts(), {animations: E2E.splashAnimations()}));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        await E2E.sleep(1000);  // the logo has drawn for a while; the screen stays at least 1.8 s
        await E2E.report('painted', {splash: E2E.splash()});
        const line = await E2E.splashTimeline(9000);
        await E2E.report('gone', line);
        await E2E.sleep(300);
        location.href = 'https://app.quarn.example/never-loads';""" % json.dumps(colourful))
    first = stage.wait_report("start", 30, proc)
    check_overlay(first["splash"])
    check(first["animations"], "the logo is animated", first["animations"])
    check(stage.wait_report("painted", 10, proc)["splash"] is not None, "the opening screen is still there")
    stage.screenshot("overlay")
    gone = stage.wait_report("gone", 15, proc)
    stage.screenshot("after-overlay")
    # Loaded long before 1.8 s: the fade starts at 1.8 s (well before the 6 s fallback), the overlay
    # leaves 0.5 s later. The bounds are wide; they tell the three timers apart, nothing finer.
    fade, gone_at = gone["fadeAt"], gone["goneAt"]
    check(fade is not None and gone_at is not None and 1750 <= fade < 5000 and 300 <= gone_at - fade <= 1500,
          "the opening screen stays 1.8 s, then fades and goes", gone)
    stalled = stage.wait_report("stalled", 20, proc)
    check(stalled["splash"] is not None and stalled["fadeAt"] is not None and stalled["goneAt"] is not None
          and 5900 <= stalled["fadeAt"] and stalled["goneAt"] <= 8500,
          "without a load event the opening screen fades at 6 s and goes", stalled)


def case_reduced_motion(stage):
    """When the system asks for reduced motion the logo shows complete at once, nothing animated."""
    os.makedirs(os.path.join(stage.config_home, "gtk-3.0"))
    with open(os.path.join(stage.config_home, "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=false\n")
    proc = start(stage, """
        await E2E.report('start', {reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
                                   splash: E2E.splash(), animations: E2E.splashAnimations()});""")
    rep = stage.wait_report("start", 30, proc)
    check(rep["reduce"], "the engine passes the system's reduced-motion wish on", rep)
    check_overlay(rep["splash"])
    check(rep["animations"] == [], "nothing animated", rep["animations"])
    time.sleep(0.3)
    stage.screenshot("reduced-motion")


CASES = {
    "origins": case_origins,
    "names": case_names,
    "payloads": case_payloads,
    "key_secrecy": case_key_secrecy,
    "frames": case_frames,
    "navigation": case_navigation,
    "popups": case_popups,
    "downloads": case_downloads,
    "second_start": case_second_start,
    "second_starts_while_ending": case_second_starts_while_ending,
    "window_close": case_window_close,
    "close_with_popup": case_close_with_popup,
    "overlay": case_overlay,
    "reduced_motion": case_reduced_motion,
}

if __name__ == "__main__":
    e2e.main(CASES)
