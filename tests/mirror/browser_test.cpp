// The mirror in a real browser: headless Chromium loads the page at the public URL, and the page's
// script opens the WebSocket with the token, receives the hello and drives a session of the fake
// agent. Skipped where Chromium cannot run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixture.hpp"
#include "platform/chromium_host.hpp"
#include "platform/shell.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// Drives the mirror host from headless Chromium: a page written into the fixture's dist folder is
// loaded at the public URL, its script opens the WebSocket, and the outcome is left in a window
// global that the C++ side polls. SetUp prepares the browser, the test starts the host, and eval
// turns Chromium's callback into a blocking call. The first test checks the hello event; the
// second attaches a session manager with a scripted agent and lets the page create, connect, send
// and read back messages. Both skip when Chromium is not found or does not start.
constexpr const char* kMirrorPage = R"(<!doctype html><html><head><title>mirror page</title></head><body><script>
window.__hello = '';
const t = window.__MIRROR__.token;
const sock = new WebSocket('ws://' + location.host + '/t/' + t + '/ws?token=' + encodeURIComponent(t));
sock.onmessage = (e) => { if (!window.__hello) window.__hello = e.data; };
sock.onerror = () => { window.__hello = window.__hello || 'socket error'; };
</script></body></html>)";

// Runs the calls a phone makes for one chat, one after the other, and leaves their answers in
// `window.__calls` (as JSON text).
constexpr const char* kSessionPage = R"(<!doctype html><html><head><title>mirror page</title></head><body><script>
const t = window.__MIRROR__.token;
const sock = new WebSocket('ws://' + location.host + '/t/' + t + '/ws');
let next = 0;
const pending = {};
const call = (method, params) => new Promise((done) => {
  const id = ++next;
  pending[id] = done;
  sock.send(JSON.stringify({type: 'req', id, method, params}));
});
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
async function run() {
  const out = {};
  out.list = await call('sessions.list', {});
  out.created = await call('session.create', {title: 'From the phone'});
  const sessionId = out.created.ok ? out.created.result.id : '';
  out.connected = await call('session.connect', {sessionId});
  out.sent = await call('session.send', {sessionId, text: 'hello from the browser'});
  for (let i = 0; i < 100; i++) {
    out.messages = await call('session.messages', {sessionId});
    if (!out.messages.ok || out.messages.result.length > 0) break;
    await pause(100);
  }
  window.__calls = JSON.stringify(out);
}
sock.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'res' && pending[m.id]) pending[m.id](m);
  else if (m.type === 'event' && m.name === 'mirror://hello') run();
};
sock.onerror = () => { window.__calls = window.__calls || JSON.stringify({error: 'socket error'}); };
</script></body></html>)";

// Only the browser is prepared here. A test calls start() itself, so it can still replace
// index.html or change the settings before the host serves anything.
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
    // TearDown also runs after a skip in SetUp, when browser_ was not created.
    if (browser_) browser_->stop();
  }

  // The page's text value of `expression` once it is set; empty when it stays unset.
  std::string wait_for_page_text(const std::string& expression, int tries) {
    // With 200 ms between tries, 150 tries sleep for 30 seconds in all; an eval that gets no
    // answer adds up to 10 seconds to its round.
    for (int i = 0; i < tries; ++i) {
      const std::string v = eval(expression + " || ''");
      // A string comes back as JSON text, so an unset value arrives as two quote characters.
      // Parsing removes just this outer layer: when the page's string is itself JSON, as
      // window.__calls is, the caller has to parse once more.
      if (!v.empty() && v != "\"\"") return v.front() == '"' ? Json::parse(v).get<std::string>() : v;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // The page's value of `script` as JSON text; empty when the page gave nothing in time.
  std::string eval(const std::string& script) {
    // The promise is shared with the callback because this function may give up after 10 seconds
    // and return; a late answer then still finds a live promise to set.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    if (!browser_->eval("mirror-page", script, [answer](std::string r) { answer->set_value(std::move(r)); })) return {};
    if (got.wait_for(10s) != std::future_status::ready) return {};
    return got.get();
  }

  // The browser's launcher needs the system folders on PATH.
  test::ScopedEnv path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  // Declared before shell_, whose initializer reads cfg_.path(): members are built in declaration
  // order and destroyed in reverse.
  test::TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  std::shared_ptr<platform::ChromiumHost> browser_;
};

TEST_F(MirrorInBrowserTest, PageOpensTheSocketAndGetsTheHello) {
  const MirrorStatus st = start();
  auto opened = browser_->open("mirror-page", *st.publicUrl, {});
  // A browser that is installed but cannot start on this machine is a skip; another error from
  // open fails at the assertion below.
  if (!opened && opened.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << opened.error();
  ASSERT_TRUE(opened) << opened.error();
  std::string hello;
  // The hello arrives on the page's own time, so it is polled for. A socket error also ends the
  // loop, and its text is not JSON, so the parse further down cannot take it for a hello.
  for (int i = 0; i < 100 && hello.empty(); ++i) {
    const std::string v = eval("window.__hello || ''");
    if (!v.empty() && v != "\"\"") hello = v.front() == '"' ? Json::parse(v).get<std::string>() : v;
    if (hello.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(hello.empty()) << "the page got no message";
  const Json j = Json::parse(hello);
  EXPECT_EQ(j["type"], "event");
  EXPECT_EQ(j["name"], "mirror://hello");
  EXPECT_EQ(j["payload"]["protocol"], 1);
  // The count already includes the socket that receives this hello.
  EXPECT_EQ(j["payload"]["connection"]["clients"], 1);
}

TEST_F(MirrorInBrowserTest, PageDrivesASessionOfTheAgent) {
  test::ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  Json steps = test::handshake_steps();
  // The id of the prompt request is known only at run time, so the script saves it as p and the
  // next step answers with $p.
  steps.push_back(Json{{"expect", "session/prompt"}, {"save", "p"}});
  steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}});
  test::FakeAgent agent(Json{{"version", "morvet 9.9.9"}, {"steps", steps}});
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = test::fake_agent_path().string();
    return Status{};
  }));
  // Replaces the page written by SetUp; this has to happen before the browser opens the URL.
  test::write_file(dist() / "index.html", kSessionPage);
  const MirrorStatus st = start();
  mirror_set_read_only(*host_, false);
  auto windows = std::make_shared<test::RecordingEmitter>();
  auto mgr = std::make_shared<SessionManager>(test::quick_session_timings());
  mirror_host_attach(*host_, windows, mgr);
  auto opened = browser_->open("mirror-page", *st.publicUrl, {});
  if (!opened && opened.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << opened.error();
  ASSERT_TRUE(opened) << opened.error();
  // The page itself gives up on messages after 100 rounds with 100 ms pauses, about 10 seconds, so
  // this wait of some 30 seconds outlasts it.
  const std::string calls = wait_for_page_text("window.__calls", 150);
  // A failing ASSERT leaves the test at once, so the agents are recycled before the checks and not
  // after them.
  mgr->recycle_all_agents(nullptr, "test");
  ASSERT_FALSE(calls.empty()) << "the page finished no calls";
  const Json out = Json::parse(calls);
  // Read the first failing step first: when create fails, the page goes on with an empty sessionId
  // and the later steps are affected by that.
  for (const char* step : {"list", "created", "connected", "sent", "messages"}) EXPECT_EQ(out[step]["ok"], true) << step << ": " << out.dump();
  const std::string id = out["created"]["result"]["id"];
  EXPECT_EQ(out["created"]["result"]["title"], "From the phone");
  EXPECT_EQ(out["connected"]["result"]["sessionId"], id);
  EXPECT_EQ(out["sent"]["result"]["sessionId"], id);
  ASSERT_FALSE(out["messages"]["result"].empty());
  EXPECT_EQ(out["messages"]["result"][0]["role"], "user");
  EXPECT_EQ(out["messages"]["result"][0]["content"], "hello from the browser");
}

}  // namespace
}  // namespace morvet
