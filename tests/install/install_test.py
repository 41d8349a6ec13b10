#!/usr/bin/env python3
"""`cmake --install` of a build tree into a temporary prefix lays down what a Linux desktop expects: the
program, its web-process extension where the program looks for it, a desktop entry that passes
desktop-file-validate and names the program, the icon and the window class, and the icon in the hicolor
theme at every size the program has.

Usage: install_test.py CMAKE BUILD_DIR IDENTIFIER PRODUCT_NAME PROGRAM_NAME
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

SIZES = (32, 128, 256)


def entry_keys(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k.strip()] = v.strip()
    return keys


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    cmake, build, identifier, product, program = sys.argv[1:6]
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    validate = shutil.which("desktop-file-validate")
    if validate is None:
        print("desktop-file-validate is missing: install desktop-file-utils (tools/install-deps)")
        return 1
    prefix = tempfile.mkdtemp(prefix="quarn-install-")
    try:
        r = subprocess.run([cmake, "--install", build, "--prefix", prefix], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            print("cmake --install failed:\n" + r.stdout)
            return 1

        exe = os.path.join(prefix, "bin", program)
        check(os.path.isfile(exe) and os.access(exe, os.X_OK), "the program at bin/" + program)
        ext = os.path.join(prefix, "lib", program, "web-extensions", "quarn-bridge.so")
        check(os.path.isfile(ext), "the web extension at lib/%s/web-extensions/quarn-bridge.so" % program)

        entry = os.path.join(prefix, "share", "applications", identifier + ".desktop")
        if not os.path.isfile(entry):
            failures.append("the desktop entry at share/applications/%s.desktop" % identifier)
        else:
            v = subprocess.run([validate, entry], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            # Hints are suggestions; errors and warnings are faults of the entry.
            faults = [line for line in v.stdout.splitlines() if "hint:" not in line]
            check(v.returncode == 0 and not faults, "desktop-file-validate passes: " + v.stdout.strip())
            keys = entry_keys(entry)
            check(keys.get("Type") == "Application", "Type=Application")
            check(keys.get("Name") == product, "Name is the product name: %r" % keys.get("Name"))
            exec_words = keys.get("Exec", "").split()
            check(exec_words[:1] == [program] and exec_words[1:] == ["%F"],
                  "Exec starts the program with the files: %r" % keys.get("Exec"))
            check(keys.get("Icon") == identifier, "Icon is the identifier: %r" % keys.get("Icon"))
            check(keys.get("StartupWMClass") == identifier,
                  "StartupWMClass is the identifier, the program's window class: %r" % keys.get("StartupWMClass"))
            check("application/pdf" in keys.get("MimeType", "").split(";"),
                  "MimeType names application/pdf: %r" % keys.get("MimeType"))
            check(keys.get("X-GNOME-SingleWindow") == "true", "X-GNOME-SingleWindow=true (one main window)")

        for n in SIZES:
            icon = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (n, n), "apps", identifier + ".png")
            check(os.path.isfile(icon) and png_size(icon) == (n, n),
                  "a %d x %d PNG at share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, n, n, identifier))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)

    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
