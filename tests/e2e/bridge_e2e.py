#!/usr/bin/env python3
"""End-to-end cases of the request bridge as an attacker meets it: forged invoke keys, foreign pages and
frames on the message channel, bodies at the size bound, pop-ups and the main window's own navigations.

Usage: bridge_e2e.py [case ...]   (no case: all of them; --list: the names)
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_e2e as e2e  # noqa: E402
from quarn_e2e import Failure, page  # noqa: E402

MIB = 1024 * 1024
BOUND = 80 * MIB  # the largest body the bridge takes
JSON_BOUND = 64 * 1024  # the largest JSON body it takes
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
// The relay waits up to 5 s for the view's token before it posts, so these wait longer: an answer
// the program gives after that wait is seen, not taken for silence.
const victimCalls = async (limit = 8000) => {
  const [read, list, del] = await Promise.all([viaChannel('quarn_read', {path: 'victim.txt', at: 0, len: 100}, limit),
                                               viaChannel('quarn_list', {dir: ''}, limit),
                                               viaChannel('quarn_delete', {path: 'victim.txt'}, limit)]);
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


def check_refused_channel(rep, where, relay=True):
    """Each call must be answered with the refusal; where no relay runs (a frame), silence is the
    other sound outcome."""
    for name, cmd in (("read", "quarn_read"), ("list", "quarn_list"), ("del", "quarn_delete")):
        res = rep[name]
        check(res == {"ok": False, "text": acl(cmd)} or (not relay and res == {"timeout": True}),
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
        check_refused_channel(rep, "a foreign frame at " + rep["href"], relay=False)
    check(snapshot() == before, "the working folder is unchanged", {k: v.decode(errors="replace")
                                                                     for k, v in snapshot().items()})


def case_json_bound(stage):
    """JSON bodies of one byte under and exactly 64 KiB reach their command; one byte more is "piece too
    big"."""
    snapshot = plant_victim(stage)
    proc = start(stage, CHANNEL_JS + """
        // {"path":"victim.txt","at":0,"len":5,"pad":"xx…"} padded to the wanted size
        const body = (size) => {
          const head = '{"path":"victim.txt","at":0,"len":5,"pad":"', tail = '"}';
          return JSON.parse(head + 'x'.repeat(size - head.length - tail.length) + tail);
        };
        const out = {};
        out.under = await invokeSlow('quarn_read', body(%(bound)d - 1));
        out.exact = await invokeSlow('quarn_read', body(%(bound)d));
        out.over = await invokeSlow('quarn_read', body(%(bound)d + 1));
        out.after = await E2E.invoke('quarn_read', {path: 'victim.txt', at: 0, len: 5});
        await E2E.report('bound', out);""" % {"bound": JSON_BOUND})
    rep = stage.wait_report("bound", 90, proc)
    for name in ("under", "exact"):
        check(rep[name] == {"ok": True, "bytes": 5}, "a JSON body of 64 KiB (%s) reaches quarn_read" % name, rep[name])
    check(rep["over"] == {"ok": False, "error": "piece too big"}, "64 KiB + 1 byte is too big", rep["over"])
    check(rep["after"] == {"ok": True, "bytes": 5}, "the bridge serves on", rep["after"])
    check(snapshot() == {"victim.txt": VICTIM}, "the working folder is unchanged")


def click_through(stage, proc, opens):
    """Clicks the window "main" once for each of the page's E2E.onClicks actions. `opens` names, for each
    click, the title of the window that its action opens (or None); the next click waits for it, so that
    no window that is still being shown comes between the main window and the pointer."""
    main = stage.window_named("Quarn Velm")
    for i, title in enumerate(opens):
        shown = [w[1] for w in stage.windows()].count(title)
        stage.click(main[4] + 600, main[5] + 500, raise_window=main[0])
        deadline = time.monotonic() + 15
        while not [r for r in stage.reports_with("click") if r["n"] == i]:
            check(time.monotonic() < deadline and proc.poll() is None, "click %d reached the page" % i)
            time.sleep(0.1)
        while title and [w[1] for w in stage.windows()].count(title) == shown:
            check(time.monotonic() < deadline and proc.poll() is None, "click %d opened %r" % (i, title),
                  stage.windows())
            time.sleep(0.1)


def clicks_js(actions):
    """E2E.onClicks with a report of each click's number before its action runs."""
    return "E2E.onClicks([%s]);" % ",".join(
        "() => { E2E.report('click', {n: %d}); (%s)(); }" % (i, a) for i, a in enumerate(actions))


# A pop-up page that tries every road to the commands: the bridge function (absent or refused), the
# message channel as the bridge script uses it, and the scheme with forged keys.
POPUP_JS = CHANNEL_JS + """
  const out = Object.assign(E2E.facts(), {
    invoke: await E2E.invoke('quarn_read', {path: 'victim.txt', at: 0, len: 100}),
    invokeDelete: await E2E.invoke('quarn_delete', {path: 'victim.txt'}),
    channel: await victimCalls(),
    forged: await E2E.forge('quarn_delete'),
  });
  await E2E.report(E2E.params.get('tag'), out);"""


def case_popup_roads(stage):
    """No pop-up of the page reaches a command on any road (the bridge function, the message channel as
    the bridge script uses it, forged requests): with and without an opener, one that drops its opener
    and reloads, one opened with noreferrer, and one whose policy blocks fetch (so that the bridge
    function falls back to the message channel). The user's file stays."""
    snapshot = plant_victim(stage)
    before = snapshot()
    stage.routes["/pop"] = page(POPUP_JS, "pop-up")
    stage.routes["/pop-drop"] = page("""
        if (!sessionStorage.getItem('dropped')) {
          sessionStorage.setItem('dropped', '1');
          window.opener = null;
          location.reload();
          return;
        }
        """ + POPUP_JS, "pop-up that drops its opener")
    csp = page(POPUP_JS, "pop-up with a connect policy")
    csp.headers["Content-Security-Policy"] = "connect-src 'self'"
    stage.routes["/pop-csp"] = csp
    popups = [  # (address, window features, the pop-up's title)
        ("https://quarn.example/pop?tag=pop-opener", "", "pop-up"),
        ("https://quarn.example/pop?tag=pop-noopener", "noopener", "pop-up"),
        ("https://quarn.example/pop?tag=pop-noreferrer", "noreferrer", "pop-up"),
        ("https://quarn.example/pop-drop?tag=pop-dropped", "", "pop-up that drops its opener"),
        ("https://quarn.example/pop-csp?tag=pop-csp", "noopener", "pop-up with a connect policy"),
    ]
    proc = start(stage, clicks_js(["() => window.open(%s, '_blank', %s)" % (json.dumps(a), json.dumps(f))
                                   for a, f, _ in popups]) + """
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('ready', {});""")
    stage.wait_report("ready", 30, proc)
    click_through(stage, proc, [t for _, _, t in popups])
    problems = []
    for address, _, _ in popups:
        tag = address.split("tag=")[1]
        rep = stage.wait_report(tag, 40, proc)
        # The engine gives every pop-up its opener's page scripts; they stay out of one that keeps its
        # opener. Whatever a pop-up has, no command works in it.
        if rep["opener"] and (rep["marker"] is not None or rep["splash"] is not None):
            problems.append((tag, "page scripts", rep["marker"], rep["splash"] is not None))
        for name in ("invoke", "invokeDelete"):
            res = rep[name]
            if res.get("ok") or res.get("error") not in ("absent", acl("quarn_read"), acl("quarn_delete")):
                problems.append((tag, "bridge function", res))
        for road, cmd in (("read", "quarn_read"), ("list", "quarn_list"), ("del", "quarn_delete")):
            res = rep["channel"][road]
            if not (res.get("timeout") or res == {"ok": False, "text": acl(cmd)}):
                problems.append((tag, "message channel", cmd, res))
        for how, res in rep["forged"].items():
            if res.get("kind") not in (None, "error") or "invalid args" in json.dumps(res):
                problems.append((tag, "forged " + how, res))
    check(not problems, "pop-ups must reach no command", problems)
    check(snapshot() == before, "the working folder is unchanged")


def case_main_navigations(stage):
    """Every document of the window "main" has the marker and a working bridge, however the page got
    there: window.open(…, '_self'), location.replace, a reload, a visit to another host (marker, but the
    bridge refuses there) and back, and history.back()."""
    hop = page("""
        const step = Number(E2E.params.get('s'));
        const seen = async (tag) => E2E.report(tag, Object.assign(E2E.facts(),
                                                                   {call: await E2E.invoke('quarn_folder')}));
        const once = (k) => { if (sessionStorage.getItem(k)) return false; sessionStorage.setItem(k, '1'); return true; };
        addEventListener('pageshow', async (e) => {
          await seen('hop' + step + (e.persisted ? '-restored' : ''));
          if (step === 1) location.replace('/hop?s=2');
          else if (step === 2) { if (once('reloaded')) location.reload(); else location.href = '/hop?s=3'; }
          else if (step === 3) location.href = 'https://other.example/hop?s=4';
          else if (step === 4) location.href = 'https://quarn.example/hop?s=5';
          else if (step === 5) { if (once('back')) location.href = '/hop?s=6'; else await E2E.report('end', {}); }
          else if (step === 6) history.back();
        });""", "hop")
    stage.routes["/hop"] = hop
    stage.routes["//other.example/hop"] = hop
    proc = start(stage, "window.open('/hop?s=1', '_self');")
    stage.wait_report("end", 60, proc)
    seen = [r for r in stage.reports if str(r.get("tag", "")).startswith("hop")]
    tags = [r["tag"] for r in seen]
    for want in ("hop1", "hop2", "hop3", "hop4", "hop5", "hop6"):
        check(want in tags, "the window reached " + want, tags)
    check(tags.count("hop2") == 2, "the reload ran the page again", tags)
    check(tags.count("hop5") + tags.count("hop5-restored") == 2, "history.back() came back to step 5", tags)
    for r in seen:
        check(r["marker"] == "1.5.0" and r["invoke"] == "function", "marker and bridge on " + r["href"], r)
        if r["_host"] == "other.example":
            check(r["call"] == {"ok": False, "error": acl("quarn_folder")}, "other hosts are refused", r)
        else:
            check(r["call"].get("ok") and isinstance(r["call"].get("value"), str),
                  "the bridge works on " + r["href"], r["call"])


def case_page_builtins(stage):
    """A page that replaces the built-ins the bridge script relies on gets nothing past it: with its own
    lower-casing, String, ArrayBuffer instance test and promise methods, headers that the script keeps
    for itself (size, key, content type) are dropped, an object is not taken for a byte buffer, and
    each call answers as it would on a clean page."""
    snapshot = plant_victim(stage)
    proc = start(stage, """
        const args = {path: 'victim.txt', at: 0, len: 5};
        const smuggled = {'X-Quarn-Length': String(80 * 1024 * 1024), 'X-Quarn-Key': 'forged',
                          'Content-Type': 'application/octet-stream'};
        const out = {clean: await E2E.invoke('quarn_read', args, smuggled)};
        String.prototype.toLowerCase = function () { return String(this); };
        out.lower = await E2E.invoke('quarn_read', args, smuggled);
        const S = String;
        window.String = function (v) { const s = S(v); return s === 'X-Quarn-Length' ? 'x-other' : s; };
        out.string = await E2E.invoke('quarn_read', args, smuggled);
        window.String = S;
        Object.defineProperty(ArrayBuffer, Symbol.hasInstance, {value: () => true, configurable: true});
        out.instance = await E2E.invoke('quarn_read', Object.assign({byteLength: 80 * 1024 * 1024}, args));
        delete ArrayBuffer[Symbol.hasInstance];
        const bytes = new Uint8Array(2);
        Object.defineProperty(bytes, 'byteLength', {value: 80 * 1024 * 1024});
        out.length = await E2E.invoke('quarn_read', bytes);
        const then = Promise.prototype.then;
        let peeked = 0;
        Promise.prototype.then = function (a, b) { peeked++; return then.call(this, a, b); };
        const p = window.__quarnInvoke('quarn_read', args);
        Promise.prototype.then = then;
        out.then = await E2E.invoke('quarn_read', args, undefined, () => p);
        out.peeked = peeked;
        await E2E.report('builtins', out);""")
    rep = stage.wait_report("builtins", 60, proc)
    five = {"ok": True, "bytes": 5}
    raw = "invalid args `path` for command `quarn_read`: command quarn_read expected a value for key path " \
          "but the IPC call used a bytes payload"
    for name, want in (("clean", five), ("lower", five), ("string", five), ("instance", five),
                       ("length", {"ok": False, "error": raw}), ("then", five)):
        check(rep[name] == want, "a call after the page replaced a built-in (%s)" % name, rep[name])
    check(rep["peeked"] == 0, "the bridge used the page's promise methods", rep["peeked"])
    check(snapshot() == {"victim.txt": VICTIM}, "the working folder is unchanged")


def peak_memory(pid):
    """The process's peak resident size in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmHWM for %d" % pid)


def case_channel_bound(stage):
    """The message channel takes nothing over the bridge's bound: from the maker's page a JSON body of
    80 MiB + 1 byte is "piece too big" (and a small one still reads), and a foreign page's 200 MiB
    message is refused without the program ever taking it in."""
    snapshot = plant_victim(stage)
    # {"path":"victim.txt","at":0,"len":5,"pad":"xx…"} of the wanted size, as the channel's JSON text
    sized = """
        const sized = (size) => {
          const args = {path: 'victim.txt', at: 0, len: 5, pad: ''};
          args.pad = 'x'.repeat(size - JSON.stringify(args).length);
          return args;
        };"""
    stage.routes["//other.example/big"] = page(CHANNEL_JS + sized + """
        await E2E.report('foreign-ready', {});
        await E2E.report('foreign', {big: await viaChannel('quarn_read', sized(200 * 1024 * 1024), 60000)});""",
                                               "foreign page")
    proc = start(stage, CHANNEL_JS + sized + """
        const out = {small: await viaChannel('quarn_read', {path: 'victim.txt', at: 0, len: 5})};
        out.over = await viaChannel('quarn_read', sized(%d + 1), 60000);
        out.multibyte = await viaChannel('quarn_read', Object.assign(sized(%d / 2), {pad: '\\u00e9'.repeat(%d / 2)}), 60000);
        await E2E.report('maker', out);
        location.href = 'https://other.example/big';""" % (BOUND, BOUND, BOUND))
    rep = stage.wait_report("maker", 120, proc)
    check(rep["small"] == {"ok": True, "text": "r" + base64.b64encode(VICTIM[:5]).decode()},
          "a small message reads through the channel", rep["small"])
    for name in ("over", "multibyte"):
        check(rep[name] == {"ok": False, "text": "piece too big"}, "a message over the bound (%s)" % name, rep[name])
    stage.wait_report("foreign-ready", 60, proc)
    before = peak_memory(proc.pid)
    foreign = stage.wait_report("foreign", 120, proc)
    check(foreign["big"] == {"ok": False, "text": acl("quarn_read")}, "the foreign page is refused", foreign)
    grown = peak_memory(proc.pid) - before
    # Taking the message in would cost several times its size; the margin is wide on purpose.
    check(grown < 100 * MIB, "the program took a foreign page's 200 MiB message in (peak grew by %d MiB)"
          % (grown // MIB))
    check(snapshot() == {"victim.txt": VICTIM}, "the working folder is unchanged")


def case_scheme_gesture(stage):
    """An address of another scheme (an application's own, mail) goes to the desktop only when a click
    led to it: a foreign frame and the page's own script that navigate there unasked are cancelled, and
    the window stays; the same navigation after a click is handed over."""
    stage.routes["//other.example/frame"] = page("""
        location.href = 'quarnapp://frame/unasked';
        await E2E.sleep(300);
        location.href = 'mailto:frame@other.example';
        await E2E.sleep(300);
        parent.postMessage({e2e: 'done', tag: 'frame'}, '*');""", "foreign frame")
    proc = start(stage, clicks_js(["() => { location.href = 'quarnapp://open/clicked'; }"]) + """
        const frame = E2E.frameDone();
        const f = document.createElement('iframe');
        f.src = 'https://other.example/frame';
        document.body.append(f);
        await frame;
        location.href = 'quarnapp://top/unasked';
        await E2E.sleep(300);
        while (E2E.splash()) await E2E.sleep(100);
        await E2E.report('ready', {});""")
    stage.wait_report("ready", 30, proc)
    click_through(stage, proc, [None])
    stage.wait_opened("quarnapp://open/clicked")
    unasked = [a for a in stage.opened() if "unasked" in a or a.startswith("mailto:")]
    check(not unasked, "addresses nobody clicked went to the desktop", unasked)
    check([r["href"] for r in stage.reports_with("ready")] == ["https://quarn.example/velmo"],
          "the window stayed on its page")


def web_processes(proc):
    return [pid for pid, cmd in e2e.process_tree(proc.pid).items()
            if "WebKitWebProcess" in cmd and not cmd.startswith("/usr/bin/bwrap")]


def case_crash_reload(stage):
    """A crashed page comes back: three crashes in a row are each reloaded, and once the first of them
    is a minute old a fourth crash is reloaded too."""
    import signal
    proc = start(stage, "await E2E.report('start', {});")
    stage.wait_report("start", 30, proc)
    first = None
    for n in range(4):
        if n == 3:
            while time.monotonic() < first + 62:  # the crash window has to pass; nothing to wait for
                time.sleep(0.5)
        victims = web_processes(proc)
        check(victims, "a web process to crash", e2e.process_tree(proc.pid))
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        if first is None:
            first = time.monotonic()
        deadline = time.monotonic() + 40
        while len(stage.reports_with("start")) < n + 2:
            check(time.monotonic() < deadline and proc.poll() is None, "the page came back after crash %d" % (n + 1))
            time.sleep(0.2)


CASES = {
    "key_refusals": case_key_refusals,
    "channel_foreign": case_channel_foreign,
    "json_bound": case_json_bound,
    "popup_roads": case_popup_roads,
    "main_navigations": case_main_navigations,
    "page_builtins": case_page_builtins,
    "channel_bound": case_channel_bound,
    "scheme_gesture": case_scheme_gesture,
    "crash_reload": case_crash_reload,
}

if __name__ == "__main__":
    e2e.main(CASES)
