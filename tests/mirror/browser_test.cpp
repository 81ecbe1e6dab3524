// The mirror in a real browser: headless Chromium loads the page at the public URL, and the page's
// script opens the WebSocket with the token and receives the hello. Skipped where Chromium cannot run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixture.hpp"
#include "platform/chromium_host.hpp"
#include "platform/shell.hpp"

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
};

TEST_F(MirrorInBrowserTest, PageOpensTheSocketAndGetsTheHello) {
  const MirrorStatus st = start();
  auto opened = browser_->open("mirror-page", *st.publicUrl, {});
  if (!opened && opened.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << opened.error();
  ASSERT_TRUE(opened) << opened.error();
  std::string hello;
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
  EXPECT_EQ(j["payload"]["connection"]["clients"], 1);
}

}  // namespace
}  // namespace morvet
