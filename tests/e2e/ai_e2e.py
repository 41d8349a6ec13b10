#!/usr/bin/env python3
"""End-to-end cases of the local AI engine: the page on https://quarn.example asks for readiness and
chats through the real program and bridge with a stand-in inference server placed as the engine of
the AI folder in the test HOME; closing the window ends that server with the program.

Usage: ai_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402

TITLE = "Quarn Velm"
IDENTIFIER = "com.orzak.quarnvelmo"
HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN_SOURCE = os.path.join(HERE, "..", "ai", "stand_in", "engine_stand_in.cpp")

# Calls a command and answers {ok, text | error}: raw answers are decoded as UTF-8 text.
CALL_JS = """
const call = (cmd, payload) => window.__quarnInvoke(cmd, payload).then(
  (v) => ({ok: true, text: v instanceof ArrayBuffer ? new TextDecoder().decode(v) : JSON.stringify(v)}),
  (e) => ({ok: false, error: String(e)}));
const raw = (text) => new TextEncoder().encode(text);
"""


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail, ensure_ascii=False)))


def stand_in_binary(stage):
    """The stand-in server from the build tree, or built here when the tree has none."""
    built = os.environ.get("QUARN_ENGINE_STAND_IN")
    if built and os.path.exists(built):
        return built
    out = os.path.join(stage.tmp, "engine_stand_in")
    subprocess.run(["g++", "-std=c++20", "-O1", "-o", out, STAND_IN_SOURCE], check=True)
    return out


def ai_folder(stage, conf=""):
    """A ready AI folder of this edition with the stand-in as its engine."""
    folder = os.path.join(stage.data_home, IDENTIFIER, "ai")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(stand_in_binary(stage), os.path.join(folder, "llama-server"))
    with open(os.path.join(folder, "model.gguf"), "wb") as f:
        f.write(b"GGUF")
    with open(os.path.join(folder, "stand-in.conf"), "w") as f:
        f.write(conf)
    return folder


def starts(folder):
    """The stand-in's recorded starts: [(pid, working folder, arguments)]."""
    try:
        with open(os.path.join(folder, "stand-in.starts")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        fields = line.split("\t")
        out.append((int(fields[0]), fields[1], fields[2:]))
    return out


def running(pid):
    """The process exists and has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def wait_not_running(pid, timeout=15):
    deadline = time.monotonic() + timeout
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def reap_stand_ins(folder):
    """Ends every recorded stand-in that still runs, so that a failing case leaves none behind."""
    for pid, _, _ in starts(folder):
        if running(pid):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


def with_cleanup(case):
    def run(stage):
        try:
            case(stage)
        finally:
            reap_stand_ins(os.path.join(stage.data_home, IDENTIFIER, "ai"))
    run.__doc__ = case.__doc__
    return run


def open_files_limit(pid):
    """The soft and hard limits on open descriptors of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise Failure("no descriptor limit for %d" % pid)


def close_and_wait(stage, proc):
    wid = stage.window_named(TITLE)[0]
    stage.close_window(wid)
    try:
        rc = proc.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after its window closed")
    check(rc == 0, "exit code 0 after the window closed", rc)


# ---------------------------------------------------------------------------------------------

def case_chat_and_close(stage):
    """Readiness, a chat through the bridge to the stand-in (started once, reused), a chat body of the
    largest size that reaches it byte for byte, the body checks; closing the window ends the program
    and the server with it. The program runs with its soft descriptor limit raised to the hard one,
    while the server gets the limit the program was given."""
    folder = ai_folder(stage, "chunked=1\n")
    stage.routes["/velmo"] = page(CALL_JS + """
        const out = {ready: await call('quarn_ai_ready')};
        out.first = await call('quarn_ai', raw('{"messages":[{"role":"user","content":"Grüß dich"}]}'));
        out.second = await call('quarn_ai', raw('{"n":2}'));
        // The stand-in echoes the body: 24 MiB of random bytes come back as they went.
        const large = new Uint8Array(24 * 1024 * 1024);
        for (let i = 0; i < large.length; i += 65536) crypto.getRandomValues(large.subarray(i, i + 65536));
        const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)),
                                            (x) => x.toString(16).padStart(2, '0')).join('');
        out.large = await window.__quarnInvoke('quarn_ai', large).then(
          async (v) => ({bytes: v.byteLength, same: (await hex(v)) === (await hex(large))}), (e) => ({error: String(e)}));
        out.empty = await call('quarn_ai', new Uint8Array(0));
        out.json = await call('quarn_ai', {messages: []});
        await E2E.report('chat', out);""", "ai chat")
    given = 700
    proc = stage.launch(soft_files=given)
    rep = stage.wait_report("chat", 60, proc)
    check(rep["ready"] == {"ok": True, "text": '{"ready":true,"vision":false}'}, "ready without projector", rep)
    check(rep["first"] == {"ok": True, "text": '{"messages":[{"role":"user","content":"Grüß dich"}]}'},
          "the server's reply comes back as raw bytes", rep)
    check(rep["second"] == {"ok": True, "text": '{"n":2}'}, "a second chat", rep)
    check(rep["large"] == {"bytes": 24 * 1024 * 1024, "same": True}, "a 24 MiB chat body reaches the server whole",
          rep["large"])
    check(rep["empty"] == {"ok": False, "error": "bad size"}, "an empty body", rep)
    check(rep["json"] == {"ok": False, "error": "raw body expected"}, "JSON arguments", rep)

    found = starts(folder)
    check(len(found) == 1, "one server started and reused", found)
    pid, cwd, args = found[0]
    check(cwd == folder, "the server works in its own folder", cwd)
    check(len(args) == 14 and args[:2] == ["-m", os.path.join(folder, "model.gguf")] and args[-2:] == ["-ngl", "999"],
          "the server's arguments", args)
    check(pid in e2e.process_tree(proc.pid), "the server is the program's child", pid)
    check(running(pid), "the server runs between chats", pid)
    soft, hard = open_files_limit(proc.pid)
    check(soft == hard and hard > given, "the program raised its descriptor limit", (soft, hard))
    check(open_files_limit(pid) == (given, hard), "the server has the limit the program was given",
          open_files_limit(pid))

    close_and_wait(stage, proc)
    check(wait_not_running(pid), "no server outlives the program", pid)


def case_engine_failures(stage):
    """A server that cannot start answers "the local AI could not start" after both GPU layer counts
    were tried; an engine status other than 200 reaches the page as its text."""
    folder = ai_folder(stage, "exit_at_once=1\n")
    stage.routes["/velmo"] = page(CALL_JS + """
        await E2E.report('failed', {chat: await call('quarn_ai', raw('{}'))});
        while (!(await (await fetch('/go')).text()).startsWith('go')) await E2E.sleep(100);
        await E2E.report('status', {chat: await call('quarn_ai', raw('{}'))});""", "ai failures")
    gate = {"open": False}
    stage.routes["/go"] = lambda handler, url: e2e.Response(b"go" if gate["open"] else b"wait", "text/plain")
    proc = stage.launch()
    rep = stage.wait_report("failed", 60, proc)
    check(rep["chat"] == {"ok": False, "error": "the local AI could not start"}, "both starts fail", rep)
    check([s[2][13] for s in starts(folder)] == ["999", "0"], "999 GPU layers, then 0", starts(folder))

    answer = os.path.join(folder, "answer.bin")
    with open(answer, "wb") as f:
        f.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\n{}")
    with open(os.path.join(folder, "stand-in.conf"), "w") as f:
        f.write("chat_answer_file=%s\n" % answer)
    gate["open"] = True
    rep = stage.wait_report("status", 60, proc)
    check(rep["chat"] == {"ok": False, "error": "engine 400"}, "status 400", rep)
    pid = starts(folder)[-1][0]
    close_and_wait(stage, proc)
    check(wait_not_running(pid), "no server outlives the program", pid)


def case_signal_ends_the_server(stage):
    """SIGTERM, SIGINT or SIGHUP to the program while its server runs: the program ends as when its
    window closes, and the server with it."""
    folder = ai_folder(stage)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        tag = "chat-%s" % sig.name
        stage.routes["/velmo"] = page(CALL_JS + """
            await E2E.report('%s', {chat: await call('quarn_ai', raw('{"n":1}'))});""" % tag, "ai signal")
        proc = stage.launch()
        rep = stage.wait_report(tag, 60, proc)
        check(rep["chat"] == {"ok": True, "text": '{"n":1}'}, "a chat started the server", rep)
        pid = starts(folder)[-1][0]
        check(running(pid), "the server runs", pid)
        os.kill(proc.pid, sig)
        try:
            rc = proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after %s" % sig.name)
        check(rc == 0, "exit code 0 after %s" % sig.name, rc)
        check(wait_not_running(pid), "no server outlives the program after %s" % sig.name, pid)


def launch_with_a_start_under_way(stage, folder, tag):
    """Launches the program, has its page send a chat and waits until the engine it starts is polled
    for its health. Answers (program, server pid)."""
    before = len(starts(folder))
    stage.routes["/velmo"] = page(CALL_JS + """
        const pending = call('quarn_ai', raw('{"n":1}'));
        await E2E.report('%s', {});
        await E2E.report('%s-answer', await pending);""" % (tag, tag), "ai start")
    proc = stage.launch()
    stage.wait_report(tag, 60, proc)
    deadline = time.monotonic() + 30
    while len(starts(folder)) == before:
        check(time.monotonic() < deadline and proc.poll() is None, "the chat starts the engine")
        time.sleep(0.05)
    time.sleep(0.5)  # a health poll or the wait between two is under way
    return proc, starts(folder)[-1][0]


def case_ending_during_a_start(stage):
    """A chat is starting an engine that never becomes healthy. A signal or closing the window ends the
    program within 3 s with exit code 0, and the server with it, without a second start; SIGKILL
    leaves no server alive 2 s later."""
    folder = ai_folder(stage, "ready_after_ms=100000000\n")

    def close(proc):
        stage.close_window(stage.window_named(TITLE)[0])

    def send(sig):
        return lambda proc: os.kill(proc.pid, sig)

    endings = [
        ("SIGTERM", send(signal.SIGTERM), 0),
        ("SIGINT", send(signal.SIGINT), 0),
        ("SIGHUP", send(signal.SIGHUP), 0),
        ("closing the window", close, 0),
        ("SIGKILL", send(signal.SIGKILL), -signal.SIGKILL),
    ]
    for name, end, code in endings:
        proc, pid = launch_with_a_start_under_way(stage, folder, "start-" + name.replace(" ", "-"))
        count = len(starts(folder))
        began = time.monotonic()
        end(proc)
        try:
            rc = proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after %s" % name)
        took = time.monotonic() - began
        check(rc == code, "exit code after %s" % name, rc)
        check(took <= 3, "the program ends within 3 s after %s" % name, round(took, 2))
        check(wait_not_running(pid, 2), "no server left 2 s after %s" % name, pid)
        check(len(starts(folder)) == count, "no second start after %s" % name, starts(folder))


PICKER = TITLE + " \u00b7 ai"


def pick_folder(stage, folder):
    """Chooses `folder` in the open folder picker, typing its path as a person would."""
    wid = stage.window_named(PICKER, 30)[0]
    time.sleep(0.5)  # the picker is drawn
    # "/" opens the location entry with the slash in it; Return takes the folder typed there.
    stage.type_keys(["/"], wid)
    time.sleep(0.5)
    stage.type_keys([folder.lstrip("/")])
    time.sleep(0.3)
    stage.type_keys(["<Return>"])


def case_one_picker_at_a_time(stage):
    """30 imports asked for at once open one folder picker; the other 29 are answered at once, while it
    is open, with the readiness of the unchanged state, and so is the one whose picker is closed."""
    stage.routes["/velmo"] = page(CALL_JS + """
        const answers = [];
        const all = Array.from({length: 30}, () => call('quarn_ai_add').then((r) => {
          answers.push(r);
          if (answers.length === 29) E2E.report('at-once', {answers: answers.slice()});
        }));
        await Promise.all(all);
        await E2E.report('all', {answers});""", "ai pickers")
    proc = stage.launch()
    rep = stage.wait_report("at-once", 60, proc)
    unchanged = {"ok": True, "text": '{"ready":false,"vision":false}'}
    check(all(a == unchanged for a in rep["answers"]), "the further asks answer the unchanged readiness", rep)
    pickers = [w for w in stage.windows() if w[1] == PICKER]
    check(len(pickers) == 1, "one picker is open", stage.windows())
    stage.close_window(pickers[0][0])
    rep = stage.wait_report("all", 30, proc)
    check(len(rep["answers"]) == 30 and all(a == unchanged for a in rep["answers"]),
          "the closed picker answers the unchanged readiness too", rep["answers"][-1])
    check(not [w for w in stage.windows() if w[1] == PICKER], "no picker is left open", stage.windows())


def case_import_while_chatting(stage):
    """The page keeps chatting while a pack is imported whose engine answers from another model. Chats
    during the copy start the engine again from the old files; every chat sent after the import's
    answer is answered by the new pack."""
    folder = ai_folder(stage, "answer_model=1\n")
    with open(os.path.join(folder, "model.gguf"), "w") as f:
        f.write("old pack\n")
    pack = os.path.join(stage.tmp, "usb stick", "ai")
    os.makedirs(pack)
    shutil.copy(stand_in_binary(stage), os.path.join(pack, "llama-server"))
    with open(os.path.join(pack, "stand-in.conf"), "w") as f:
        f.write("answer_model=1\n")
    with open(os.path.join(pack, "model.gguf"), "w") as f:
        f.write("new pack\n")
        f.truncate(512 << 20)  # a copy that outlasts an engine start by far
    stage.routes["/velmo"] = page(CALL_JS + """
        let ready = false, imported = null;
        const during = {}, after = [];
        const chat = async () => {
          const sentAfter = ready;
          const r = await call('quarn_ai', raw('{}'));
          const seen = r.ok ? r.text : 'error: ' + r.error;
          if (sentAfter) after.push(seen);
          else during[seen] = (during[seen] || 0) + 1;
          return seen;
        };
        await E2E.report('first', {chat: await chat()});
        const adding = call('quarn_ai_add').then((r) => { imported = r; ready = true; });
        const until = performance.now() + 120000;
        while (after.length < 5 && performance.now() < until) {
          await chat();
          await E2E.sleep(20);
        }
        await adding;
        await E2E.report('chats', {imported, during, after});""", "ai import")
    proc = stage.launch()
    rep = stage.wait_report("first", 60, proc)
    check(rep["chat"] == "old pack", "the old pack answers first", rep)
    pick_folder(stage, os.path.dirname(pack))
    rep = stage.wait_report("chats", 150, proc)
    check(rep["imported"] == {"ok": True, "text": '{"ready":true,"vision":false}'}, "the import answers ready", rep)
    check(rep["after"] == ["new pack"] * 5, "every chat after the import reaches the new pack", rep)
    found = starts(folder)
    check(len(found) >= 3, "a chat started the engine from the old files during the copy", [rep["during"], found])
    for pid, _, _ in found[:-1]:
        check(wait_not_running(pid), "no server from the old files is left", pid)
    close_and_wait(stage, proc)
    check(wait_not_running(found[-1][0]), "no server outlives the program", found[-1][0])


CASES = {
    "chat_and_close": with_cleanup(case_chat_and_close),
    "signal_ends_the_server": with_cleanup(case_signal_ends_the_server),
    "engine_failures": with_cleanup(case_engine_failures),
    "ending_during_a_start": with_cleanup(case_ending_during_a_start),
    "one_picker_at_a_time": case_one_picker_at_a_time,
    "import_while_chatting": with_cleanup(case_import_while_chatting),
}

if __name__ == "__main__":
    e2e.main(CASES)
