// Helpers for the end-to-end test pages: look at what the program put into the page, call commands
// through the bridge, and report everything back to the test server.
"use strict";
window.E2E = (() => {
  const startedAt = performance.now();
  const params = new URLSearchParams(location.search);
  const reportUrl = /^https?:$/.test(location.protocol) ? "/report" : "https://quarn.example/report";

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function report(tag, data) {
    const body = JSON.stringify(Object.assign({ tag, href: location.href, t: Math.round(performance.now()) }, data));
    try {
      await fetch(reportUrl, { method: "POST", body, headers: { "content-type": "text/plain" }, keepalive: true });
    } catch (e) {
      // nothing to do: the test notices the missing report
    }
  }

  function splash() {
    const el = document.getElementById("quarn-splash");
    if (!el) return null;
    const cs = getComputedStyle(el);
    return {
      parentIsRoot: el.parentNode === document.documentElement,
      inBody: !!document.body && document.body.contains(el),
      ariaHidden: el.getAttribute("aria-hidden"),
      position: cs.position,
      zIndex: cs.zIndex,
      background: cs.backgroundColor,
      color: cs.color,
      opacity: cs.opacity,
      svg: !!el.querySelector("svg"),
      text: el.innerText.trim(),
      edges: [cs.top, cs.right, cs.bottom, cs.left].join(" "),
      layout: [cs.display, cs.flexDirection, cs.justifyContent, cs.alignItems, cs.rowGap].join(" "),
      font: [cs.fontWeight, cs.fontSize, cs.lineHeight, cs.letterSpacing, cs.fontFamily].join(" / "),
      transition: cs.transition,
      logo: (() => {
        const svg = el.querySelector("svg");
        if (!svg) return null;
        const r = svg.getBoundingClientRect();
        return Math.round(r.width) + "x" + Math.round(r.height);
      })(),
      svgFirst: !!el.firstElementChild && el.firstElementChild.tagName.toLowerCase() === "svg",
      textOpacity: el.lastElementChild ? getComputedStyle(el.lastElementChild).opacity : null,
    };
  }

  // The play states of the opening screen's running animations (an empty list when it has none).
  function splashAnimations() {
    const el = document.getElementById("quarn-splash");
    return el ? el.getAnimations({ subtree: true }).map((a) => a.playState) : null;
  }

  function facts() {
    return {
      origin: location.origin,
      marker: window.__QUARN_VELMO__ === undefined ? null : window.__QUARN_VELMO__,
      markerType: typeof window.__QUARN_VELMO__,
      invoke: typeof window.__quarnInvoke,
      splash: splash(),
      top: window.top === window,
      opener: !!window.opener,
    };
  }

  // Calls a command and answers {ok, value | bytes | error}; never rejects.
  async function invoke(cmd, payload, headers, fn) {
    const f = fn || window.__quarnInvoke;
    if (typeof f !== "function") return { ok: false, error: "absent" };
    let timer;
    const timeout = new Promise((r) => { timer = setTimeout(() => r({ ok: false, error: "timeout" }), 30000); });
    const call = (async () => {
      try {
        const v = await f(cmd, payload, headers);
        if (v instanceof ArrayBuffer) return { ok: true, bytes: v.byteLength };
        return { ok: true, value: v === undefined ? "undefined" : v };
      } catch (e) {
        return { ok: false, error: typeof e === "string" ? e : "not a string: " + String(e) };
      }
    })();
    const r = await Promise.race([call, timeout]);
    clearTimeout(timer);
    return r;
  }

  // What a page without the invoke key can try: the bridge's own transport without a key or with a
  // made-up one, and the message channel with a made-up key. Each answers what came back: the answer's
  // kind and text, or the error.
  async function forge(cmd) {
    const out = {};
    const post = async (headers) => {
      try {
        const r = await fetch("quarn://ipc/" + cmd, { method: "POST", body: "{}", headers, mode: "cors" });
        return { status: r.status, kind: r.headers.get("x-quarn-kind"), value: await r.text() };
      } catch (e) {
        return { ok: false, error: String(e) };
      }
    };
    out.noKey = await post({ "content-type": "application/json" });
    out.badKey = await post({ "content-type": "application/json", "x-quarn-key": "0123456789abcdef" });
    const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarn;
    if (ch) {
      try {
        out.channel = { kind: "answer", value: await ch.postMessage({ k: "0123456789abcdef", c: cmd, b: "{}", h: {} }) };
      } catch (e) {
        out.channel = { error: String(e && e.message || e) };
      }
    }
    return out;
  }

  async function calls(names) {
    const out = {};
    for (const n of names) out[n] = await invoke(n);
    return out;
  }

  // The page named by its query: ?tag=..&call=a,b&next=<address>
  async function probe() {
    const tag = params.get("tag") || "probe";
    const names = (params.get("call") || "").split(",").filter((s) => s);
    const extra = params.get("forge") ? { forged: await forge(params.get("forge")) } : {};
    await report(tag, Object.assign(facts(), { calls: await calls(names) }, extra));
    if (window.top !== window) parent.postMessage({ e2e: "done", tag }, "*");
    const next = params.get("next");
    if (next) location.href = next;
  }

  // Watches the opening screen until it is gone: when it started fading and when it left the page.
  async function splashTimeline(limitMs) {
    let fadeAt = null, goneAt = null;
    const end = performance.now() + limitMs;
    while (performance.now() < end) {
      const el = document.getElementById("quarn-splash");
      if (!el) { goneAt = Math.round(performance.now()); break; }
      if (fadeAt === null && (el.style.opacity === "0" || parseFloat(getComputedStyle(el).opacity) < 1))
        fadeAt = Math.round(performance.now());
      await sleep(50);
    }
    return { fadeAt, goneAt };
  }

  // Runs one action per real click on the page (the harness clicks through XTest, which makes a user
  // gesture that pop-ups need) and reports each click's number.
  function onClicks(actions) {
    let i = 0;
    document.addEventListener("click", () => {
      const n = i++;
      if (n < actions.length) actions[n]();
    }, true);
  }

  // Resolves with the tag of the next frame that finished its probe.
  function frameDone() {
    return new Promise((resolve) => {
      const h = (ev) => {
        if (ev.data && ev.data.e2e === "done") { removeEventListener("message", h); resolve(ev.data.tag); }
      };
      addEventListener("message", h);
    });
  }

  function main(fn) {
    const run = async () => {
      try {
        await fn();
      } catch (e) {
        await report("page-error", { error: String(e && e.stack || e) });
      }
    };
    run();
  }

  return { sleep, report, facts, splash, splashAnimations, invoke, forge, calls, probe, splashTimeline, onClicks, frameDone, main, params, startedAt };
})();
