// The side browser on real headless Chromium: a page served on 127.0.0.1 by the test is loaded, its title
// and script values come back, its downloads land in the download folder, and no browser process is
// left once the last webview closes. Skipped only where Chromium cannot start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/app_context.hpp"
#include "commands/side_browser.hpp"
#include "core/text_util.hpp"
#include "platform/chromium_host.hpp"
#include "platform/shell.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/page_script.hpp"
#include "side_browser/webviews.hpp"
#include "support/browser_url_cases.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-page web site on a loopback port, one connection at a time.
class LoopbackSite {
 public:
  LoopbackSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static std::string page() {
    return "<!doctype html><html><head><title>Side Page</title></head><body>"
           "<a id=\"up\" href=\"/file\" download=\"../escape.txt\">up</a>"
           "<a id=\"odd\" href=\"/file\" download=\"we?ird|name.txt\">odd</a>"
           "</body></html>";
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The browser may open a connection ahead of a request and never use it: such a connection is
      // dropped after two idle seconds (or when the site stops), so it holds up neither the next
      // connection nor the end of the test.
      int idle_polls = 0;
      while (!stop_ && req.find("\r\n\r\n") == std::string::npos) {
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 100) == 0) {
          if (++idle_polls == 20) break;
          continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (req.empty()) {
        ::close(c);
        continue;
      }
      const bool file = req.rfind("GET /file", 0) == 0;
      const std::string body = file ? "payload bytes" : page();
      const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                               (file ? "application/octet-stream" : "text/html; charset=utf-8") +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string all = head + body;
      (void)::send(c, all.data(), all.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Processes whose command line names `needle` (the browser and its helpers carry the profile folder).
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string cmd = read_file(e.path() / "cmdline");
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class ChromiumSideBrowserTest : public test::HomeTest {
 protected:
  void SetUp() override {
    if (!platform::find_chromium()) GTEST_SKIP() << "chromium is not installed";
    platform::ChromiumOptions o;
    o.cache_dir = home_.app_home() / "cache";
    o.download_dir = home_.app_home() / "cache" / "side-browser-downloads";
    o.clean_download_name = [](std::string_view n) { return sanitize_download_name(n); };
    host_ = platform::ChromiumHost::create(shell_, o);
    shell_->set_page_host(host_);
    bind_side_browser_commands(bodies_);
    app_.shell = shell_;
    platform::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(shell_->create_window(main).has_value());
    shell_->subscribe([this](std::string_view event, const Json& p, const std::optional<std::string>&) {
      std::lock_guard<std::mutex> g(mu_);
      if (event == "side-browser://page-load") loads_.push_back(p);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (host_) host_->stop();
  }
  Result<Json> call(const std::string& name, const Json& args) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  // Opens a side-browser page; skips the test when the browser cannot start here.
  void open(const std::string& label, const std::string& url) {
    auto r = call("side_browser_create", {{"label", label}, {"url", url}, {"windowLabel", "main"}, {"x", 0},
                                          {"y", 0}, {"width", 800}, {"height", 600}});
    if (!r && r.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << r.error();
    ASSERT_TRUE(r) << r.error();
  }
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, pred);
  }
  bool finished(const std::string& label, const std::string& url) {
    for (const auto& l : loads_)
      if (l["phase"] == "finished" && l["label"] == label && l["url"] == url) return true;
    return false;
  }

  // The test's own PATH holds no system folders; the browser's launcher needs them.
  test::ScopedEnv path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  test::TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  std::shared_ptr<platform::ChromiumHost> host_;
  CommandBodies bodies_;
  AppContext app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> loads_;
};

TEST_F(ChromiumSideBrowserTest, APageLoadsAndItsScriptsAnswer) {
  LoopbackSite site;
  open("resource-browser-1", site.url());
  if (IsSkipped()) return;
  EXPECT_TRUE(wait_for([&] { return finished("resource-browser-1", site.url()); })) << "no finished page load";
  auto title = call("side_browser_eval", {{"label", "resource-browser-1"}, {"script", "document.title"}});
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, Json("\"Side Page\""));
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {{"6 * 7", "42"}, {"undefined", ""}, {"throw new Error('x')", ""},
                        {"({a: [1, 'b']})", R"({"a":[1,"b"]})"}, {"document.body", "{}"}};
  for (const auto& c : cases) {
    auto r = eval_side_browser_script(*shell_, "resource-browser-1", c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.script;
  }
  auto url = call("side_browser_url", {{"label", "resource-browser-1"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, Json(site.url()));
}

// Every address of the shared table that the side browser takes is normalised as Chromium's own URL
// parser serialises it (the table says the same), and a page opened again under an address that only
// differs in its escapes is not loaded again.
TEST_F(ChromiumSideBrowserTest, AddressesAreReadAsChromiumReadsThem) {
  LoopbackSite site;
  const std::string label = "resource-browser-urls";
  const std::string koeln = site.url("/K\xC3\xB6ln?q=a b");
  const std::string koeln_href = site.url("/K%C3%B6ln?q=a%20b");
  open(label, koeln);
  if (IsSkipped()) return;
  EXPECT_TRUE(wait_for([&] { return finished(label, koeln_href); })) << "no finished load of " << koeln_href;
  auto chromium_href = [&](const std::string& input) {
    auto r = eval_side_browser_script(
        *shell_, label, "(()=>{try{return new URL(" + Json(input).dump() + ").href}catch(e){return ''}})()");
    EXPECT_TRUE(r) << input << ": " << (r ? "" : r.error());
    return r ? Json::parse(*r).get<std::string>() : std::string("?");
  };
  size_t checked = 0;
  for (const auto& c : test::kBrowserUrls) {
    const std::string lower = ascii_lower(trim_unicode(c.input));
    if (!lower.starts_with("http") && !lower.starts_with("file:")) continue;
    const std::string browser = chromium_href(c.input);
    EXPECT_EQ(browser, c.href) << c.input << ": the table is not what Chromium gives";
    // The side browser's own rule takes only these written forms ("https:example.com" is refused).
    if (!lower.starts_with("http://") && !lower.starts_with("https://") && !lower.starts_with("file://")) continue;
    auto ours = check_side_browser_url(c.input);
    EXPECT_EQ(ours ? *ours : std::string(), browser) << c.input;
    ++checked;
  }
  EXPECT_GT(checked, 20u);

  auto url = call("side_browser_url", {{"label", label}});
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, Json(koeln_href));
  size_t started = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : loads_) started += l["phase"] == "started" && l["label"] == label;
  }
  auto again = call("side_browser_create", {{"label", label},
                                            {"url", koeln_href},
                                            {"windowLabel", "main"},
                                            {"x", 0},
                                            {"y", 0},
                                            {"width", 800},
                                            {"height", 600}});
  ASSERT_TRUE(again) << again.error();
  std::lock_guard<std::mutex> g(mu_);
  size_t after = 0;
  for (const auto& l : loads_) after += l["phase"] == "started" && l["label"] == label;
  EXPECT_EQ(after, started) << "the same page was loaded again";
}

TEST_F(ChromiumSideBrowserTest, TitlesAndDownloadsReachTheWebviewHandlers) {
  LoopbackSite site;
  std::vector<std::string> titles;
  std::vector<platform::NativeDownload> downloads;
  platform::WebviewConfig c;
  c.label = "resource-browser-dl";
  c.window = "main";
  c.url = site.url();
  c.on_title_change = [&](const std::string&, const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    titles.push_back(t);
    cv_.notify_all();
  };
  c.on_download = [&](const std::string&, platform::NativeDownload& d) {
    std::lock_guard<std::mutex> g(mu_);
    downloads.push_back(d);
    cv_.notify_all();
    return true;
  };
  auto st = shell_->create_webview(std::move(c));
  if (!st && st.error().find("chromium did not start") != std::string::npos) GTEST_SKIP() << st.error();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(wait_for([&] { return std::find(titles.begin(), titles.end(), "Side Page") != titles.end(); }));

  const fs::path folder = home_.app_home() / "cache" / "side-browser-downloads";
  struct Case {
    const char* link;
    const char* ends_with;
  };
  // The browser reduces a suggested name first; the side browser's own rule cleans what is left.
  const Case cases[] = {{"up", "escape.txt"}, {"odd", "name.txt"}};
  for (const auto& k : cases) {
    const size_t before = downloads.size();
    ASSERT_TRUE(eval_side_browser_script(*shell_, "resource-browser-dl",
                                         std::string("document.getElementById('") + k.link + "').click()"));
    ASSERT_TRUE(wait_for([&] { return downloads.size() >= before + 2; })) << k.link;
    const auto& req = downloads[before];
    const auto& done = downloads[before + 1];
    EXPECT_EQ(req.kind, platform::NativeDownload::Kind::Requested);
    EXPECT_EQ(req.url, site.url("/file"));
    EXPECT_EQ(fs::path(req.destination).parent_path(), folder) << req.destination;
    EXPECT_EQ(done.kind, platform::NativeDownload::Kind::Finished);
    ASSERT_TRUE(done.success) << k.link;
    ASSERT_TRUE(done.written_path);
    const fs::path written(*done.written_path);
    EXPECT_EQ(written.parent_path(), folder);
    const std::string name = written.filename().string();
    EXPECT_TRUE(name.ends_with(k.ends_with)) << name;
    EXPECT_EQ(sanitize_download_name(name), name) << "not a cleaned name";
    EXPECT_EQ(test::read_file(written), "payload bytes");
  }
  EXPECT_FALSE(fs::exists(home_.app_home() / "cache" / "escape.txt")) << "a ../ name left the folder";
}

TEST_F(ChromiumSideBrowserTest, TheBrowserEndsWithTheLastWebviewAndLeavesNoProcess) {
  LoopbackSite site;
  open("resource-browser-a", site.url());
  if (IsSkipped()) return;
  open("resource-browser-b", site.url());
  const auto pid = host_->browser_pid();
  ASSERT_TRUE(pid);
  const std::string profile = host_->profile_dir().string();
  EXPECT_FALSE(processes_naming(profile).empty());
  ASSERT_TRUE(call("side_browser_close", {{"label", "resource-browser-a"}}));
  EXPECT_EQ(host_->browser_pid(), pid) << "the browser stays while a webview is open";
  ASSERT_TRUE(call("side_browser_close", {{"label", "resource-browser-b"}}));
  EXPECT_FALSE(host_->browser_pid());
  EXPECT_NE(::kill(*pid, 0), 0) << "the browser process is still there";
  EXPECT_EQ(processes_naming(profile), std::vector<int>{});
  EXPECT_FALSE(fs::exists(profile)) << "the temporary profile stays";

  // A new webview starts a new browser; the shell's exit ends it too.
  open("resource-browser-c", site.url());
  const std::string second = host_->profile_dir().string();
  ASSERT_FALSE(second.empty());
  shell_->request_exit(0);
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_EQ(processes_naming(second), std::vector<int>{});
}

// The test's PATH holds no browser.
using NoChromiumTest = test::HomeTest;
TEST_F(NoChromiumTest, TheSideBrowserSaysWhatToInstall) {
  auto shell = std::make_shared<platform::Shell>(home_.root() / "cfg");
  shell->set_page_host(platform::ChromiumHost::create(shell, {}));
  platform::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(shell->create_window(main).has_value());
  auto st = open_side_browser_webview(shell, {.label = "resource-browser-1", .url = "https://example.com",
                                               .window_label = "main", .x = 0, .y = 0, .width = 100, .height = 100});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "side browser create: side browser needs chromium: install it with scripts/install-deps.sh");
  EXPECT_TRUE(list_side_browsers(*shell).empty()) << "a webview without a page stays";
}

TEST(DownloadNames, TheFileNameRule) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  report.pdf  ", "report.pdf"},
      {"a/b\\c.txt", "c.txt"},
      {"x?y|z:w.txt", "x_y_z_w.txt"},
      {"..hidden..", "hidden"},
      {"   ", "download.bin"},
      {"folder/", "download.bin"},
      {"...", "download.bin"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85.txt", "c1_.txt"},
      {std::string(300, 'n'), std::string(200, 'n')},
      {"\xc3\xa9" + std::string(250, 'e'), "\xc3\xa9" + std::string(199, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_download_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace morvet
