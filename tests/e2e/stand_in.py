#!/usr/bin/env python3
"""Starts the real program against the local stand-in of the platform.

With DISPLAY set, the window opens on that display and the program runs until its window is closed.
Without one it runs under Xvfb: screenshots are saved (with the opening screen and after it) and
their paths printed, then the window is closed.

Usage: stand_in.py [--program PATH] [--xvfb]
"""

import argparse
import os
import pwd
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Response  # noqa: E402

PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", default=e2e.program_path())
    ap.add_argument("--xvfb", action="store_true", help="use Xvfb even when DISPLAY is set")
    opts = ap.parse_args()
    if not os.path.exists(opts.program):
        sys.exit("no program at %s" % opts.program)
    display = None if opts.xvfb else os.environ.get("DISPLAY")
    if display and not display.startswith(":"):
        e2e.log("DISPLAY %s is not a local display; using Xvfb" % display)
        display = None

    if display and not os.environ.get("XAUTHORITY"):
        # The program's HOME is a temporary one: point it at the user's own X authority file.
        user = os.environ.get("SUDO_USER")
        home = pwd.getpwnam(user).pw_dir if user else os.path.expanduser("~")
        if os.path.exists(os.path.join(home, ".Xauthority")):
            os.environ["XAUTHORITY"] = os.path.join(home, ".Xauthority")
    stage = e2e.Stage("stand-in", display=display)
    try:
        with open(os.path.join(e2e.PAGES, "platform.html"), "rb") as f:
            platform = Response(f.read())
        for path in ("/", "/velmo", "/start", "/dossel", "/sorvat", "/mendrel"):
            stage.routes[path] = platform
        stage.routes["/files/plan.pdf"] = Response(PDF, "application/pdf",
                                                   headers={"Content-Disposition": 'attachment; filename="plan.pdf"'})
        stage.routes["/files/nameless/"] = Response(b"a file without a name\n", "application/octet-stream",
                                                    headers={"Content-Disposition": "attachment"})
        proc = stage.launch(opts.program)
        if display:
            print("home folder of this run: %s" % stage.home, flush=True)
            print("addresses handed to the default handler are recorded in %s" % stage.opened_log, flush=True)
            print("the window is on %s; close it to end" % display, flush=True)
            proc.wait()
            print("the program exited with %s" % proc.returncode)
            return proc.returncode
        stage.wait_report("platform-load", 60, proc)
        time.sleep(0.8)  # the opening screen is drawn a moment after the page reports its load
        shots = [stage.screenshot("stand-in-opening")]
        time.sleep(3)
        shots.append(stage.screenshot("stand-in"))
        for s in shots:
            print("screenshot: %s" % s)
        for wid, name, *_ in stage.windows():
            if name.startswith("Quarn"):
                stage.close_window(wid)
        try:
            return proc.wait(20)
        except Exception:
            print("the program did not end after its window was closed", file=sys.stderr)
            return 1
    finally:
        print(stage.program_log()[-3000:], end="", file=sys.stderr)
        stage.close()


if __name__ == "__main__":
    sys.exit(main())
