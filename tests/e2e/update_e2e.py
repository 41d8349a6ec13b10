#!/usr/bin/env python3
"""End-to-end cases of self-update: the page asks for a check through the bridge and follows the
status, and the start-up task asks the user with its question dialog, against the stand-in's
update endpoint on https://quarn.example.

Usage: update_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, Response, page  # noqa: E402

ENDPOINT = "/api/desktop/update/linux-velmo/x86_64/1.5.0"
PACKAGE = "/downloads/quarn-velm-1.6.0"
QUESTION_TITLE = "Quarn Velm update"
IDENTIFIER = "com.orzak.quarnvelmo"


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail, ensure_ascii=False)))


class Endpoint:
    """The update endpoint: offers 1.6.0 and records what each request carried."""

    def __init__(self, stage):
        self.lock = threading.Lock()
        self.seen = []
        self.packages = 0
        release = {"version": "v1.6.0", "notes": "Storey view.", "pub_date": "2026-12-01T10:00:00Z",
                   "platforms": {"linux-x86_64-appimage": {"url": "https://quarn.example" + PACKAGE,
                                                           "signature": "c2ln"}}}
        body = json.dumps(release)

        def answer(handler, url):
            with self.lock:
                self.seen.append({"path": url.path, "accept": handler.headers.get("Accept"),
                                  "agent": handler.headers.get("User-Agent")})
            return Response(body, "application/json")

        def package(handler, url):
            with self.lock:
                self.packages += 1
            return Response("not here", "text/plain", 404)

        stage.routes[ENDPOINT] = answer
        stage.routes[PACKAGE] = package

    def requests(self):
        with self.lock:
            return list(self.seen)


def case_check(stage):
    endpoint = Endpoint(stage)
    stage.routes["/velmo"] = page("""
      const first = await E2E.invoke('quarn_update', {action: 'check'});
      let last = first;
      for (let i = 0; i < 200 && !(last.ok && last.value.state === 'ready'); i++) {
        await E2E.sleep(100);
        last = await E2E.invoke('quarn_update', {action: 'status'});
      }
      await E2E.report('check', {first, last});
    """, "update check")
    proc = stage.launch()
    rep = stage.wait_report("check", 40, proc)
    check(rep["first"] == {"ok": True, "value": {"state": "checking", "current": "1.5.0", "version": "", "notes": "",
                                                 "done": 0, "total": 0, "error": ""}},
          "the first answer of a check", rep)
    check(rep["last"] == {"ok": True, "value": {"state": "ready", "current": "1.5.0", "version": "1.6.0",
                                                "notes": "Storey view.", "done": 0, "total": 0, "error": ""}},
          "the status after the check", rep)
    seen = endpoint.requests()
    check(len(seen) >= 1 and seen[0]["accept"] == "application/json" and "updater" in (seen[0]["agent"] or ""),
          "the endpoint request", seen)


def case_startup_question(stage):
    endpoint = Endpoint(stage)
    stage.routes["/velmo"] = page("""
      E2E.onClicks([() => E2E.report('clicked', {})]);
      let last;
      for (let i = 0; i < 400; i++) {
        last = await E2E.invoke('quarn_update', {action: 'status'});
        if (last.ok && last.value.state === 'ready') break;
        await E2E.sleep(100);
      }
      const install = await E2E.invoke('quarn_update', {action: 'install'});
      await E2E.report('asking', {last, install});
    """, "update offer")
    proc = stage.launch()
    started = time.monotonic()
    wid, _, width, height, _, _ = stage.window_named(QUESTION_TITLE, 40)
    check(time.monotonic() - started > 7, "the question came before the start-up wait was over")
    rep = stage.wait_report("asking", 20, proc)
    check(rep["last"]["value"]["state"] == "ready" and rep["last"]["value"]["version"] == "1.6.0",
          "the page reads the offer while the question is open", rep)
    check(rep["install"]["ok"] and rep["install"]["value"]["state"] == "ready",
          "an install while the question is open answers ready", rep)
    stage.screenshot("update-question")
    # The question has no owner and holds no grab: the main window still takes a click.
    main_wid, _, mw, mh, mx, my = stage.window_named("Quarn Velm")
    stage.click(mx + mw - 40, my + mh - 40, raise_window=main_wid)
    stage.wait_report("clicked", 10, proc)
    check(any(w[1] == QUESTION_TITLE for w in stage.windows()), "the question is still open")
    check(len(endpoint.requests()) == 1 and endpoint.packages == 0,
          "an install while the question is open starts nothing", endpoint.requests())
    # Closing the question is "Later": nothing downloads, the offer stays.
    stage.close_window(wid)
    deadline = time.monotonic() + 15
    while any(w[1] == QUESTION_TITLE for w in stage.windows()):
        check(time.monotonic() < deadline, "the question did not close")
        time.sleep(0.1)
    check(proc.poll() is None and endpoint.packages == 0, "after Later the program runs on and downloads nothing")


def sign_with_own_key(stage, data):
    """Signs `data` with a key pair made here (not the program's key): the Base64 signature file."""
    folder = os.path.join(stage.home, "signing")
    os.makedirs(folder, exist_ok=True)
    pub, sec, pkg = (os.path.join(folder, n) for n in ("key.pub", "key.sec", "package"))
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL)
    with open(pkg, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", sec, "-m", pkg, "-x", pkg + ".minisig", "-t", "version:1.6.0"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(pkg + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def case_install_refused(stage):
    """A package signed by another key downloads with progress, is refused, and the program runs on."""
    package = b"\x7fELF" + bytes(i % 251 for i in range(3000000))
    signature = sign_with_own_key(stage, package)
    release = {"version": "1.6.0", "url": "https://quarn.example" + PACKAGE, "signature": signature}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")
    stage.routes[PACKAGE] = Response(package, "application/octet-stream")
    stage.routes["/velmo"] = page("""
      const first = await E2E.invoke('quarn_update', {action: 'install'});
      let last = first;
      for (let i = 0; i < 300 && !(last.ok && last.value.state === 'error'); i++) {
        await E2E.sleep(100);
        last = await E2E.invoke('quarn_update', {action: 'status'});
      }
      await E2E.report('install', {first, last, title: document.title});
    """, "update install")
    proc = stage.launch()
    rep = stage.wait_report("install", 60, proc)
    check(rep["first"]["value"]["state"] == "checking", "an install answers checking first", rep)
    check(rep["last"]["value"] == {"state": "error", "current": "1.5.0", "version": "1.6.0", "notes": "",
                                   "done": len(package), "total": len(package),
                                   "error": "The signature was created with a different key than the one provided"},
          "the status after the refused package", rep)
    stage.window_named("Quarn Velm", 10)  # the title is back
    check(proc.poll() is None, "the program runs on after a refused package")


INSTALLER_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  char path[4096], tmp[4200];
  snprintf(path, sizeof path, "%s/installer-ran", getenv("HOME"));
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "%s\n", argv[0]);
  for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fprintf(f, "session %d\n", getsid(0) == getpid());
  fclose(f);
  return rename(tmp, path);
}
"""


def case_install_runs_installer(stage):
    """A package signed with the key the program trusts: downloaded, verified, written out as an
    executable, started in its own session with the two switches, and the program ends with 0."""
    install_and_run(stage)


def case_install_where_tmp_is_noexec(stage):
    """The temporary folder is a mount that may not run programs: the installer is written to the
    program's private folder under the user's runtime folder instead, and runs from there."""
    install_beside_noexec_tmp(stage, os.path.join(stage.runtime_dir, IDENTIFIER), {})


def case_install_where_tmp_is_noexec_and_no_runtime_folder(stage):
    """The same without a runtime folder: the installer goes to a private folder that the program
    makes in its cache folder, which the web view keeps readable by everyone."""
    cache = os.path.join(stage.home, ".cache", IDENTIFIER)
    os.makedirs(cache, exist_ok=True)
    os.chmod(cache, 0o755)
    # Without a runtime folder the single-instance socket lives in the system's /tmp.
    instance = "/tmp/%s-%d" % (IDENTIFIER, os.getuid())
    made_here = not os.path.exists(instance)
    try:
        install_beside_noexec_tmp(stage, os.path.join(cache, "update"), {"XDG_RUNTIME_DIR": None})
    finally:
        if made_here:
            shutil.rmtree(instance, ignore_errors=True)


def install_beside_noexec_tmp(stage, folder, env):
    tmp = os.path.join(stage.home, "noexec-tmp")
    os.makedirs(tmp)
    e2e.run("mount", "-t", "tmpfs", "-o", "noexec,mode=1777", "tmpfs", tmp)
    try:
        installer = install_and_run(stage, dict(env, TMPDIR=tmp))
        if installer:
            check(os.path.dirname(os.path.dirname(installer)) == folder, "the installer's folder", installer)
            check(os.stat(folder).st_mode & 0o777 == 0o700, "the installer's folder is private",
                  oct(os.stat(folder).st_mode))
    finally:
        subprocess.run(["umount", "-l", tmp])


def case_install_http_package_refused(stage):
    """An endpoint that offers its package over plain http: the program never asks for it (no request
    reaches the plain listener), and the update ends in "error" and runs on."""
    hits = []
    release = {"version": "1.6.0", "url": "http://quarn.example" + PACKAGE, "signature": "c2ln"}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")

    def package(handler, url):
        hits.append(url.path)
        return Response("not here", "text/plain", 404)

    stage.routes[PACKAGE] = package
    stage.routes["/velmo"] = page("""
      let last = await E2E.invoke('quarn_update', {action: 'install'});
      for (let i = 0; i < 300 && !(last.ok && ['error', 'none', 'offline'].includes(last.value.state)); i++) {
        await E2E.sleep(100);
        last = await E2E.invoke('quarn_update', {action: 'status'});
      }
      await E2E.report('install', {last});
    """, "update over http")
    proc = stage.launch()
    rep = stage.wait_report("install", 60, proc)
    check(rep["last"]["value"]["state"] == "error" and
          rep["last"]["value"]["error"] == "the update package address is not https", "the status", rep)
    check(hits == [], "the package was asked for over plain http", hits)
    check(proc.poll() is None, "the program runs on")


def signed_installer(stage, source, size=0, zipped=False):
    """Builds `source` as the package (padded with random bytes to `size`, and in a zip when `zipped`)
    and signs it with the key the program trusts: (package, signature), or None when the program was
    not built with the test key pair."""
    secret = os.environ.get("QUARN_UPDATE_SECRET_KEY")
    if not secret:
        e2e.log("not run: the program was not built with the test key pair (tools/update-test-key)")
        return None
    folder = os.path.join(stage.home, "installer")
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, "setup")
    subprocess.run(["cc", "-x", "c", "-o", exe, "-"], input=source.encode(), check=True)
    if size:
        with open(exe, "ab") as f:  # an executable runs with anything after it
            f.write(os.urandom(size - os.path.getsize(exe)))
    if zipped:
        with zipfile.ZipFile(exe + ".zip", "w") as z:
            z.write(exe, "setup")
        exe += ".zip"
    with open(exe, "rb") as f:
        package = f.read()
    subprocess.run(["minisign", "-S", "-s", secret, "-m", exe, "-x", exe + ".minisig", "-t",
                    "timestamp:1\tversion:1.6.0"], check=True, stdout=subprocess.DEVNULL)
    with open(exe + ".minisig", "rb") as f:
        return package, base64.b64encode(f.read()).decode()


def installer_record(stage, timeout):
    """The lines the test installer wrote once it ran."""
    ran = os.path.join(stage.home, "installer-ran")
    deadline = time.monotonic() + timeout
    while not os.path.exists(ran):
        check(time.monotonic() < deadline, "the installer did not run")
        time.sleep(0.05)
    with open(ran) as f:
        return f.read().splitlines()


def offer_install(stage, package, signature):
    """The endpoint offers 1.6.0 with this package, and the page asks for it to be installed."""
    release = {"version": "1.6.0", "url": "https://quarn.example" + PACKAGE, "signature": signature}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")
    stage.routes[PACKAGE] = Response(package, "application/octet-stream")
    stage.routes["/velmo"] = page("await E2E.report('install', await E2E.invoke('quarn_update', {action: 'install'}));",
                                  "update install")


def install_and_run(stage, env=None):
    signed = signed_installer(stage, INSTALLER_C)
    if not signed:
        return
    package, signature = signed
    offer_install(stage, package, signature)
    proc = stage.launch(env=env)
    stage.wait_report("install", 30, proc)
    try:
        code = proc.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end for the installer")
    check(code == 0, "the program ends with exit code 0 for the installer", code)
    # The socket that later starts reach is gone, not merely set aside.
    runtime = stage.runtime_dir if (env or {}).get("XDG_RUNTIME_DIR", "") is not None else None
    sockets = os.path.join(runtime, IDENTIFIER) if runtime else "/tmp/%s-%d" % (IDENTIFIER, os.getuid())
    left = [n for n in os.listdir(sockets) if n.startswith("instance")] if os.path.isdir(sockets) else []
    check(not left, "no socket is left behind", left)
    lines = installer_record(stage, 30)
    check(len(lines) == 4 and os.path.basename(os.path.dirname(lines[0])).startswith("quarn-update-") and
          lines[1:] == ["/P", "/UPDATE", "session 1"], "the installer's start", lines)
    with open(lines[0], "rb") as f:
        check(f.read() == package, "the installer written out is the package")
    return lines[0]


RESTARTING_INSTALLER_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
  char path[4096], tmp[4200];
  snprintf(path, sizeof path, "%s/installer-ran", getenv("HOME"));
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
  if (rename(tmp, path) != 0) return 1;
  const char* program = getenv("QUARN_E2E_RESTART");
  execl(program, program, (char*)0);
  return 1;
}
"""


def case_installer_restart_runs_on_its_own(stage):
    """While a chat is starting an engine that never becomes healthy, an update installs: the program
    stops answering second starts and runs its exit steps before the installer starts, so the program
    that the installer starts again runs as a program of its own; no server is left."""
    import ai_e2e
    signed = signed_installer(stage, RESTARTING_INSTALLER_C)
    if not signed:
        return
    package, signature = signed
    folder = ai_e2e.ai_folder(stage, "ready_after_ms=100000000\n")
    release = {"version": "1.6.0", "url": "https://quarn.example" + PACKAGE, "signature": signature}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")
    stage.routes[PACKAGE] = Response(package, "application/octet-stream")
    gate = {"first": True, "go": False}

    def once(handler, url):  # only the first program's page starts the chat and the update
        first, gate["first"] = gate["first"], False
        return Response("first" if first else "again", "text/plain")

    stage.routes["/e2e/once"] = once
    stage.routes["/e2e/go"] = lambda handler, url: Response("go" if gate["go"] else "wait", "text/plain")
    stage.routes["/velmo"] = page(ai_e2e.CALL_JS + """
      if ((await (await fetch('/e2e/once')).text()) !== 'first') {
        await E2E.report('again', {});
        return;
      }
      call('quarn_ai', raw('{"n":1}'));
      while ((await (await fetch('/e2e/go')).text()) !== 'go') await E2E.sleep(100);
      await E2E.report('install', await E2E.invoke('quarn_update', {action: 'install'}));
    """, "update install")
    proc = stage.launch(env={"QUARN_E2E_RESTART": e2e.program_path()})
    restarted = None
    try:
        deadline = time.monotonic() + 60
        while not ai_e2e.starts(folder):
            check(time.monotonic() < deadline and proc.poll() is None, "the chat starts the engine")
            time.sleep(0.05)
        server = ai_e2e.starts(folder)[0][0]
        gate["go"] = True
        restarted = int(installer_record(stage, 60)[0])
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end for the installer")
        check(code == 0, "the program ends with exit code 0 for the installer", code)
        check(ai_e2e.wait_not_running(server, 2), "no server left", server)
        stage.wait_report("again", 60)
        time.sleep(3)
        check(ai_e2e.running(restarted), "the program started again runs on", stage.windows())
        check([w[1] for w in stage.windows()].count("Quarn Velm") == 1, "its window is there", stage.windows())
    finally:
        if restarted and ai_e2e.running(restarted):
            os.kill(restarted, signal.SIGKILL)


def case_signal_during_download(stage):
    """SIGTERM while the package downloads ends the program with exit code 0 and leaves no package."""
    package = b"\x7fELF" + bytes(i % 251 for i in range(300000))
    release = {"version": "1.6.0", "url": "https://quarn.example" + PACKAGE, "signature": "c2ln"}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")
    # The whole body arrives, but the answer never ends.
    stage.routes[PACKAGE] = Response(package, "application/octet-stream", stall=True)
    stage.routes["/velmo"] = page("""
      let last = await E2E.invoke('quarn_update', {action: 'install'});
      for (let i = 0; i < 300 && !(last.ok && last.value.state === 'getting' && last.value.done > 0); i++) {
        await E2E.sleep(100);
        last = await E2E.invoke('quarn_update', {action: 'status'});
      }
      await E2E.report('getting', last);
    """, "update download")
    proc = stage.launch()
    rep = stage.wait_report("getting", 60, proc)
    check(rep["ok"] and rep["value"]["state"] == "getting" and rep["value"]["done"] > 0,
          "the package is downloading", rep)
    os.kill(proc.pid, signal.SIGTERM)
    try:
        code = proc.wait(10)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after SIGTERM")
    check(code == 0, "exit code 0 after SIGTERM", code)
    left = []
    for root in (stage.tmpdir, os.path.join(stage.runtime_dir, IDENTIFIER)):
        if os.path.isdir(root):
            left += [os.path.join(root, n) for n in os.listdir(root) if n.startswith("quarn-update-")]
    check(not left, "no package left behind", left)


MIB = 1 << 20


class SmallTmp:
    """A temporary folder of 40 MiB for the program (a tmpfs inside the case's namespace)."""

    def __init__(self, stage):
        self.path = os.path.join(stage.home, "small-tmp")
        os.makedirs(self.path)
        e2e.run("mount", "-t", "tmpfs", "-o", "size=40m,mode=1777", "tmpfs", self.path)

    def ours(self):
        return sorted(n for n in os.listdir(self.path) if n.startswith("quarn-update-"))

    def used(self):
        st = os.statvfs(self.path)
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    def close(self):
        subprocess.run(["umount", "-l", self.path])


def case_full_tmp_leaves_nothing(stage):
    """A 24 MiB installer in a zip on a 40 MiB temporary folder: the zip and the installer taken out of
    it do not fit together. Each of three attempts ends in "error" with the full disk's text, and
    after each nothing of the update is left in the folder, nor is its room still taken."""
    signed = signed_installer(stage, INSTALLER_C, 24 * MIB, zipped=True)
    if not signed:
        return
    package, signature = signed
    release = {"version": "1.6.0", "url": "https://quarn.example" + PACKAGE, "signature": signature}
    stage.routes[ENDPOINT] = Response(json.dumps(release), "application/json")
    asked = {"packages": 0, "next": 0}

    def serve_package(handler, url):
        asked["packages"] += 1
        return Response(package, "application/octet-stream")

    stage.routes[PACKAGE] = serve_package
    stage.routes["/e2e/asked"] = lambda handler, url: Response(str(asked["packages"]), "text/plain")
    stage.routes["/e2e/next"] = lambda handler, url: Response(str(asked["next"]), "text/plain")
    stage.routes["/velmo"] = page("""
      const number = async (path) => Number(await (await fetch(path)).text());
      for (let i = 0; i < 3; i++) {
        let last = await E2E.invoke('quarn_update', {action: 'install'});
        // The status reads this attempt's once its package was asked for.
        while (await number('/e2e/asked') < i + 1) await E2E.sleep(50);
        for (let j = 0; j < 1200 && !(last.ok && last.value.state === 'error'); j++) {
          await E2E.sleep(100);
          last = await E2E.invoke('quarn_update', {action: 'status'});
        }
        await E2E.report('attempt' + i, last);
        while (await number('/e2e/next') < i + 1) await E2E.sleep(50);
      }
    """, "update on a full disk")
    tmp = SmallTmp(stage)
    try:
        proc = stage.launch(env={"TMPDIR": tmp.path})
        for i in range(3):
            rep = stage.wait_report("attempt%d" % i, 180, proc)
            check(rep["ok"] and rep["value"]["state"] == "error" and
                  rep["value"]["error"] == "No space left on device (os error 28)" and
                  rep["value"]["done"] == len(package), "attempt %d ends on the full disk" % (i + 1), rep)
            check(tmp.ours() == [], "nothing of the update stays after attempt %d" % (i + 1), tmp.ours())
            check(tmp.used() < 4 * MIB, "the room is free again after attempt %d" % (i + 1), tmp.used())
            asked["next"] = i + 1
        check(proc.poll() is None, "the program runs on")
    finally:
        tmp.close()


def case_updates_in_a_row_keep_one_installer(stage):
    """A 24 MiB installer on a 40 MiB temporary folder fits: the package itself becomes the installer.
    A 16 MiB partial installer that an earlier version left there goes first, and after a second update
    only the second one's folder is left."""
    signed = signed_installer(stage, INSTALLER_C, 24 * MIB)
    if not signed:
        return
    package, signature = signed
    offer_install(stage, package, signature)
    tmp = SmallTmp(stage)
    try:
        leftover = os.path.join(tmp.path, "quarn-update-Ab12cd")
        os.makedirs(leftover, mode=0o700)
        with open(os.path.join(leftover, "quarn-installer"), "wb") as f:
            f.write(bytes(16 * MIB))
        folders = []
        for run in range(2):
            with stage.report_cv:  # each run's page reports afresh
                stage.reports.clear()
            ran = os.path.join(stage.home, "installer-ran")
            if os.path.exists(ran):
                os.remove(ran)
            proc = stage.launch(env={"TMPDIR": tmp.path})
            stage.wait_report("install", 30, proc)
            try:
                code = proc.wait(60)
            except subprocess.TimeoutExpired:
                raise Failure("the program did not end for the installer (update %d)" % (run + 1))
            check(code == 0, "the program ends with exit code 0 for the installer", code)
            lines = installer_record(stage, 30)
            check(lines[1:] == ["/P", "/UPDATE", "session 1"], "the installer's start", lines)
            with open(lines[0], "rb") as f:
                check(f.read() == package, "the installer written out is the package")
            folders.append(os.path.basename(os.path.dirname(lines[0])))
            check(tmp.ours() == [folders[-1]], "only the last installer's folder is left after update %d" % (run + 1),
                  {"left": tmp.ours(), "installers": folders})
        check(folders[0] != folders[1], "each update has a folder of its own", folders)
    finally:
        tmp.close()


CASES = {
    "check": case_check,
    "startup_question": case_startup_question,
    "install_refused": case_install_refused,
    "install_runs_installer": case_install_runs_installer,
    "install_where_tmp_is_noexec": case_install_where_tmp_is_noexec,
    "install_where_tmp_is_noexec_and_no_runtime_folder": case_install_where_tmp_is_noexec_and_no_runtime_folder,
    "install_http_package_refused": case_install_http_package_refused,
    "installer_restart_runs_on_its_own": case_installer_restart_runs_on_its_own,
    "signal_during_download": case_signal_during_download,
    "full_tmp_leaves_nothing": case_full_tmp_leaves_nothing,
    "updates_in_a_row_keep_one_installer": case_updates_in_a_row_keep_one_installer,
}

if __name__ == "__main__":
    e2e.main(CASES)
