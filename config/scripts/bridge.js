(function () {
  'use strict';
  // The key reaches the page only through this closure. fetch and the helpers are taken before any
  // script of the page runs, so a page cannot intercept them.
  var key = '__QUARN_INVOKE_KEY__';
  var doFetch = window.fetch, call = Function.prototype.call.bind(Function.prototype.call);
  var AB = ArrayBuffer, isView = ArrayBuffer.isView, isArray = Array.isArray, U8 = Uint8Array;
  var stringify = JSON.stringify, parse = JSON.parse, enc = encodeURIComponent, P = Promise;
  var own = Object.prototype.hasOwnProperty, doc = document;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;

  function text(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? String(e.message) : String(e);
  }

  // The script message channel carries JSON only: a raw payload arrives as no payload. Answers come
  // back as text: "j" and JSON text, or "r" and the bytes in Base64.
  var fromBase64 = U8.fromBase64, atob = window.atob;
  function bytes(b64) {
    if (fromBase64) return fromBase64.call(U8, b64).buffer;
    var s = atob(b64), out = new U8(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }
  // The channel itself lives in a script world of its own, out of the page's reach; its relay there
  // adds the document's true origin to every message. Requests and answers cross as JSON text in
  // document events.
  var waiting = {}, nextId = 1;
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
    if (r.ok !== true) return w[1](String(r.text));
    var v = String(r.text);
    try {
      w[0](v.charAt(0) === 'r' ? bytes(v.slice(1)) : parse(v.slice(1)));
    } catch (x) {
      w[1](text(x));
    }
  });
  function viaChannel(command, json, headers) {
    return new P(function (resolve, reject) {
      var id = nextId++;
      waiting[id] = [resolve, reject];
      var detail = stringify({id: id, k: key, c: String(command), b: json, h: headers});
      call(dispatch, doc, new Custom('quarn-bridge-request', {detail: detail}));
    });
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

  function send(command, payload, headers, resolve, reject) {
    var raw = payload instanceof AB || isView(payload) || isArray(payload);
    var json = raw ? null : stringify(payload === undefined ? {} : payload);
    if (json === undefined) json = '{}';  // a function, for one, has no JSON form
    var body = raw ? (isArray(payload) ? new U8(payload) : payload) : json;
    var h = {};
    if (headers)
      for (var k in headers)
        if (call(own, headers, k)) h[String(k).toLowerCase()] = String(headers[k]);
    h['content-type'] = raw ? 'application/octet-stream' : 'application/json';
    // The size lets the bridge refuse an oversized body before it reads any of it.
    if (raw) h['x-quarn-length'] = String(body.byteLength);
    else delete h['x-quarn-length'];
    h['x-quarn-key'] = key;
    call(doFetch, window, 'quarn://ipc/' + enc(String(command)), {
      method: 'POST', body: body, headers: h, mode: 'cors', credentials: 'omit', cache: 'no-store'
    }).then(function (r) {
      var kind = r.headers.get('x-quarn-kind');
      if (kind === 'raw') return r.arrayBuffer().then(resolve);
      return r.text().then(function (t) {
        if (kind === 'json') resolve(parse(t));
        else reject(t);
      });
    }, function () {
      var ch = {};
      for (var n in h) if (n !== 'x-quarn-key' && n !== 'x-quarn-length' && n !== 'content-type') ch[n] = h[n];
      return viaChannel(command, raw ? 'null' : json, ch).then(resolve, reject);
    }).catch(function (e) { reject(text(e)); });
  }

  Object.defineProperty(window, '__quarnInvoke', {value: invoke, writable: false, configurable: false, enumerable: false});
})();
