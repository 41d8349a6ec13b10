(function () {
  'use strict';
  // Runs in the bridge's own script world: the page cannot reach the message handler from its world,
  // so whatever arrives there carries the origin of the document that really sent it.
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
    handler.postMessage({o: location.origin, k: String(m.k), c: String(m.c), b: String(m.b),
                         h: JSON.stringify(m.h && typeof m.h === 'object' ? m.h : {})}).then(function (v) {
      answer(id, true, String(v));
    }, function (err) {
      answer(id, false, err && err.message ? String(err.message) : String(err));
    });
  });
})();
