(function () {
  'use strict';
  // Runs in the bridge's own script world, in the main frame of the window "main" only: the page
  // cannot reach the message handler from its world, so whatever arrives there carries the key and
  // the origin of the document that really sent it.
  if (window.opener) return;
  var key = '__QUARN_INVOKE_KEY__';
  var handler = window.webkit.messageHandlers.quarn;
  function answer(id, ok, text) {
    var detail = JSON.stringify({id: id, ok: ok, text: text});
    document.dispatchEvent(new CustomEvent('quarn-bridge-reply', {detail: detail}));
  }
  document.addEventListener('quarn-bridge-request', function (e) {
    var m;
    try {
      m = JSON.parse(String(e.detail));
    } catch (x) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    var id = m.id;
    handler.postMessage({o: location.origin, k: key, c: String(m.c), b: String(m.b),
                         h: JSON.stringify(m.h && typeof m.h === 'object' ? m.h : {})}).then(function (v) {
      answer(id, true, String(v));
    }, function (err) {
      answer(id, false, err && err.message ? String(err.message) : String(err));
    });
  });
})();
