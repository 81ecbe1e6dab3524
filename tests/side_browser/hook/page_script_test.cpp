// The download hook script in a real headless Chromium, on a page served from 127.0.0.1: what it
// signals (title markers, scheme image requests) and what it leaves alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/json.hpp"
#include "support/fake_upstream.hpp"
#include "side_browser/hook_script.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

constexpr const char* kHookLabel = "resource-browser-hook";

// Records title changes and image addresses (without loading them) before the hook is installed.
constexpr const char* kRecorder = R"JS(
window.__rec = { titles: [], images: [] };
(function () {
  var t = Object.getOwnPropertyDescriptor(Document.prototype, 'title');
  Object.defineProperty(document, 'title', { configurable: true,
    get: function () { return t.get.call(document); },
    set: function (v) { __rec.titles.push(String(v)); t.set.call(document, v); } });
  var s = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', { configurable: true, get: s.get,
    set: function (v) { __rec.images.push(String(v)); } });
})();
)JS";

// The scenarios, run on Chromium's virtual clock; the results land in <pre id="out">.
constexpr const char* kScenarios = R"JS(
var R = { installedOnce: window.__w1 === URL.createObjectURL, label: window.__zivoSbdlLabel };
function anchor(href, name) {
  var a = document.createElement('a');
  a.href = href;
  if (name !== null) a.setAttribute('download', name);
  a.textContent = 'x';
  document.body.appendChild(a);
  return a;
}
function click(a) {
  var ev = new MouseEvent('click', { bubbles: true, cancelable: true });
  a.dispatchEvent(ev);
  return ev.defaultPrevented;
}
var rendered = anchor(URL.createObjectURL(new Blob(['never'])), 'rendered.txt');
R.renderedMarked = rendered.getAttribute('data-zivo-sbdl');
R.prevented = click(anchor(URL.createObjectURL(new Blob(['hello blob'], { type: 'text/plain' })), 'a|b.txt'));
var a2 = document.createElement('a');
var u2 = URL.createObjectURL(new Blob(['second']));
a2.href = u2; a2.download = 'c.txt';
document.body.appendChild(a2); a2.click(); URL.revokeObjectURL(u2);
R.plainLink = click(anchor('#frag', null));
setTimeout(function () { click(anchor('/redir', 'r.bin')); }, 100);
var same = new Blob(['same bytes']);
setTimeout(function () { click(anchor(URL.createObjectURL(same), 'same.txt')); }, 200);
setTimeout(function () { click(anchor(URL.createObjectURL(same), 'same.txt')); }, 300);
setTimeout(function () { click(anchor(URL.createObjectURL(same), 'same.txt')); }, 3000);
setTimeout(function () {
  var plain = document.createElement('iframe'); plain.src = '/plain'; document.body.appendChild(plain); R.plainFrame = plain;
  var att = document.createElement('iframe'); document.body.appendChild(att); att.src = '/attach'; R.attFrame = att;
}, 3200);
setTimeout(function () {
  R.plainSrc = R.plainFrame.getAttribute('src'); delete R.plainFrame;
  R.attSrc = R.attFrame.getAttribute('src') || ''; delete R.attFrame;
  R.seq = window.__zivoSbdlSeq;
  R.dataIds = Object.keys(window.__zivoSbdlData);
  R.titles = __rec.titles; R.images = __rec.images;
  document.getElementById('out').textContent = '@@' + encodeURIComponent(JSON.stringify(R)) + '@@';
}, 6000);
)JS";

std::string page_html() {
  return std::string("<!doctype html><html><head><title>hook page</title></head><body><pre id=\"out\"></pre>") +
         "<script>" + kRecorder + "</script><script>" + download_hook_script(kHookLabel) +
         "</script><script>window.__w1 = URL.createObjectURL;</script><script>" + download_hook_script("second") +
         "</script><script>" + kScenarios + "</script></body></html>";
}

std::string run_chromium(const std::string& url, const std::string& profile) {
  const std::string cmd = "chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                          "--user-data-dir=" + profile + " --virtual-time-budget=8000 --dump-dom '" + url + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The page writes its results percent-encoded, so the dumped markup leaves them as they are.
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query of a scheme address as key → raw value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> q;
  const auto start = url.find('?');
  if (start == std::string::npos) return q;
  std::string rest = url.substr(start + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find('&', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(pos, end - pos);
    const auto eq = piece.find('=');
    q[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
    pos = end + 1;
  }
  return q;
}

TEST(HookScriptInChromium, SignalsRealClicksOnly) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  FakeUpstream server([](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    if (req.target == "/page.html") {
      send(FakeUpstream::response(200, "text/html; charset=utf-8", page_html()));
    } else if (req.target == "/redir") {
      send("HTTP/1.1 302 Found\r\nLocation: /files/r.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (req.target == "/attach") {
      send("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"att.txt\"\r\nContent-Length: 3\r\n"
           "Connection: close\r\n\r\natt");
    } else {
      send(FakeUpstream::response(200, "text/html", "<p>page</p>"));
    }
  });
  TempDir profile;
  const std::string dom = run_chromium(server.base() + "/page.html", profile.path().string());
  const auto a = dom.find("@@");
  const auto b = a == std::string::npos ? a : dom.find("@@", a + 2);
  if (a == std::string::npos || b == std::string::npos) GTEST_SKIP() << "chromium could not run the page: " << dom.substr(0, 200);
  Json r = Json::parse(percent_decoded(dom.substr(a + 2, b - a - 2)));

  // Installed once: the second run only changed the label.
  EXPECT_TRUE(r["installedOnce"].get<bool>());
  EXPECT_EQ(r["label"], "second");
  EXPECT_TRUE(r["renderedMarked"].is_null());
  EXPECT_TRUE(r["prevented"].get<bool>());
  EXPECT_FALSE(r["plainLink"].get<bool>());

  std::vector<std::string> titles = r["titles"].get<std::vector<std::string>>();
  std::vector<std::string> images = r["images"].get<std::vector<std::string>>();
  auto has_title = [&](const std::string& prefix) {
    return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  };
  EXPECT_TRUE(has_title("__ZIVO_SBDL__|1|16|a_b.txt")) << dom;
  EXPECT_TRUE(has_title("__ZIVO_SBDL__|2|8|c.txt"));
  EXPECT_TRUE(has_title("__ZIVO_DL_URL__|r.bin|" + server.base() + "/redir"));
  EXPECT_TRUE(has_title("__ZIVO_SBDL__|5|4|att.txt"));
  // Each marker is shown once, and the page's own title comes back after them.
  for (const auto& t : titles) {
    if (t.starts_with("__ZIVO_")) {
      EXPECT_EQ(std::count(titles.begin(), titles.end(), t), 1) << t;
    }
  }
  EXPECT_EQ(titles.back(), "hook page");
  // Blobs 1, 2, "same.txt" twice (once more after 2,500 ms) and the attachment iframe; nothing rendered.
  EXPECT_EQ(r["seq"], 6);
  EXPECT_EQ(r["dataIds"].size(), 5u);

  int url_signals = 0, ready_signals = 0;
  for (const auto& img : images) {
    EXPECT_TRUE(img.starts_with("sbdl://localhost/")) << img;
    const auto q = query_of(img);
    EXPECT_EQ(q.at("label"), kHookLabel);
    EXPECT_EQ(q.at("i"), "0");
    EXPECT_TRUE(std::regex_match(q.at("_t"), std::regex("[0-9]+"))) << img;
    if (img.starts_with("sbdl://localhost/url?")) {
      ++url_signals;
      EXPECT_EQ(q.at("name"), "r.bin");
      EXPECT_EQ(q.at("u"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Fredir");
    } else if (img.starts_with("sbdl://localhost/ready?")) {
      ++ready_signals;
      EXPECT_TRUE(q.contains("id") && q.contains("len") && q.contains("name")) << img;
    }
  }
  EXPECT_EQ(url_signals, 1);
  EXPECT_EQ(ready_signals, 5);

  // The page's own iframe loads; the attachment is taken over and its frame stays empty.
  EXPECT_EQ(r["plainSrc"], "/plain");
  EXPECT_EQ(r["attSrc"], "");
  int attach = 0, plain = 0;
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target.find("blob"), std::string::npos) << req.target;
    attach += req.target == "/attach" ? 1 : 0;
    plain += req.target == "/plain" ? 1 : 0;
  }
  EXPECT_EQ(attach, 1);
  EXPECT_GE(plain, 1);
}

}  // namespace
}  // namespace morvet
