#!/usr/bin/env python3
"""End-to-end cases of the working folder: the page on https://quarn.example lists, reads, writes, shows
and deletes files under Documents/Quarn through the real program and bridge, and never gets outside it.

Usage: files_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from file_manager import FileManager  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402

# Bytes of the uploaded file: a period (251) that no piece length divides, so a piece written at the
# wrong place shows. The same formula runs in the page.
PATTERN_JS = "const pattern = (i) => (i * 131 + 7) % 251;"
PIECES = (70000, 33333)
FOLDER, NAME = "Pläne", "Plan A+B.bin"  # a non-ASCII folder, a space and a plus in the name


def pattern(n):
    return bytes((i * 131 + 7) % 251 for i in range(n))


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail, ensure_ascii=False)))


def start(stage, script):
    stage.routes["/velmo"] = page(script, "working folder")
    return stage.launch()


def root(stage):
    return os.path.join(stage.documents, "Quarn")


def opened_paths(stage):
    """What the default handler was asked to open, as local paths (it may get addresses or paths)."""
    out = []
    for a in stage.opened():
        out.append(urllib.parse.unquote(urllib.parse.urlsplit(a).path) if a.startswith("file:") else a)
    return out


def record_folders(stage):
    """Makes the recording default handler also the handler of folders, so opening one is observed."""
    apps = os.path.join(stage.data_home, "applications")
    desktop = os.path.join(apps, "quarn-recorder.desktop")
    with open(desktop) as f:
        text = f.read()
    with open(desktop, "w") as f:
        f.write(text.replace("MimeType=", "MimeType=inode/directory;"))
    for d in (stage.config_home, apps):
        with open(os.path.join(d, "mimeapps.list"), "a") as f:
            f.write("inode/directory=quarn-recorder.desktop\n")


# ---------------------------------------------------------------------------------------------

def case_upload_read(stage):
    """A file goes up in two pieces (headers through the third argument), is listed, comes back as an
    ArrayBuffer with the same bytes, and lies whole in Documents/Quarn on disk."""
    path = FOLDER + "/" + NAME
    proc = start(stage, PATTERN_JS + """
        const path = %(path)s, pieces = %(pieces)s, total = pieces[0] + pieces[1];
        const bytes = (from, n) => Uint8Array.from({length: n}, (_, i) => pattern(from + i));
        const hdr = (at, last) => ({'x-quarn-path': encodeURIComponent(path), 'x-quarn-at': String(at),
                                    'x-quarn-last': last ? '1' : '0'});
        const call = (cmd, payload, headers) => window.__quarnInvoke(cmd, payload, headers)
          .then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
        // Compares an answer with the pattern from `from`; answers the first differing index or -1.
        const differs = (buf, from) => {
          const a = new Uint8Array(buf);
          for (let i = 0; i < a.length; i++) if (a[i] !== pattern(from + i)) return i;
          return -1;
        };
        const seen = (r) => r.ok && r.v instanceof ArrayBuffer
          ? {buffer: true, length: r.v.byteLength, differs: null} : {buffer: false, r};
        const read = async (at, len) => {
          const r = await call('quarn_read', {path, at, len});
          const s = seen(r);
          if (s.buffer) s.differs = differs(r.v, at);
          return s;
        };
        const out = {};
        out.first = await call('quarn_write', bytes(0, pieces[0]).buffer, hdr(0, false));
        out.partial = await call('quarn_list', {dir: %(folder)s});
        out.mismatch = await call('quarn_write', bytes(0, 10), hdr(pieces[0] + 1, true));
        out.second = await call('quarn_write', bytes(pieces[0], pieces[1]), hdr(pieces[0], true));
        out.list = await call('quarn_list', {dir: %(folder)s});
        out.top = await call('quarn_list', {dir: ''});
        out.whole = await read(0, 100000000);
        out.across = await read(pieces[0] - 10, 20);
        out.end = await read(total, 5);
        out.folder = await call('quarn_folder');
        out.missing = await call('quarn_list', {dir: 'nothing/here'});
        await E2E.report('files', out);""" % {
        "path": json.dumps(path), "pieces": json.dumps(PIECES), "folder": json.dumps(FOLDER)})
    rep = stage.wait_report("files", 60, proc)
    total = sum(PIECES)
    check(rep["first"] == {"ok": True, "v": PIECES[0]}, "the first piece answers its end", rep["first"])
    part = rep["partial"]
    check(part["ok"] and [(e["name"], e["dir"], e["size"]) for e in part["v"]] == [(NAME + ".part", False, PIECES[0])],
          "between the pieces only the piece file is there", part)
    check(rep["mismatch"] == {"ok": False, "e": "offset does not match"}, "a piece at the wrong offset", rep["mismatch"])
    check(rep["second"] == {"ok": True, "v": total}, "the last piece answers the total", rep["second"])

    target = os.path.join(root(stage), FOLDER, NAME)
    with open(target, "rb") as f:
        check(f.read() == pattern(total), "the bytes on disk are the bytes sent")
    check(os.listdir(os.path.dirname(target)) == [NAME], "no piece file left", os.listdir(os.path.dirname(target)))

    mtime = os.stat(target).st_mtime_ns // 1000000
    check(rep["list"] == {"ok": True, "v": [{"name": NAME, "dir": False, "size": total, "at": mtime}]},
          "the folder lists the file", rep["list"])
    check(rep["top"]["ok"] and [(e["name"], e["dir"]) for e in rep["top"]["v"]] == [(FOLDER, True)],
          "the working folder lists the new folder", rep["top"])
    for key, length in (("whole", total), ("across", 20), ("end", 0)):
        check(rep[key] == {"buffer": True, "length": length, "differs": -1}, "read " + key, rep[key])
    check(rep["folder"] == {"ok": True, "v": os.path.realpath(root(stage))}, "the working folder's path", rep["folder"])
    check(rep["missing"] == {"ok": True, "v": []}, "a missing folder lists as empty", rep["missing"])


def case_delete_show(stage):
    """Deleting files and folders, and showing the working folder, a folder and a file (no file manager
    on the session bus answers the reveal call here, so a file's folder is opened instead)."""
    record_folders(stage)
    base = root(stage)
    os.makedirs(os.path.join(base, "keep"))
    for name in ("keep/a.txt", "gone.txt"):
        with open(os.path.join(base, name), "w") as f:
            f.write(name)
    proc = start(stage, """
        const steps = [
          ['show-root', 'quarn_show', ''], ['show-folder', 'quarn_show', 'keep'],
          ['show-file', 'quarn_show', 'keep/a.txt'],
          ['full-folder', 'quarn_delete', 'keep'], ['file', 'quarn_delete', 'gone.txt'],
          ['again', 'quarn_delete', 'gone.txt'], ['inner', 'quarn_delete', 'keep/a.txt'],
          ['emptied-folder', 'quarn_delete', 'keep'],
        ];
        const out = {};
        for (const [label, cmd, path] of steps)
          out[label] = await window.__quarnInvoke(cmd, {path}).then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
        await E2E.report('done', out);""")
    rep = stage.wait_report("done", 60, proc)
    canon = os.path.realpath(base)
    want = {"show-root": None, "show-folder": None, "show-file": None, "full-folder": "Directory not empty (os error 39)",
            "file": None, "again": None, "inner": None, "emptied-folder": None}
    for label, error in want.items():
        expect = {"ok": True, "v": None} if error is None else {"ok": False, "e": error}
        check(rep[label] == expect, label, rep[label])
    check(os.listdir(base) == [], "everything deleted", os.listdir(base))
    # The root, the folder, and the folder that holds the file (the recorder runs once per address, so
    # the order in its file is not the order of the calls).
    keep = os.path.join(canon, "keep")
    expected = sorted([canon, keep, keep])
    deadline = time.monotonic() + 15
    while sorted(opened_paths(stage)) != expected and time.monotonic() < deadline:
        time.sleep(0.1)
    check(sorted(opened_paths(stage)) == expected, "what the file manager was asked to open", stage.opened())


def case_show_selected(stage):
    """With a file manager on the session bus a file is revealed selected through it (its address
    escaped as a file address), and nothing is opened in its place."""
    record_folders(stage)
    folder = os.path.join(root(stage), FOLDER)
    os.makedirs(folder)
    with open(os.path.join(folder, "Plan A.pdf"), "w") as f:
        f.write("plan")
    fm = FileManager(stage.bus)
    try:
        proc = start(stage, """
            const res = await window.__quarnInvoke('quarn_show', {path: %s}).then((v) => ({ok: true, v}),
                                                                                  (e) => ({ok: false, e}));
            await E2E.report('shown', {res});""" % json.dumps(FOLDER + "/Plan A.pdf"))
        rep = stage.wait_report("shown", 30, proc)
        check(rep["res"] == {"ok": True, "v": None}, "showing a file answers null", rep["res"])
        shown = fm.wait_shown(1)
    finally:
        fm.close()
    want = "file://" + urllib.parse.quote(os.path.join(os.path.realpath(root(stage)), FOLDER, "Plan A.pdf"))
    check(shown == [[want]], "the file manager is asked to reveal the file", shown)
    time.sleep(0.5)
    check(stage.opened() == [], "nothing opened besides", stage.opened())


def case_outside(stage):
    """Nothing the page sends reaches outside the working folder: ".." forms, absolute and encoded
    paths, and links planted inside that point out, as a folder on the way or as the final name."""
    outside = os.path.join(stage.tmp, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("secret")
    base = root(stage)
    os.makedirs(base)
    os.symlink(outside, os.path.join(base, "out"))
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(base, "secret-link"))
    proc = start(stage, """
        const body = new Uint8Array([1, 2, 3]);
        const up = (p) => ['quarn_write', body, {'x-quarn-path': p, 'x-quarn-at': '0', 'x-quarn-last': '1'}];
        const cases = {
          'read ..': ['quarn_read', {path: '../x', at: 0, len: 9}],
          'list ..': ['quarn_list', {dir: '../x'}],
          'delete ..': ['quarn_delete', {path: '../x'}],
          'show ..': ['quarn_show', {path: '../x'}],
          'write ..': up('../x'),
          'write encoded ..': up('..%%2Fescape.txt'),
          'write encoded dots': up('%%2E%%2E%%2Fescape.txt'),
          'write absolute': up(encodeURIComponent(%(outside)s + '/new.txt')),
          'read through link': ['quarn_read', {path: 'out/secret.txt', at: 0, len: 9}],
          'read link': ['quarn_read', {path: 'secret-link', at: 0, len: 9}],
          'list through link': ['quarn_list', {dir: 'out'}],
          'write through link': up('out%%2Fnew.txt'),
          'write onto link': up('secret-link'),
          'delete through link': ['quarn_delete', {path: 'out/secret.txt'}],
          'delete link': ['quarn_delete', {path: 'secret-link'}],
          'show through link': ['quarn_show', {path: 'out'}],
        };
        const out = {};
        for (const [label, args] of Object.entries(cases))
          out[label] = await window.__quarnInvoke(...args).then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
        out.json = await window.__quarnInvoke('quarn_write', {}, {'x-quarn-path': 'a.txt', 'x-quarn-at': '0'})
          .then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
        out.top = await window.__quarnInvoke('quarn_list', {dir: ''});
        await E2E.report('outside', out);""" % {"outside": json.dumps(outside)})
    rep = stage.wait_report("outside", 60, proc)
    top, raw = rep.pop("top"), rep.pop("json")
    for label, res in rep.items():
        if label == "tag" or label.startswith("_") or label in ("href", "t"):
            continue
        check(res == {"ok": False, "e": "bad path"}, label, res)
    check(raw == {"ok": False, "e": "raw body expected"}, "a JSON body to the upload", raw)
    check(top == [], "links are not listed", top)
    check(sorted(os.listdir(outside)) == ["secret.txt"], "nothing written outside", os.listdir(outside))
    with open(os.path.join(outside, "secret.txt")) as f:
        check(f.read() == "secret", "the file outside is untouched")
    check(sorted(os.listdir(base)) == ["out", "secret-link"] and os.path.islink(os.path.join(base, "secret-link")),
          "the links stay in place", os.listdir(base))
    check(sorted(os.listdir(stage.documents)) == ["Quarn"], "nothing written beside the working folder",
          os.listdir(stage.documents))


CASES = {
    "upload_read": case_upload_read,
    "delete_show": case_delete_show,
    "show_selected": case_show_selected,
    "outside": case_outside,
}

if __name__ == "__main__":
    e2e.main(CASES)
