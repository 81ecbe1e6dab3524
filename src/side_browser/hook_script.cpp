// The page side of the side browser's downloads, as one self-invoking script.
#include "side_browser/hook_script.hpp"

#include "core/json.hpp"

namespace morvet {

namespace {

// The scheme's addresses, in the order every signal is sent to them. The second form is the one some
// platforms give custom schemes; Linux webviews serve only the first, so it is not requested there.
#if defined(__linux__)
constexpr const char* kSbdlAddresses = R"(["sbdl://localhost"])";
#else
constexpr const char* kSbdlAddresses = R"(["sbdl://localhost","http://sbdl.localhost"])";
#endif

constexpr const char* kHookBody = R"JS(
  try {
    if (window.__zivoSbdlInstalled === true) { window.__zivoSbdlLabel = LABEL; return; }
    window.__zivoSbdlData = {};
    window.__zivoSbdlBlobMap = new Map();
    window.__zivoSbdlSeq = 1;
    window.__zivoSbdlRecent = Object.create(null);
  } catch (e) { return; }

  function now() { return Date.now(); }
  function enc(v) { return encodeURIComponent(String(v)); }
  function dedupe(key) {
    var recent = window.__zivoSbdlRecent, t = recent[key], n = now();
    if (typeof t === 'number' && n - t < 2500) return true;
    recent[key] = n;
    return false;
  }
  function cleanName(name) {
    var s = (name == null ? '' : String(name)).replace(/\|/g, '_');
    return s ? s : 'download.bin';
  }
  // Markers that follow each other within 150 ms share one restore, to the page's own title: restoring
  // each one's predecessor would put an old marker back and signal its download again.
  var titleBase = null, titleTimer = null;
  function mark(title) {
    try {
      if (titleTimer === null) titleBase = document.title; else clearTimeout(titleTimer);
      document.title = title;
      titleTimer = setTimeout(function () {
        titleTimer = null;
        try { document.title = titleBase; } catch (e) {}
      }, 150);
    } catch (e) {}
  }
  function send(route, query) {
    for (var i = 0; i < ADDRS.length; i++) {
      try {
        var img = new Image();
        img.src = ADDRS[i] + route + '?' + query + '&_t=' + now() + '&i=' + i;
      } catch (e) {}
    }
  }
  function signalUrlDownload(name, url) {
    var n = cleanName(name);
    if (dedupe('url:' + url)) return;
    mark('__ZIVO_DL_URL__|' + n + '|' + url);
    send('/url', 'label=' + enc(LABEL) + '&name=' + enc(n) + '&u=' + enc(url));
  }
  function signalBlobReady(id, b64Len, name) {
    var n = cleanName(name);
    mark('__ZIVO_SBDL__|' + id + '|' + b64Len + '|' + n);
    send('/ready', 'label=' + enc(LABEL) + '&id=' + enc(id) + '&len=' + enc(b64Len) + '&name=' + enc(n));
  }
  function deliverBlob(blob, filename) {
    if (!blob) return;
    var name = filename || 'download.bin';
    var size = typeof blob.size === 'number' ? blob.size : 0;
    if (dedupe('blob:' + name + ':' + size)) return;
    var id = String(window.__zivoSbdlSeq++);
    var last = { id: id, name: name, size: size, at: now(), phase: 'reading' };
    window.__zivoSbdlLast = last;
    try {
      var reader = new FileReader();
      reader.onload = function () {
        try {
          var res = reader.result;
          if (typeof res !== 'string') { last.phase = 'fail'; return; }
          var comma = res.indexOf(',');
          var b64 = comma >= 0 ? res.slice(comma + 1) : res;
          window.__zivoSbdlData[id] = b64;
          last.phase = 'signaled';
          last.b64Len = b64.length;
          signalBlobReady(id, b64.length, name);
        } catch (e) { console.warn('[zivo-sbdl] reader', e); }
      };
      reader.onerror = function () { last.phase = 'fail'; };
      reader.readAsDataURL(blob);
    } catch (e) { console.warn('[zivo-sbdl] deliver', e); }
  }
  function guessName(name, blob, href) {
    var given = name == null ? '' : String(name).trim();
    if (given) return given;
    if (blob && blob.type) {
      var t = String(blob.type).toLowerCase();
      if (t.indexOf('mp4') >= 0) return 'download.mp4';
      if (t.indexOf('webm') >= 0) return 'download.webm';
      if (t.indexOf('png') >= 0) return 'download.png';
      if (t.indexOf('jpeg') >= 0 || t.indexOf('jpg') >= 0) return 'download.jpg';
      if (t.indexOf('pdf') >= 0) return 'download.pdf';
      if (t.indexOf('zip') >= 0) return 'download.zip';
    }
    if (href) {
      var h = String(href);
      var q = h.indexOf('?'); if (q >= 0) h = h.slice(0, q);
      var f = h.indexOf('#'); if (f >= 0) h = h.slice(0, f);
      var seg = h.slice(h.lastIndexOf('/') + 1);
      if (seg.slice(1).indexOf('.') >= 0) { try { return decodeURIComponent(seg); } catch (e) {} }
    }
    return 'download.bin';
  }
  function dataUrlToBlob(href) {
    var comma = href.indexOf(',');
    if (comma < 0) return null;
    var header = href.slice(0, comma), data = href.slice(comma + 1);
    var m = /^data:([^;,]*)/i.exec(header);
    var mime = m && m[1] ? m[1] : 'application/octet-stream';
    if (/;base64/i.test(header)) {
      var bin = atob(data), bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new Blob([bytes], { type: mime });
    }
    var text;
    try { text = decodeURIComponent(data); } catch (e) { text = data; }
    return new Blob([text], { type: mime });
  }
  // Redirects stay unfollowed in the page: the target (often a signed storage URL on another origin)
  // goes to the back-end, which fetches it with the page's cookies.
  function fetchThenDeliver(href, name) {
    if (dedupe('fetch:' + href + ':' + name)) return;
    var last = { name: name, href: href, at: now(), phase: 'fetch' };
    window.__zivoSbdlLast = last;
    var handed = false;
    function handOver(u) { if (handed) return; handed = true; signalUrlDownload(name, u || href); }
    try {
      fetch(href, { credentials: 'include', mode: 'cors', redirect: 'manual', cache: 'no-store' }).then(function (resp) {
        if (resp.status >= 300 && resp.status <= 399) {
          var loc = resp.headers.get('Location') || resp.headers.get('location');
          if (loc) {
            var abs;
            try { abs = new URL(loc, href).href; } catch (e) { abs = loc; }
            last.phase = 'redirect';
            last.location = abs;
            handOver(abs);
            return;
          }
        }
        if (resp.type === 'opaqueredirect' || resp.status === 0) { handOver(href); return; }
        if (resp.ok) {
          return resp.blob().then(function (b) { handed = true; deliverBlob(b, name); });
        }
        handOver(href);
      }).catch(function (e) { console.warn('[zivo-sbdl] page fetch', e); handOver(href); });
    } catch (e) { handOver(href); }
  }
  function handleHref(href, filename) {
    if (typeof href !== 'string' || !href) return false;
    var name = guessName(filename, null, href);
    if (href.indexOf('blob:') === 0) {
      var known = window.__zivoSbdlBlobMap.get(href);
      if (known) { deliverBlob(known, guessName(filename, known, href)); return true; }
      try {
        fetch(href).then(function (r) { return r.blob(); })
          .then(function (b) { deliverBlob(b, guessName(filename, b, href)); })
          .catch(function (e) { console.warn('[zivo-sbdl] blob fetch', e); });
        return true;
      } catch (e) { return false; }
    }
    if (href.indexOf('data:') === 0) {
      try {
        var blob = dataUrlToBlob(href);
        if (!blob) return false;
        deliverBlob(blob, name);
        return true;
      } catch (e) { return false; }
    }
    if (href.indexOf('https://') === 0 || href.indexOf('http://') === 0) { fetchThenDeliver(href, name); return true; }
    return false;
  }
  function tryAnchor(a) {
    if (!a || !a.tagName || String(a.tagName).toUpperCase() !== 'A') return false;
    if (a.getAttribute && a.getAttribute('data-zivo-sbdl') === '1') return true;
    var href = a.href || (a.getAttribute && a.getAttribute('href')) || '';
    href = typeof href === 'string' ? href : String(href);
    var hasAttr = !!(a.hasAttribute && a.hasAttribute('download'));
    var name = (a.getAttribute && a.getAttribute('download')) || a.download || '';
    var prop = a.download ? String(a.download) : '';
    if (!(hasAttr || prop || href.indexOf('blob:') === 0 || href.indexOf('data:') === 0)) return false;
    var took = handleHref(href, name);
    if (took) { try { a.setAttribute('data-zivo-sbdl', '1'); } catch (e) {} }
    return took;
  }
  function dispositionName(cd) {
    var star = /filename\*\s*=\s*"?(?:[^']*'[^']*')?([^";]+)"?/i.exec(cd);
    if (star) { try { return decodeURIComponent(star[1]); } catch (e) {} }
    var plain = /filename\s*=\s*"?([^";]+)"?/i.exec(cd);
    return plain ? plain[1] : '';
  }
  // An iframe is a download only when its server answers with an attachment. Only a same-origin answer
  // can be read in the page; any other address loads as it would without the hook.
  function tryIframeSrc(src, restore) {
    if (typeof src !== 'string' || !src || src === 'about:blank' || src.indexOf('javascript:') === 0) return false;
    var url;
    try { url = new URL(src, location.href); } catch (e) { return false; }
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.origin !== location.origin) return false;
    try {
      fetch(url.href, { credentials: 'include', redirect: 'manual', cache: 'no-store' }).then(function (resp) {
        var cd = resp.ok ? (resp.headers.get('Content-Disposition') || '') : '';
        if (/^\s*attachment/i.test(cd)) {
          return resp.blob().then(function (b) { deliverBlob(b, guessName(dispositionName(cd), b, url.href)); });
        }
        try { if (resp.body && resp.body.cancel) resp.body.cancel(); } catch (e) {}
        restore();
      }).catch(function (e) { console.warn('[zivo-sbdl] iframe probe', e); restore(); });
      return true;
    } catch (e) { return false; }
  }

  try {
    var prevCreate = URL.createObjectURL;
    URL.createObjectURL = function (obj) {
      var u = prevCreate.apply(URL, arguments);
      try { if (obj instanceof Blob) window.__zivoSbdlBlobMap.set(u, obj); } catch (e) {}
      return u;
    };
  } catch (e) {}
  try {
    var prevRevoke = URL.revokeObjectURL;
    URL.revokeObjectURL = function (u) {
      var r = prevRevoke.apply(URL, arguments);
      try { setTimeout(function () { window.__zivoSbdlBlobMap.delete(u); }, 3000); } catch (e) {}
      return r;
    };
  } catch (e) {}
  try {
    document.addEventListener('click', function (ev) {
      try {
        var t = ev.target;
        if (t && t.nodeType !== 1) t = t.parentElement;
        var a = t && t.closest ? t.closest('a') : null;
        if (a && tryAnchor(a)) { ev.preventDefault(); ev.stopPropagation(); ev.stopImmediatePropagation(); }
      } catch (e) {}
    }, true);
  } catch (e) {}
  try {
    var prevClick = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      if (tryAnchor(this)) return;
      return prevClick.apply(this, arguments);
    };
  } catch (e) {}
  function holdIframe(node) {
    try {
      if (!node || !node.tagName || String(node.tagName).toUpperCase() !== 'IFRAME') return;
      var src = node.getAttribute('src') || '';
      if (!src) return;
      if (tryIframeSrc(src, function () { try { node.setAttribute('src', src); } catch (e) {} })) node.removeAttribute('src');
    } catch (e) {}
  }
  try {
    var prevAppend = Node.prototype.appendChild;
    Node.prototype.appendChild = function (child) {
      holdIframe(child);
      return prevAppend.apply(this, arguments);
    };
  } catch (e) {}
  try {
    var prevInsert = Node.prototype.insertBefore;
    Node.prototype.insertBefore = function (child) {
      holdIframe(child);
      return prevInsert.apply(this, arguments);
    };
  } catch (e) {}
  try {
    var desc = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, 'src') ||
               Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'src');
    if (desc && desc.set) {
      Object.defineProperty(HTMLIFrameElement.prototype, 'src', {
        configurable: true,
        enumerable: true,
        get: desc.get,
        set: function (v) {
          var frame = this;
          var value = String(v);
          if (tryIframeSrc(value, function () { desc.set.call(frame, value); })) return;
          desc.set.call(this, v);
        }
      });
    }
  } catch (e) {}

  window.__zivoSbdlInstalled = true;
  window.__zivoSbdlLabel = LABEL;
  try { console.info('[zivo-sbdl] ready v3', LABEL); } catch (e) {}
})JS";

}  // namespace

std::string download_hook_script(std::string_view label) {
  return "(function(){\n  var LABEL = " + Json(std::string(label)).dump() + ";\n  var ADDRS = " + kSbdlAddresses + ";\n" +
         kHookBody + ")();\n";
}

}  // namespace morvet
