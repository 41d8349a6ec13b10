(function () {
  'use strict';
  // Runs in the bridge's own script world, in the main frame of the window "main" and of the pop-ups
  // its page opens (the engine gives them the same scripts): the page cannot reach the message
  // handler from its world, so whatever arrives there carries the key and the origin of the document
  // that really sent it, and only the main view's document has the token that the program checks. The origin is the document's security origin
  // ("null" for a sandboxed document, whatever its address says), not its location.
  var key = '__QUARN_INVOKE_KEY__';
  var origins = __QUARN_ORIGINS__;          // the origins that may call from this window
  var refusal = __QUARN_REFUSAL__;          // the refusal text, "{}" standing for the command
  var tooBig = __QUARN_TOO_BIG__;
  var maxJson = __QUARN_MAX_JSON__;         // the bridge's bound on a JSON body
  var maxRequest = __QUARN_MAX_REQUEST__;   // and on the headers, as on its other roads
  var handler = window.webkit.messageHandlers.quarn;
  var origin = String(self.origin);

  function answer(id, ok, text) {
    var detail = JSON.stringify({id: id, ok: ok, text: text});
    document.dispatchEvent(new CustomEvent('quarn-bridge-reply', {detail: detail}));
  }

  // Whether a text takes at most `limit` bytes in UTF-8, counted only as far as needed to know.
  function fits(text, limit) {
    if (limit < 0 || text.length > limit) return false;
    if (text.length * 3 <= limit) return true;
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xD800 && c < 0xDC00) { n += 4; i++; }
      else n += 3;
      if (n > limit) return false;
    }
    return true;
  }

  document.addEventListener('quarn-bridge-request', function (e) {
    var m;
    try {
      m = JSON.parse(String(e.detail));
    } catch (x) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    var id = m.id, command = String(m.c);
    // Nothing is posted for a page that may not call, nor for a message the program would refuse.
    if (origins.indexOf(origin) < 0) return answer(id, false, refusal.split('{}').join(command));
    var body = String(m.b), headers = JSON.stringify(m.h && typeof m.h === 'object' ? m.h : {});
    if (!fits(body, maxJson) || !fits(headers, maxRequest)) return answer(id, false, tooBig);
    whenArmed(function (token) {
      handler.postMessage({o: origin, k: key, t: token, c: command, b: body, h: headers}).then(function (v) {
        answer(id, true, String(v));
      }, function (err) {
        answer(id, false, err && err.message ? String(err.message) : String(err));
      });
    });
  });

  // The program hands the window "main" its token in this world once the document is committed; a
  // request made before that waits for it a little. Without one the program refuses the request.
  function whenArmed(post, waited) {
    var token = window.__quarnViewToken;
    if (typeof token === 'string' || (waited || 0) >= 5000) return post(typeof token === 'string' ? token : '');
    setTimeout(function () { whenArmed(post, (waited || 0) + 20); }, 20);
  }
})();
