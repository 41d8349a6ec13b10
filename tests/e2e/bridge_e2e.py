#!/usr/bin/env python3
"""End-to-end cases of the request bridge as an attacker meets it: forged invoke keys, foreign pages and
frames on the message channel, bodies at the size bound, pop-ups and the main window's own navigations.

Usage: bridge_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402

MIB = 1024 * 1024
BOUND = 80 * MIB  # the largest body the bridge takes
VICTIM = b"the user's own notes\n"


def acl(name):
    return e2e.ACL_TEXT.format(name)


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what + ("" if detail is None else ": %s" % json.dumps(detail)[:2000]))


def start(stage, script):
    stage.routes["/velmo"] = page(script, "start page")
    return stage.launch()


def plant_victim(stage):
    """A file of the user's in the working folder; answers a function that lists the folder's files."""
    root = os.path.join(stage.documents, "Quarn")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "victim.txt"), "wb") as f:
        f.write(VICTIM)

    def snapshot():
        out = {}
        for d, _, files in os.walk(root):
            for n in files:
                with open(os.path.join(d, n), "rb") as f:
                    out[os.path.relpath(os.path.join(d, n), root)] = f.read()
        return out
    return snapshot


# Page-side helpers: the message channel used exactly as the bridge script uses it (a request event on
# the document, answered by a reply event), and the custom scheme posted to by hand.
CHANNEL_JS = """
const viaChannel = (c, b, limit = 5000) => new Promise((resolve) => {
  const id = 1e6 + Math.floor(Math.random() * 1e6);
  const done = (r) => { document.removeEventListener('quarn-bridge-reply', h); clearTimeout(t); resolve(r); };
  const h = (e) => { let r; try { r = JSON.parse(e.detail); } catch (x) { return; }
                     if (r && r.id === id) done({ok: r.ok, text: String(r.text).slice(0, 200)}); };
  const t = setTimeout(() => done({timeout: true}), limit);
  document.addEventListener('quarn-bridge-reply', h);
  document.dispatchEvent(new CustomEvent('quarn-bridge-request',
                                         {detail: JSON.stringify({id, c, b: JSON.stringify(b), h: {}})}));
});
const victimCalls = async () => {
  const [read, list, del] = await Promise.all([viaChannel('quarn_read', {path: 'victim.txt', at: 0, len: 100}),
                                               viaChannel('quarn_list', {dir: ''}),
                                               viaChannel('quarn_delete', {path: 'victim.txt'})]);
  return {read, list, del};
};
// Like E2E.invoke, with room for large bodies.
const invokeSlow = async (cmd, payload, limit = 60000) => {
  let t;
  const timeout = new Promise((r) => { t = setTimeout(() => r({ok: false, error: 'timeout'}), limit); });
  const call = window.__quarnInvoke(cmd, payload).then(
    (v) => (v instanceof ArrayBuffer ? {ok: true, bytes: v.byteLength} : {ok: true, value: v}),
    (e) => ({ok: false, error: typeof e === 'string' ? e : 'not a string: ' + String(e)}));
  const r = await Promise.race([call, timeout]);
  clearTimeout(t);
  return r;
};
const post = async (cmd, headers, body = '{}') => {
  try {
    const r = await fetch('quarn://ipc/' + cmd, {method: 'POST', body, mode: 'cors',
                                                 headers: Object.assign({'content-type': 'application/json'}, headers)});
    return {kind: r.headers.get('x-quarn-kind'), value: (await r.text()).slice(0, 200)};
  } catch (e) {
    return {failed: String(e)};
  }
};
"""


def check_refused_channel(rep, where):
    for name, cmd in (("read", "quarn_read"), ("list", "quarn_list"), ("del", "quarn_delete")):
        res = rep[name]
        check(res.get("timeout") or res == {"ok": False, "text": acl(cmd)},
              "%s through the message channel from %s must be refused" % (cmd, where), res)


# ---------------------------------------------------------------------------------------------

def case_key_refusals(stage):
    """The bridge scheme refuses a request from the maker's own page in the window "main" unless it
    carries the whole invoke key: none, an empty one, every one-character prefix and wrong keys of the
    key's length all meet the ACL text and never reach the command."""
    proc = start(stage, CHANNEL_JS + """
        const digits = '0123456789abcdef'.split('');
        const out = {control: await E2E.invoke('quarn_folder'), forged: {}};
        out.forged['missing'] = await post('quarn_folder', {});
        out.forged['empty'] = await post('quarn_folder', {'x-quarn-key': ''});
        for (const d of digits) out.forged['prefix ' + d] = await post('quarn_folder', {'x-quarn-key': d});
        for (const d of digits) out.forged['64 x ' + d] = await post('quarn_folder', {'x-quarn-key': d.repeat(64)});
        await E2E.report('keys', out);""")
    rep = stage.wait_report("keys", 60, proc)
    check(rep["control"].get("ok") and isinstance(rep["control"].get("value"), str),
          "the page's own bridge call passes (the page's origin is granted)", rep["control"])
    passed = {how: res for how, res in rep["forged"].items() if res != {"kind": "error", "value": acl("quarn_folder")}}
    check(not passed, "requests without the whole key must be refused", passed)


def case_channel_foreign(stage):
    """The message channel, used as the bridge script uses it, serves the maker's page in the window
    "main" but refuses a foreign page shown in that window and a foreign frame in the maker's page; the
    user's file stays as it was."""
    snapshot = plant_victim(stage)
    before = snapshot()
    stage.routes["//other.example/channel"] = page(CHANNEL_JS + """
        const frame = E2E.frameDone();
        const f = document.createElement('iframe');
        f.src = 'https://www.other.example/channel-frame';
        document.body.append(f);
        await frame;
        await E2E.report('foreign-top', await victimCalls());""", "foreign page")
    frame = page(CHANNEL_JS + """
        await E2E.report('foreign-frame', await victimCalls());
        parent.postMessage({e2e: 'done', tag: 'frame'}, '*');""", "foreign frame")
    stage.routes["//www.other.example/channel-frame"] = frame
    stage.routes["//other.example/channel-frame"] = frame
    proc = start(stage, CHANNEL_JS + """
        const frame = E2E.frameDone();
        const f = document.createElement('iframe');
        f.src = 'https://other.example/channel-frame';
        document.body.append(f);
        await frame;
        await E2E.report('maker', {read: await viaChannel('quarn_read', {path: 'victim.txt', at: 0, len: 100})});
        location.href = 'https://other.example/channel';""")
    maker = stage.wait_report("maker", 30, proc)
    # The answer of a raw read through the channel is "r" and the bytes in Base64.
    check(maker["read"].get("ok") and maker["read"]["text"] == "r" + base64.b64encode(VICTIM).decode(),
          "the maker's page reads through the channel", maker)
    top = stage.wait_report("foreign-top", 40, proc)
    check_refused_channel(top, "a foreign page in the window main")
    frames = stage.reports_with("foreign-frame")
    check(len(frames) == 2, "both foreign frames reported", frames)
    for rep in frames:
        check_refused_channel(rep, "a foreign frame at " + rep["href"])
    check(snapshot() == before, "the working folder is unchanged", {k: v.decode(errors="replace")
                                                                     for k, v in snapshot().items()})


def case_json_bound(stage):
    """A JSON body of exactly 80 MiB reaches its command; one byte more is "piece too big"."""
    snapshot = plant_victim(stage)
    proc = start(stage, CHANNEL_JS + """
        // {"path":"victim.txt","at":0,"len":5,"pad":"xx…"} padded to the wanted size
        const body = (size) => {
          const head = '{"path":"victim.txt","at":0,"len":5,"pad":"', tail = '"}';
          return JSON.parse(head + 'x'.repeat(size - head.length - tail.length) + tail);
        };
        const out = {};
        out.exact = await invokeSlow('quarn_read', body(%(bound)d));
        out.over = await invokeSlow('quarn_read', body(%(bound)d + 1));
        out.after = await E2E.invoke('quarn_read', {path: 'victim.txt', at: 0, len: 5});
        await E2E.report('bound', out);""" % {"bound": BOUND})
    rep = stage.wait_report("bound", 90, proc)
    check(rep["exact"] == {"ok": True, "bytes": 5}, "an 80 MiB JSON body reaches quarn_read", rep["exact"])
    check(rep["over"] == {"ok": False, "error": "piece too big"}, "80 MiB + 1 byte is too big", rep["over"])
    check(rep["after"] == {"ok": True, "bytes": 5}, "the bridge serves on", rep["after"])
    check(snapshot() == {"victim.txt": VICTIM}, "the working folder is unchanged")


CASES = {
    "key_refusals": case_key_refusals,
    "channel_foreign": case_channel_foreign,
    "json_bound": case_json_bound,
}

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print(";".join(CASES))
        sys.exit(0)
    e2e.main(CASES)
