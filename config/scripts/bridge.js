(function () {
  'use strict';
  // The web-process extension's entry, when it is there: taken first and removed from the page's reach
  // in every window (in a pop-up too, where the program would refuse it anyway).
  var native = window.__quarnNative;
  if (native !== undefined) delete window.__quarnNative;
  // The bridge belongs to the window "main"; a pop-up of its page (a window whose opener is another
  // window) gets none of it. window.open(…, '_self') makes the window its own opener.
  if (window.opener && window.opener !== window) return;
  // The program injects this at the start of every main-frame document, before any script of the
  // page runs. The key reaches the page only through this closure. Every built-in the bridge uses is
  // taken here, before the page can replace it, and called through these copies; what the bridge sends
  // is built on objects without a prototype, so a page's traps on Object.prototype or its own versions
  // of fetch, String, lower-casing or promises never see or change a request.
  var key = '__QUARN_INVOKE_KEY__';
  var maxBytes = __QUARN_MAX_MESSAGE__, tooBig = __QUARN_TOO_BIG__;  // the bridge's bound on a request
  var maxJson = __QUARN_MAX_JSON__;  // and on a JSON payload, which carries arguments only
  var maxRequest = __QUARN_MAX_REQUEST__;  // and on its command and headers, written as one request text
  var FP = Function.prototype, call = FP.call.bind(FP.call);
  var win = window, doc = document, doFetch = win.fetch, Str = String, P = Promise, AB = ArrayBuffer, U8 = Uint8Array;
  var getOwn = Object.getOwnPropertyDescriptor, getProto = Object.getPrototypeOf, keysOf = Object.keys;
  var bare = Object.create, define = Object.defineProperty, own = Object.prototype.hasOwnProperty;
  var isView = AB.isView, isArray = Array.isArray;
  var stringify = JSON.stringify, parse = JSON.parse, enc = encodeURIComponent;
  var lower = Str.prototype.toLowerCase, charAt = Str.prototype.charAt, slice = Str.prototype.slice;
  var then = P.prototype.then;
  var bufferLength = getOwn(AB.prototype, 'byteLength').get;
  var viewLength = getOwn(getProto(U8.prototype), 'byteLength').get;
  var dataViewLength = getOwn(DataView.prototype, 'byteLength').get;
  var headersOf = getOwn(Response.prototype, 'headers').get, headersGet = Headers.prototype.get;
  var readBytes = Response.prototype.arrayBuffer, readText = Response.prototype.text;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent, detailOf = getOwn(CustomEvent.prototype, 'detail').get;
  var fromBase64 = U8.fromBase64, atob = win.atob, charCodeAt = Str.prototype.charCodeAt;

  function text(e) {
    if (typeof e === 'string') return e;
    try {
      return e && e.message ? Str(e.message) : Str(e);
    } catch (x) {
      return 'error';
    }
  }

  // The byte length of a buffer or view as the engine knows it, or -1 when the payload is neither:
  // the page cannot fake either with its own objects or properties.
  function rawLength(payload) {
    if (payload === null || typeof payload !== 'object') return -1;
    try {
      return call(bufferLength, payload);
    } catch (x) {}
    if (!call(isView, AB, payload)) return -1;
    try {
      return call(viewLength, payload);
    } catch (x) {
      return call(dataViewLength, payload);
    }
  }

  // The size of a text in UTF-8, or -1 once it is over `limit`: counted only as far as needed, so a
  // page's huge text costs nothing to refuse.
  function utf8Size(t, limit) {
    if (t.length > limit) return -1;
    var n = 0;
    for (var i = 0; i < t.length; i++) {
      var c = call(charCodeAt, t, i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xD800 && c < 0xDC00) { n += 4; i++; }
      else n += 3;
      if (n > limit) return -1;
    }
    return n;
  }

  function bytes(b64) {
    if (fromBase64) return call(fromBase64, U8, b64).buffer;
    var s = call(atob, win, b64), out = new U8(s.length);
    for (var i = 0; i < s.length; i++) out[i] = call(charCodeAt, s, i);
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
      r = parse(Str(call(detailOf, e)));
    } catch (x) {
      return;
    }
    if (!r || typeof r !== 'object' || !call(own, waiting, r.id)) return;
    var w = waiting[r.id];
    delete waiting[r.id];
    if (r.ok !== true) return w.reject(Str(r.text));
    var v = Str(r.text);
    try {
      w.resolve(call(charAt, v, 0) === 'r' ? bytes(call(slice, v, 1)) : parse(call(slice, v, 1)));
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
      m.c = Str(command);
      m.b = json;
      m.h = headers;
      init.detail = stringify(m);
      call(dispatch, doc, new Custom('quarn-bridge-request', init));
    });
  }

  // The fast road: the extension hands the command, the request text and the body (bytes, or JSON
  // text) to the program in a memory file, and answers with a kind and a value: 0 JSON text, 1 an ArrayBuffer with
  // the answer's bytes, 2 the error text, -1 when no answer came back from the program (the request
  // then goes by the custom scheme). False when it cannot carry this body.
  function viaNative(command, request, body, resolve, reject, otherwise) {
    return call(native, win, Str(command), request, body, function (kind, value) {
      if (kind === 1) resolve(value);
      else if (kind === 2) reject(Str(value));
      else if (kind !== 0) otherwise();
      else {
        try {
          resolve(parse(value));
        } catch (x) {
          reject(text(x));
        }
      }
    }) === true;
  }

  function send(command, payload, headers, resolve, reject) {
    var length = rawLength(payload), raw = length >= 0 || isArray(payload);
    var json = raw ? null : stringify(payload === undefined ? {} : payload);
    if (json === undefined) json = '{}';  // a function, for one, has no JSON form
    var body = raw ? (length >= 0 ? payload : new U8(payload)) : json;
    if (raw && length < 0) length = call(viewLength, body);
    // Nothing goes out for a request over the bridge's bounds, by either road: neither its body, nor its
    // command and headers, which must fit one short request text.
    if (raw ? length > maxBytes : json.length * 3 > maxJson && utf8Size(json, maxJson) < 0) return reject(tooBig);
    var room = utf8Size(Str(command), maxRequest);
    if (room < 0) return reject(tooBig);
    room = maxRequest - room;
    var h = bare(null), channelHeaders = bare(null);
    if (headers !== null && typeof headers === 'object') {
      var names = keysOf(headers);
      for (var i = 0; i < names.length; i++) {
        var k = Str(names[i]), n = call(lower, k);
        if (n === 'x-quarn-key' || n === 'x-quarn-length' || n === 'content-type') continue;
        var v = Str(headers[k]), nameSize = utf8Size(n, room);
        var valueSize = nameSize < 0 ? -1 : utf8Size(v, room - nameSize);
        if (valueSize < 0) return reject(tooBig);
        room -= nameSize + valueSize;
        h[n] = channelHeaders[n] = v;
      }
    }
    h['content-type'] = raw ? 'application/octet-stream' : 'application/json';
    var m = bare(null);
    m.k = key;
    m.c = Str(command);
    m.h = h;
    m.r = raw;
    var request = stringify(m);
    if (utf8Size(request, maxRequest) < 0) return reject(tooBig);
    function viaScheme() {
      sendViaScheme(command, raw, body, length, json, h, channelHeaders, resolve, reject);
    }
    if (native !== undefined && viaNative(command, request, raw ? body : json, resolve, reject, viaScheme)) return;
    viaScheme();
  }

  function sendViaScheme(command, raw, body, length, json, h, channelHeaders, resolve, reject) {
    // The size lets the bridge refuse an oversized body before it reads any of it.
    if (raw) h['x-quarn-length'] = Str(length);
    h['x-quarn-key'] = key;
    var init = bare(null);
    init.method = 'POST';
    init.body = body;
    init.headers = h;
    init.mode = 'cors';
    init.credentials = 'omit';
    init.cache = 'no-store';
    var sent = call(doFetch, win, 'quarn://ipc/' + enc(Str(command)), init);
    var answered = call(then, sent, function (r) {
      var kind = call(headersGet, call(headersOf, r), 'x-quarn-kind');
      if (kind === 'raw') return call(then, call(readBytes, r), resolve);
      return call(then, call(readText, r), function (t) {
        if (kind === 'json') resolve(parse(t));
        else reject(t);
      });
    }, function () {
      return call(then, viaChannel(command, raw ? 'null' : json, channelHeaders), resolve, reject);
    });
    call(then, answered, null, function (e) { reject(text(e)); });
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

  define(win, '__quarnInvoke', {value: invoke, writable: false, configurable: false, enumerable: false});
})();
