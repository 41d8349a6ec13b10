(function () {
  'use strict';
  // The bridge belongs to the window "main"; a pop-up of its page gets none of it.
  if (window.opener) return;
  // The key reaches the page only through this closure. fetch and the helpers are taken before any
  // script of the page runs, and what the bridge sends is built on objects without a prototype, so
  // a page's traps on Object.prototype or a replaced fetch never see it.
  var key = '__QUARN_INVOKE_KEY__';
  var doFetch = window.fetch, call = Function.prototype.call.bind(Function.prototype.call);
  var AB = ArrayBuffer, isView = ArrayBuffer.isView, isArray = Array.isArray, U8 = Uint8Array;
  var stringify = JSON.stringify, parse = JSON.parse, enc = encodeURIComponent, P = Promise;
  var own = Object.prototype.hasOwnProperty, bare = Object.create, doc = document;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var fromBase64 = U8.fromBase64, atob = window.atob;

  function text(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? String(e.message) : String(e);
  }

  function bytes(b64) {
    if (fromBase64) return call(fromBase64, U8, b64).buffer;
    var s = atob(b64), out = new U8(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }

  // The fallback: the script message channel, which lives in a script world of its own, out of the
  // page's reach. Its relay there adds the key and the document's true origin. Requests and answers
  // cross as JSON text in document events; the channel carries JSON only, so a raw payload arrives
  // as none. Answers are "j" and JSON text, or "r" and the bytes in Base64.
  var waiting = bare(null), nextId = 1;
  call(listen, doc, 'quarn-bridge-reply', function (e) {
    var r;
    try {
      r = parse(String(e.detail));
    } catch (x) {
      return;
    }
    var w = waiting[r.id];
    if (!w) return;
    delete waiting[r.id];
    if (r.ok !== true) return w.reject(String(r.text));
    var v = String(r.text);
    try {
      w.resolve(v.charAt(0) === 'r' ? bytes(v.slice(1)) : parse(v.slice(1)));
    } catch (x) {
      w.reject(text(x));
    }
  });

  function viaChannel(command, json, headers) {
    return new P(function (resolve, reject) {
      var id = nextId++, w = bare(null), m = bare(null), init = bare(null);
      w.resolve = resolve;
      w.reject = reject;
      waiting[id] = w;
      m.id = id;
      m.c = String(command);
      m.b = json;
      m.h = headers;
      init.detail = stringify(m);
      call(dispatch, doc, new Custom('quarn-bridge-request', init));
    });
  }

  function send(command, payload, headers, resolve, reject) {
    var raw = payload instanceof AB || isView(payload) || isArray(payload);
    var json = raw ? null : stringify(payload === undefined ? {} : payload);
    if (json === undefined) json = '{}';  // a function, for one, has no JSON form
    var body = raw ? (isArray(payload) ? new U8(payload) : payload) : json;
    var h = bare(null), extra = bare(null);
    if (headers)
      for (var k in headers)
        if (call(own, headers, k)) extra[String(k).toLowerCase()] = String(headers[k]);
    for (var n in extra)
      if (n !== 'x-quarn-key' && n !== 'x-quarn-length' && n !== 'content-type') h[n] = extra[n];
    var channelHeaders = bare(null);
    for (var c in h) channelHeaders[c] = h[c];
    h['content-type'] = raw ? 'application/octet-stream' : 'application/json';
    // The size lets the bridge refuse an oversized body before it reads any of it.
    if (raw) h['x-quarn-length'] = String(body.byteLength);
    h['x-quarn-key'] = key;
    var init = bare(null);
    init.method = 'POST';
    init.body = body;
    init.headers = h;
    init.mode = 'cors';
    init.credentials = 'omit';
    init.cache = 'no-store';
    call(doFetch, window, 'quarn://ipc/' + enc(String(command)), init).then(function (r) {
      var kind = r.headers.get('x-quarn-kind');
      if (kind === 'raw') return r.arrayBuffer().then(resolve);
      return r.text().then(function (t) {
        if (kind === 'json') resolve(parse(t));
        else reject(t);
      });
    }, function () {
      return viaChannel(command, raw ? 'null' : json, channelHeaders).then(resolve, reject);
    }).catch(function (e) { reject(text(e)); });
  }

  function invoke(command, payload, headers) {
    return new P(function (resolve, reject) {
      try {
        send(command, payload, headers, resolve, reject);
      } catch (e) {
        reject(text(e));  // a payload that cannot be written as JSON, for one
      }
    });
  }

  Object.defineProperty(window, '__quarnInvoke', {value: invoke, writable: false, configurable: false, enumerable: false});
})();
