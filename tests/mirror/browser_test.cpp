// The mirror in a real browser: headless Chromium loads the page at the public URL, and the page's
// script opens the WebSocket with the token, receives the hello and drives a chat with the mock
// agent. Skipped where Chromium cannot run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixture.hpp"
#include "platform/chromium_host.hpp"
#include "platform/shell.hpp"
#include "session_manager/manager.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMirrorPage = R"(<!doctype html><html><head><title>mirror page</title></head><body><script>
window.__hello = '';
const t = window.__MIRROR__.token;
const sock = new WebSocket('ws://' + location.host + '/t/' + t + '/ws?token=' + encodeURIComponent(t));
sock.onmessage = (e) => { if (!window.__hello) window.__hello = e.data; };
sock.onerror = () => { window.__hello = window.__hello || 'socket error'; };
</script></body></html>)";

// An entry page whose script comes from a root path: it loads only through the rewritten source.
constexpr const char* kAppPage =
    R"(<!doctype html><html><head><title>mirror page</title><script src="/assets/app.js"></script></head><body></body></html>)";

// One chat from the phone's side; the outcome lands in window.__done as JSON text.
constexpr const char* kAppScript = R"(
const t = window.__MIRROR__.token;
const sock = new WebSocket('ws://' + location.host + '/t/' + t + '/ws?token=' + encodeURIComponent(t));
let next = 0;
const waiting = {};
sock.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'res' && waiting[m.id]) waiting[m.id](m);
};
const call = (method, params) => new Promise((done) => {
  const id = ++next;
  waiting[id] = done;
  sock.send(JSON.stringify({type: 'req', id, method, params}));
});
sock.onopen = async () => {
  const out = {};
  try {
    out.before = (await call('sessions.list', {})).result.length;
    const created = (await call('session.create', {title: 'From the phone'})).result;
    const connected = (await call('session.connect', {sessionId: created.id})).result;
    out.state = connected.state;
    out.backend = connected.backend;
    out.sent = (await call('session.send', {sessionId: created.id, text: 'hello from the phone'})).ok;
    for (let i = 0; i < 100 && !out.roles; ++i) {
      const rows = (await call('session.messages', {sessionId: created.id})).result;
      if (rows.length >= 2 && rows[1].content) out.roles = rows.map((r) => r.role);
      else await new Promise((r) => setTimeout(r, 100));
    }
    out.after = (await call('sessions.list', {})).result.map((s) => s.title);
  } catch (e) {
    out.error = String(e);
  }
  window.__done = JSON.stringify(out);
};
)";

class MirrorInBrowserTest : public test::MirrorHostTest {
 protected:
  void SetUp() override {
    if (!platform::find_chromium()) GTEST_SKIP() << "chromium is not installed";
    test::write_file(dist() / "index.html", kMirrorPage);
    platform::ChromiumOptions o;
    o.cache_dir = home_.app_home() / "cache";
    o.download_dir = home_.app_home() / "downloads";
    browser_ = platform::ChromiumHost::create(shell_, o);
  }
  void TearDown() override {
    if (browser_) browser_->stop();
    mgr_->recycle_all_agents(nullptr, "test");
  }

  // The page's text in `name` once it is set; empty when it stayed unset.
  std::string page_text(const std::string& name, int tries) {
    for (int i = 0; i < tries; ++i) {
      const std::string v = eval("window." + name + " || ''");
      if (!v.empty() && v != "\"\"") return v.front() == '"' ? Json::parse(v).get<std::string>() : v;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // The page's value of `script` as JSON text; empty when the page gave nothing in time.
  std::string eval(const std::string& script) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    if (!browser_->eval("mirror-page", script, [answer](std::string r) { answer->set_value(std::move(r)); })) return {};
    if (got.wait_for(10s) != std::future_status::ready) return {};
    return got.get();
  }

  // The browser's launcher needs the system folders on PATH.
  test::ScopedEnv path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  test::TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  std::shared_ptr<platform::ChromiumHost> browser_;
  std::shared_ptr<test::RecordingEmitter> rec_ = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<SessionManager> mgr_ = std::make_shared<SessionManager>(test::quick_session_timings());
};

TEST_F(MirrorInBrowserTest, PageOpensTheSocketAndGetsTheHello) {
  const MirrorStatus st = start();
  auto opened = browser_->open("mirror-page", *st.publicUrl, {});
  if (!opened && opened.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << opened.error();
  ASSERT_TRUE(opened) << opened.error();
  const std::string hello = page_text("__hello", 100);
  ASSERT_FALSE(hello.empty()) << "the page got no message";
  const Json j = Json::parse(hello);
  EXPECT_EQ(j["type"], "event");
  EXPECT_EQ(j["name"], "mirror://hello");
  EXPECT_EQ(j["payload"]["protocol"], 1);
  EXPECT_EQ(j["payload"]["connection"]["clients"], 1);
}

TEST_F(MirrorInBrowserTest, RewrittenPageRunsAChatWithTheMockAgent) {
  test::ScopedEnv mock("MORVET_GUI_ACP", std::string("mock"));
  test::write_file(dist() / "index.html", kAppPage);
  test::write_file(dist() / "assets" / "app.js", kAppScript);
  const MirrorStatus st = start();
  mirror_set_read_only(*host_, false);
  mirror_host_attach(*host_, rec_, mgr_);
  auto opened = browser_->open("mirror-page", *st.publicUrl, {});
  if (!opened && opened.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << opened.error();
  ASSERT_TRUE(opened) << opened.error();
  const std::string done = page_text("__done", 150);
  ASSERT_FALSE(done.empty()) << "the page's script did not finish";
  const Json j = Json::parse(done);
  EXPECT_FALSE(j.contains("error")) << done;
  EXPECT_EQ(j["before"], 0) << done;
  EXPECT_EQ(j["state"], "ready") << done;
  EXPECT_EQ(j["backend"], "mock_acp") << done;
  EXPECT_EQ(j["sent"], true) << done;
  EXPECT_EQ(j["roles"], Json::array({"user", "assistant"})) << done;
  EXPECT_EQ(j["after"], Json::array({"From the phone"})) << done;
}

}  // namespace
}  // namespace morvet
