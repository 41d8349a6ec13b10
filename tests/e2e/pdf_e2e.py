#!/usr/bin/env python3
"""End-to-end cases of the PDF commands: the page on https://quarn.example copies a PDF named on the
command line, writes the copy in pieces through the real bridge, reopens a PDF from the recent list,
and receives the PDFs of a second start of the program.

Usage: pdf_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, Response, page  # noqa: E402

TITLE = "Quarn Velm"
IDENTIFIER = "com.orzak.quarnvelmo"
# Bytes of the written copy: "%PDF-" and then a period (251) that no piece length divides, so a piece
# written at the wrong place shows. The same formula runs in the page.
PATTERN_JS = """const pattern = (i) => i < 5 ? '%PDF-'.charCodeAt(i) : (i * 131 + 7) % 251;
const bytes = (from, n) => Uint8Array.from({length: n}, (_, i) => pattern(from + i));"""
PIECES = (70000, 33333)


def pattern(n):
    return b"%PDF-"[:n] + bytes((i * 131 + 7) % 251 for i in range(5, n))


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail, ensure_ascii=False)))


def lists_folder(stage):
    return os.path.join(stage.data_home, IDENTIFIER)


def read_list(stage, name):
    try:
        with open(os.path.join(lists_folder(stage), name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def write_list(stage, name, paths):
    os.makedirs(lists_folder(stage), exist_ok=True)
    with open(os.path.join(lists_folder(stage), name), "w") as f:
        json.dump(paths, f)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def go_route(stage):
    """A route the page polls until the harness lets it go on: answers "1" once per `go()`."""
    pending = []
    stage.routes["/e2e/go"] = lambda h, u: Response("1" if pending and pending.pop() else "", "text/plain")
    return lambda: pending.append(True)


WAIT_GO_JS = "const waitGo = async () => { while (!(await (await fetch('/e2e/go')).text())) await E2E.sleep(100); };"


def wait_reports(stage, tag, count, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        found = stage.reports_with(tag)
        if len(found) >= count:
            return found
        check(time.monotonic() < deadline and proc.poll() is None, "%d report(s) %r" % (count, tag),
              [r.get("ns") for r in found])
        time.sleep(0.05)


# ---------------------------------------------------------------------------------------------

def case_write_pieces(stage):
    """A copy of the command line's PDF is written in two pieces: the target appears only at the last
    piece, then reads back whole and stands first in the recent and made lists. The PDF that was only
    opened cannot be written."""
    source = os.path.join(stage.documents, "Plan.pdf")
    write(source, b"%PDF-1.4 the source\n")
    go = go_route(stage)
    stage.routes["/velmo"] = page(PATTERN_JS + WAIT_GO_JS + """
        const pieces = %(pieces)s, total = pieces[0] + pieces[1];
        const hdr = (n, at, last) => Object.assign({'x-quarn-n': String(n), 'x-quarn-at': String(at)},
                                                   last ? {'x-quarn-last': '1'} : {});
        const out = {};
        out.count = await E2E.invoke('quarn_pdf_count');
        out.copy = await E2E.invoke('quarn_pdf_copy', {n: 0});
        const n = out.copy.value.n;
        out.first = await E2E.invoke('quarn_pdf_write', bytes(0, pieces[0]), hdr(n, 0, false));
        out.opened = await E2E.invoke('quarn_pdf_opened', {n});
        await E2E.report('first', out);
        await waitGo();
        const r = {};
        r.again = await E2E.invoke('quarn_pdf_write', bytes(0, 10), hdr(n, 10, true));
        r.last = await E2E.invoke('quarn_pdf_write', bytes(pieces[0], pieces[1]).buffer, hdr(n, pieces[0], true));
        r.opened = await E2E.invoke('quarn_pdf_opened', {n});
        const back = await window.__quarnInvoke('quarn_pdf_read', {n, at: 0, len: 1 << 30});
        const a = new Uint8Array(back);
        r.length = a.length;
        r.differs = -1;
        for (let i = 0; i < a.length; i++) if (a[i] !== pattern(i)) { r.differs = i; break; }
        r.tail = await E2E.invoke('quarn_pdf_read', {n, at: total - 3, len: 10});
        r.recent = await E2E.invoke('quarn_pdf_recent');
        r.source = await E2E.invoke('quarn_pdf_write', bytes(0, 10), hdr(0, 0, true));
        r.json = await E2E.invoke('quarn_pdf_write', {n}, hdr(n, 0, true));
        await E2E.report('last', r);""" % {"pieces": json.dumps(PIECES)}, "pdf write")
    proc = stage.launch(args=["Plan.pdf"], cwd=stage.documents)
    rep = stage.wait_report("first", 60, proc)
    check(rep["count"] == {"ok": True, "value": 1}, "the command line's PDF is listed", rep["count"])
    check(rep["copy"] == {"ok": True, "value": {"n": 1, "name": "Plan - Quarn.pdf"}}, "a copy is reserved", rep)
    check(rep["first"] == {"ok": True, "value": PIECES[0]}, "the first piece answers its end", rep["first"])
    check(rep["opened"] == {"ok": True, "value": None}, "the copy has no file yet", rep["opened"])
    target = os.path.join(os.path.realpath(stage.documents), "Plan - Quarn.pdf")
    check(not os.path.exists(target), "no target before the last piece", os.listdir(stage.documents))
    check(read(target + ".part") == pattern(PIECES[0]), "the first piece lies in the piece file")

    go()
    rep = stage.wait_report("last", 60, proc)
    total = sum(PIECES)
    check(rep["again"] == {"ok": False, "error": "offset does not match"}, "a piece at a wrong offset", rep["again"])
    check(rep["last"] == {"ok": True, "value": total}, "the last piece answers the total", rep["last"])
    check(rep["opened"] == {"ok": True, "value": {"name": "Plan - Quarn.pdf", "size": total}}, "the copy's facts",
          rep["opened"])
    check(rep["length"] == total and rep["differs"] == -1, "the copy reads back whole", rep)
    check(rep["tail"] == {"ok": True, "bytes": 3}, "a slice at the end holds the rest", rep["tail"])
    check(rep["source"] == {"ok": False, "error": "not a copy"}, "the opened PDF cannot be written", rep["source"])
    check(rep["json"] == {"ok": False, "error": "raw body expected"}, "a JSON body is refused", rep["json"])
    check(read(target) == pattern(total), "the bytes on disk are the bytes sent")
    check(not os.path.exists(target + ".part"), "no piece file left")
    check(read(source) == b"%PDF-1.4 the source\n", "the source is untouched")
    recent = rep["recent"]["value"]
    check([e["name"] for e in recent] == ["Plan - Quarn.pdf"], "the recent entries", recent)
    check(read_list(stage, "recent-pdf.json") == [target], "the recent list on disk",
          read_list(stage, "recent-pdf.json"))
    check(read_list(stage, "made-pdf.json") == [target], "the made list on disk", read_list(stage, "made-pdf.json"))


def case_kill_between_pieces(stage):
    """A PDF made in an earlier run is reopened from the recent list and written again; the program is
    killed between the pieces, and the PDF keeps its old content."""
    made = os.path.join(os.path.realpath(stage.documents), "Plan - Quarn.pdf")
    old = b"%PDF-1.4 written in an earlier run\n"
    write(made, old)
    write_list(stage, "made-pdf.json", [made])
    write_list(stage, "recent-pdf.json", [made])
    stage.routes["/velmo"] = page(PATTERN_JS + """
        const out = {};
        out.recent = await E2E.invoke('quarn_pdf_recent');
        out.reopen = await E2E.invoke('quarn_pdf_reopen', {rec: out.recent.value[0].key});
        const n = out.reopen.value;
        out.first = await E2E.invoke('quarn_pdf_write', bytes(0, 5000), {'x-quarn-n': String(n), 'x-quarn-at': '0'});
        await E2E.report('first', out);""", "pdf kill")
    proc = stage.launch()
    rep = stage.wait_report("first", 60, proc)
    check(rep["reopen"] == {"ok": True, "value": 0}, "the recent PDF reopens as number 0", rep)
    check(rep["first"] == {"ok": True, "value": 5000}, "a PDF made earlier is writable again", rep["first"])
    check(read(made + ".part") == pattern(5000), "the first piece lies in the piece file")
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(10)
    check(read(made) == old, "the PDF keeps its old content after the kill")
    check(read(made + ".part") == pattern(5000), "the piece file stays")


def case_second_start(stage):
    """Second starts with relative PDF arguments, taken in their own working folder, hand their PDFs to
    the running program: the page receives their numbers and the recent list puts them first."""
    docs = os.path.realpath(stage.documents)
    plan, other = os.path.join(docs, "sub", "plan.pdf"), os.path.join(docs, "other.pdf")
    write(plan, b"%PDF-1.4 plan\n")
    write(other, b"%PDF-1.4 other\n")
    stage.routes["/velmo"] = page("""
        window.__quarnPdfMore = (ns) => {
          E2E.invoke('quarn_pdf_opened', {n: ns[0]}).then((first) => E2E.report('more', {ns, first}));
        };
        await E2E.report('start', {count: await E2E.invoke('quarn_pdf_count')});""", "pdf second start")
    proc = stage.launch()  # in HOME, where no relative argument would be found
    rep = stage.wait_report("start", 30, proc)
    check(rep["count"] == {"ok": True, "value": 0}, "no PDFs at the first start", rep)
    stage.window_named(TITLE)

    def second(args, name):
        handed_over(stage, stage.launch(args=args, cwd=stage.documents, name=name), name)

    second(["sub/plan.pdf"], "second")
    more = wait_reports(stage, "more", 1, proc)[0]
    check(more["ns"] == [0], "the page receives the new PDF's number", more)
    check(more["first"] == {"ok": True, "value": {"name": "plan.pdf", "size": 14}}, "the number names the PDF", more)
    check(read_list(stage, "recent-pdf.json") == [plan], "the recent list", read_list(stage, "recent-pdf.json"))

    second(["other.pdf", "missing.pdf", "notes.txt", "sub//plan.pdf"], "third")
    more = wait_reports(stage, "more", 2, proc)[1]
    check(more["ns"] == [1, 0], "a listed PDF keeps its number", more)
    check(read_list(stage, "recent-pdf.json") == [other, plan], "the recent list in argument order",
          read_list(stage, "recent-pdf.json"))
    check(proc.poll() is None, "the first program runs on")
    check([w[1] for w in stage.windows()].count(TITLE) == 1, "one window only", stage.windows())


def handed_over(stage, p, name, timeout=20):
    """Waits for a second start to end with exit code 0, as one that handed its start over does."""
    try:
        rc = p.wait(timeout)
    except Exception:
        raise Failure("the second start did not end")
    check(rc == 0, "the second start exits 0", stage.program_log(name)[-2000:])


def wait_for_file(path, what, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        check(time.monotonic() < deadline and proc.poll() is None, what)
        time.sleep(0.02)


def case_second_start_before_window(stage):
    """A second start that arrives while the first one is still opening its display (the display
    server is stopped for the while) is taken in and handed over once the window exists: the page
    finds both PDFs in their order and one window opens."""
    if getattr(stage, "xvfb", None) is None:
        e2e.log("not run: the display server is not this run's own")
        return
    docs = os.path.realpath(stage.documents)
    cmd, early = os.path.join(docs, "cmd.pdf"), os.path.join(docs, "early.pdf")
    write(cmd, b"%PDF-1.4 command line\n")
    write(early, b"%PDF-1.4 handed over early\n")
    stage.routes["/velmo"] = page("""
        await E2E.report('start', {count: await E2E.invoke('quarn_pdf_count'),
                                   first: await E2E.invoke('quarn_pdf_opened', {n: 0}),
                                   second: await E2E.invoke('quarn_pdf_opened', {n: 1})});""",
                                  "pdf early second start")
    os.kill(stage.xvfb.pid, signal.SIGSTOP)
    try:
        proc = stage.launch(args=["cmd.pdf"], cwd=stage.documents)
        wait_for_file(os.path.join(stage.runtime_dir, IDENTIFIER, "instance"), "the first start serves", proc)
        handed_over(stage, stage.launch(args=["early.pdf"], cwd=stage.documents, name="second"), "second", 30)
    finally:
        os.kill(stage.xvfb.pid, signal.SIGCONT)
    rep = stage.wait_report("start", 60, proc)
    check(rep["count"] == {"ok": True, "value": 2}, "the page finds both PDFs", rep)
    check(rep["first"]["value"]["name"] == "cmd.pdf" and rep["second"]["value"]["name"] == "early.pdf",
          "the command line's PDF first, then the handed-over one", rep)
    # This edition does not put the command line's PDFs in the recent list; one that does has them after
    # the hand-over's.
    check(read_list(stage, "recent-pdf.json") in ([early], [early, cmd]), "the hand-over's PDF heads the recent list",
          read_list(stage, "recent-pdf.json"))
    stage.window_named(TITLE)
    check([w[1] for w in stage.windows()].count(TITLE) == 1, "one window only", stage.windows())


def le32(n):
    return n.to_bytes(4, "little")


def slow_client(sock_path):
    """A client that sends a hand-over one byte every 4 s; the function returned makes it leave."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(sock_path)
    cwd, args = b"/", [b"quarn-velmo", b"slow-" * 20 + b".pdf"]
    message = b"QRN1" + le32(len(args)) + le32(len(cwd)) + cwd + b"".join(le32(len(a)) + a for a in args)
    stop = threading.Event()

    def trickle():
        for i in range(len(message)):
            try:
                sock.send(message[i:i + 1])
            except OSError:
                return
            if stop.wait(4):
                return

    t = threading.Thread(target=trickle, daemon=True)
    t.start()

    def leave():
        stop.set()
        t.join()
        sock.close()
    return leave


def idle_clients(sock_path, count=18):
    """Connections that send nothing, more than the queue of waiting starts holds."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(sock_path)
        except BlockingIOError:
            pass  # the queue is full: it waits there
        socks.append(s)

    def leave():
        for s in socks:
            s.close()
    return leave


def second_start_past(stage, clog):
    """A real second start with a PDF while other connections hold the hand-over service: the running
    instance gets the PDF within 8 s and no second window opens; the PDF is not opened again once
    those connections leave."""
    docs = os.path.realpath(stage.documents)
    write(os.path.join(docs, "plan.pdf"), b"%PDF-1.4 plan\n")
    stage.routes["/velmo"] = page("""
        window.__quarnPdfMore = (ns) => { E2E.report('more', {ns}); };
        await E2E.report('start', {});""", "pdf second start past others")
    proc = stage.launch()
    stage.wait_report("start", 30, proc)
    stage.window_named(TITLE)
    leave = clog(os.path.join(stage.runtime_dir, IDENTIFIER, "instance"))
    try:
        time.sleep(1)
        started = time.monotonic()
        second = stage.launch(args=["plan.pdf"], cwd=stage.documents, name="second")
        more = wait_reports(stage, "more", 1, proc, timeout=8)
        check(more[0]["ns"] == [0], "the page receives the PDF's number", more)
        e2e.log("handed over in %.1f s" % (time.monotonic() - started))
        handed_over(stage, second, "second")
    finally:
        leave()
    # Whatever was still queued has had its time to be read.
    time.sleep(7)
    check(len(stage.reports_with("more")) == 1, "the PDF was opened again",
          [r.get("ns") for r in stage.reports_with("more")])
    check([w[1] for w in stage.windows()].count(TITLE) == 1, "one window only", stage.windows())
    check(proc.poll() is None, "the first program runs on")


def case_second_start_past_a_slow_client(stage):
    """Past a client that sends its hand-over a byte every 4 s."""
    second_start_past(stage, slow_client)


def case_second_start_past_idle_connections(stage):
    """Past 18 connections that send nothing."""
    second_start_past(stage, idle_clients)


CASES = {
    "write_pieces": case_write_pieces,
    "kill_between_pieces": case_kill_between_pieces,
    "second_start": case_second_start,
    "second_start_before_window": case_second_start_before_window,
    "second_start_past_a_slow_client": case_second_start_past_a_slow_client,
    "second_start_past_idle_connections": case_second_start_past_idle_connections,
}

if __name__ == "__main__":
    e2e.main(CASES)
