// The download hook script in a real headless Chromium, on a page served from 127.0.0.1: what it
// signals (title markers, scheme image requests) and what it leaves alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "side_browser/hook_script.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// The first hook run on the page gets this label, the second run gets "second". The test expects
// window.__zivoSbdlLabel to end as "second" while the image requests still carry this first label,
// so both values matter.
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

// The scenarios; the results are posted to /result.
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
  var plain = document.createElement('iframe'); plain.onload = function () { R.plainLoaded = true; };
  plain.src = '/plain'; document.body.appendChild(plain); R.plainFrame = plain;
  var att = document.createElement('iframe'); document.body.appendChild(att); att.src = '/attach'; R.attFrame = att;
}, 3200);
// The page reports once it has seen every signal it waits for (or after a real-time deadline, so that
// the test names what never came), however slowly a busy machine ran its timers and fetches.
var startedAt = Date.now();
function seenAll() {
  var titles = __rec.titles;
  return !!R.plainFrame && R.plainLoaded === true && window.__zivoSbdlSeq >= 6 &&
    Object.keys(window.__zivoSbdlData).length >= 5 &&
    titles.some(function (t) { return t.indexOf('__ZIVO_SBDL__|5|') === 0; }) &&
    titles[titles.length - 1] === 'hook page';
}
var settledAt = 0;
(function report() {
  // Once all is seen, a moment more: a signal sent twice would come within it.
  if (seenAll() && !settledAt) settledAt = Date.now();
  var waiting = settledAt ? Date.now() - settledAt < 500 : Date.now() - startedAt < 45000;
  if (waiting) return setTimeout(report, 100);
  R.timedOut = !settledAt;
  R.plainSrc = R.plainFrame ? R.plainFrame.getAttribute('src') : null; delete R.plainFrame;
  R.attSrc = R.attFrame ? R.attFrame.getAttribute('src') || '' : null; delete R.attFrame;
  R.seq = window.__zivoSbdlSeq;
  R.dataIds = Object.keys(window.__zivoSbdlData);
  R.titles = __rec.titles; R.images = __rec.images;
  fetch('/result', { method: 'POST', body: JSON.stringify(R) });
})();
)JS";

// Script order matters here. The recorder comes first, so the hook's later writes to
// document.title and image src pass through it. __w1 keeps URL.createObjectURL as it stands after
// the first hook run, so comparing it after the second run shows whether the function was wrapped
// again. The scenarios run last, with the hook in place. The title in the markup is not recorded,
// because the HTML parser does not go through the setter that the recorder replaced.
std::string page_html() {
  return std::string("<!doctype html><html><head><title>hook page</title></head><body><pre id=\"out\"></pre>") +
         "<script>" + kRecorder + "</script><script>" + download_hook_script(kHookLabel) +
         "</script><script>window.__w1 = URL.createObjectURL;</script><script>" + download_hook_script("second") +
         "</script><script>" + kScenarios + "</script></body></html>";
}

// Headless Chromium on `url` in a group of its own, ended with its whole group when dropped. Its profile
// and its HOME (where it keeps crash reports and the desktop settings' cache) are the test's own folders.
class HeadlessChromium {
 public:
  HeadlessChromium(const std::string& url, const fs::path& profile, const fs::path& home) {
    Command cmd("chromium", {"--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--user-data-dir=" + profile.string()});
    cmd.set_env("HOME", home.string());
    // Set XDG folders take precedence over the defaults under HOME, so they are removed; otherwise
    // the browser could write to the folders of whoever runs the test.
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
      cmd.remove_env(xdg);
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");
    cmd.args.push_back(url);
    // The browser's own output is dropped; what the page saw reaches the test only through the
    // requests to the server.
    cmd.stdout_mode = Stdio::Null;
    cmd.stderr_mode = Stdio::Null;
    cmd.new_process_group = true;
    // A failed spawn leaves child_ as default-constructed, which started() reports and the
    // destructor has to cope with.
    if (auto c = spawn(cmd)) child_ = std::move(*c);
  }
  // Asks politely first, so the browser can shut down by itself, and forces the end if the wait
  // fails or ten seconds pass without an exit. The test therefore waits here for the browser
  // before it goes on to its checks.
  ~HeadlessChromium() {
    if (child_.pid() < 0) return;
    child_.kill(SIGTERM);
    if (auto ended = child_.wait_for(std::chrono::seconds(10)); !ended || !*ended) (void)child_.kill_and_reap();
  }
  bool started() const { return child_.pid() > 0; }

 private:
  Child child_;
};

// The body of the page's report, once it came within `limit`.
std::optional<std::string> page_report(const FakeUpstream& server, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& req : server.requests())
      if (req.target == "/result") return req.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// The query of a scheme address as key → raw value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> q;
  const auto start = url.find('?');
  if (start == std::string::npos) return q;
  std::string rest = url.substr(start + 1);
  size_t pos = 0;
  // The bound includes rest.size() so that an empty last piece is still read; substr at exactly
  // the size is valid and gives an empty string. For "id=1&len=16" (11 characters) the first piece
  // ends at 4 and pos becomes 5, the second ends at 11 and pos becomes 12, which stops the loop.
  while (pos <= rest.size()) {
    size_t end = rest.find('&', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(pos, end - pos);
    const auto eq = piece.find('=');
    // Only the first '=' splits, so a value may contain more of them. Without one, eq is npos, the
    // whole piece becomes the key and the value is empty.
    q[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
    pos = end + 1;
  }
  return q;
}

TEST(HookScriptInChromium, SignalsRealClicksOnly) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  FakeUpstream server([](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    if (req.target == "/result") {
      send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (req.target == "/page.html") {
      send(FakeUpstream::response(200, "text/html; charset=utf-8", page_html()));
    } else if (req.target == "/redir") {
      // The click is expected to signal the /redir address itself, not the Location it leads to.
      send("HTTP/1.1 302 Found\r\nLocation: /files/r.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (req.target == "/attach") {
      send("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"att.txt\"\r\nContent-Length: 3\r\n"
           "Connection: close\r\n\r\natt");
    } else {
      // Answers everything else, including /plain, whose load event the page waits for before it
      // reports.
      send(FakeUpstream::response(200, "text/html", "<p>page</p>"));
    }
  });
  TempDir profile;
  TempDir browser_home;
  // Declared outside the block so that it outlives the browser, which is ended at the closing
  // brace. The profile and home folders are declared earlier still, so they exist for as long as
  // the browser runs.
  std::optional<std::string> report;
  {
    HeadlessChromium browser(server.base() + "/page.html", profile.path(), browser_home.path());
    ASSERT_TRUE(browser.started());
    report = page_report(server, std::chrono::seconds(90));
  }
  // Tells a browser that cannot run on this machine (skipped) from a page that loaded but never
  // reported (failed).
  bool page_asked = false;
  for (const auto& req : server.requests()) page_asked |= req.target == "/page.html";
  if (!page_asked) GTEST_SKIP() << "chromium could not run: it never asked for the page";
  ASSERT_TRUE(report) << "the page sent no report within 90 s";
  Json r = Json::parse(*report);
  EXPECT_FALSE(r["timedOut"].get<bool>()) << "the page did not see every signal: " << *report;

  // Installed once: the second run only changed the label.
  EXPECT_TRUE(r["installedOnce"].get<bool>());
  EXPECT_EQ(r["label"], "second");
  // An anchor that is merely added to the page and never clicked must not be marked.
  EXPECT_TRUE(r["renderedMarked"].is_null());
  EXPECT_TRUE(r["prevented"].get<bool>());
  EXPECT_FALSE(r["plainLink"].get<bool>());

  std::vector<std::string> titles = r["titles"].get<std::vector<std::string>>();
  std::vector<std::string> images = r["images"].get<std::vector<std::string>>();
  // Matches by prefix, so the checks below leave open whatever follows the fields they name.
  auto has_title = [&](const std::string& prefix) {
    return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  };
  // The third field equals the padded base64 length of the content: "hello blob" is 10 bytes,
  // giving 4 * 4 = 16, "second" is 6 bytes, giving 8, and "att" is 3 bytes, giving 4. The '|' in
  // "a|b.txt" arrives as '_', since '|' separates the fields.
  EXPECT_TRUE(has_title("__ZIVO_SBDL__|1|16|a_b.txt")) << *report;
  // The page revokes this blob's address right after the click, so the signal shows that the
  // content was still reachable afterwards.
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
    // at() throws when a key is missing, which fails the test as well.
    EXPECT_EQ(q.at("label"), kHookLabel);
    EXPECT_EQ(q.at("i"), "0");
    EXPECT_TRUE(std::regex_match(q.at("_t"), std::regex("[0-9]+"))) << img;
    if (img.starts_with("sbdl://localhost/url?")) {
      ++url_signals;
      EXPECT_EQ(q.at("name"), "r.bin");
      // Compared in encoded form because query_of does not decode: %3A is ':' and %2F is '/'.
      EXPECT_EQ(q.at("u"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Fredir");
    } else if (img.starts_with("sbdl://localhost/ready?")) {
      ++ready_signals;
      EXPECT_TRUE(q.contains("id") && q.contains("len") && q.contains("name")) << img;
    }
  }
  EXPECT_EQ(url_signals, 1);
  // One for each of the five stored ids; the /redir click has its own url signal instead.
  EXPECT_EQ(ready_signals, 5);

  // The page's own iframe loads; the attachment is taken over and its frame stays empty.
  EXPECT_EQ(r["plainSrc"], "/plain");
  // The page sends "" when the frame has no src or an empty one, but null when the frame was never
  // created, so a scenario that did not run cannot pass here.
  EXPECT_EQ(r["attSrc"], "");
  int attach = 0, plain = 0;
  for (const auto& req : server.requests()) {
    // Blob content has to stay inside the page, so no blob address may turn up as a request to the
    // server.
    EXPECT_EQ(req.target.find("blob"), std::string::npos) << req.target;
    attach += req.target == "/attach" ? 1 : 0;
    plain += req.target == "/plain" ? 1 : 0;
  }
  // Exactly one request: the attachment must not be fetched once by the hook and again by the
  // frame.
  EXPECT_EQ(attach, 1);
  EXPECT_GE(plain, 1);
}

}  // namespace
}  // namespace morvet
