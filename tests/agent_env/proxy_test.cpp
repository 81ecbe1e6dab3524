// The proxy decision (settings, environment, system table, PAC) and its use by children and the HTTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent_env/helpers.hpp"
#include "core/process.hpp"
#include "agent_env/proxy.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
namespace fs = std::filesystem;

const char* const kAllProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                                     "https_proxy", "all_proxy",   "NO_PROXY",  "no_proxy"};

class Proxy : public test::HomeTest {
 protected:
  Proxy() {
    for (const char* v : kAllProxyVars) clear_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  // A fake `scutil` printing `table`; it leaves a mark so tests can tell whether it ran.
  void fake_scutil(const std::string& table, int code = 0) {
    test::write_file(home_.root() / "scutil.out", table);
    home_.add_program("scutil", "echo ran > " + marker().string() + "\n/bin/cat " +
                                    (home_.root() / "scutil.out").string() + "\nexit " + std::to_string(code) + "\n");
  }
  fs::path marker() const { return home_.root() / "scutil.ran"; }
  ResolvedProxy system() { return resolve_effective_proxy_with(ProxySettings{}); }
  std::vector<std::unique_ptr<ScopedEnv>> clear_;
};

std::string table(const std::string& body) { return "<dictionary> {\n" + body + "}\n"; }

TEST_F(Proxy, SystemTable) {
  struct Case {
    std::string name;
    std::string body;
    ProxyKind kind;
    ProxySource source;
    std::string url;
  } cases[] = {
      {"https beats http",
       "  HTTPEnable : 1\n  HTTPProxy : http.host\n  HTTPPort : 8080\n  HTTPSEnable : 1\n  HTTPSProxy : "
       "secure.host\n  HTTPSPort : 8443\n",
       ProxyKind::Use, ProxySource::SystemHttp, "http://secure.host:8443"},
      {"http only", "  HTTPEnable : 1\n  HTTPProxy : 10.0.0.1\n  HTTPPort : 3128\n  HTTPSEnable : 0\n", ProxyKind::Use,
       ProxySource::SystemHttp, "http://10.0.0.1:3128"},
      {"http without port falls to socks",
       "  HTTPEnable : 1\n  HTTPProxy : h\n  SOCKSEnable : 1\n  SOCKSProxy : s.host\n  SOCKSPort : 1080\n",
       ProxyKind::Use, ProxySource::SystemSocks, "socks5h://s.host:1080"},
      {"socks without port and no pac", "  SOCKSEnable : 1\n  SOCKSProxy : s.host\n", ProxyKind::Inherit,
       ProxySource::None, ""},
      {"nothing enabled", "  HTTPEnable : 0\n", ProxyKind::Inherit, ProxySource::None, ""},
      {"empty table", "", ProxyKind::Inherit, ProxySource::None, ""},
  };
  for (const auto& c : cases) {
    fake_scutil(c.body.empty() ? "" : table(c.body));
    const ResolvedProxy r = system();
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.source, c.source) << c.name;
    EXPECT_EQ(r.url, c.url) << c.name;
  }
}

TEST_F(Proxy, PacScripts) {
  const fs::path pac = home_.root() / "proxy.pac";
  fake_scutil(table("  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : file://" + pac.string() + "\n"));
  struct Case {
    std::string script;
    ProxySource source;
    std::string url;
  } cases[] = {
      {"function F(u,h){ if (x) return \"PROXY \"; return \"PROXY 10.1.1.1:3128; DIRECT\"; }", ProxySource::SystemPac,
       "http://10.1.1.1:3128"},
      {"return 'SOCKS5 127.0.0.1:7890'; return 'SOCKS other:1'", ProxySource::SystemPac, "socks5h://127.0.0.1:7890"},
      {"return 'socks a.b:1; proxy https://p.example:9'", ProxySource::SystemPac, "https://p.example:9"},
      {"return 'DIRECT'", ProxySource::None, ""},
  };
  for (const auto& c : cases) {
    test::write_file(pac, c.script);
    test::LogCapture logs;
    const ResolvedProxy r = system();
    EXPECT_EQ(r.source, c.source) << c.script;
    EXPECT_EQ(r.url, c.url) << c.script;
    EXPECT_EQ(logs.contains("could not resolve a static proxy"), c.source == ProxySource::None) << c.script;
  }
}

TEST_F(Proxy, NonLoopbackPacUrlIsNotFetched) {
  fake_scutil(table("  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://wpad.corp.example/p.pac\n"));
  test::LogCapture logs;
  const ResolvedProxy r = system();
  EXPECT_EQ(r.kind, ProxyKind::Inherit);
  EXPECT_EQ(r.source, ProxySource::None);
  EXPECT_TRUE(logs.contains(
      "proxy: macOS PAC enabled (http://wpad.corp.example/p.pac) but could not resolve a static proxy — set Manual "
      "URL or enable HTTP system proxy; TUN is a last resort"));
  EXPECT_TRUE(
      logs.contains("proxy: system mode has PAC but no resolvable endpoint; traffic may go direct unless TUN is on"));
  EXPECT_EQ(fetch_pac_text("http://10.0.0.1/x.pac"), std::nullopt);
  EXPECT_EQ(fetch_pac_text("ftp://localhost/x.pac"), std::nullopt);
}

TEST_F(Proxy, SettingsAndEnvironmentDecideBeforeTheSystem) {
  fake_scutil(table("  HTTPEnable : 1\n  HTTPProxy : h\n  HTTPPort : 1\n"));
  {
    ScopedEnv https("HTTPS_PROXY", "http://env:1");
    auto r = resolve_effective_proxy_with(ProxySettings{" None ", "http://m:1", std::nullopt});
    EXPECT_EQ(r.kind, ProxyKind::Direct);
    EXPECT_EQ(r.source, ProxySource::Direct);
  }
  auto m = resolve_effective_proxy_with(ProxySettings{" Manual ", "  socks5://127.0.0.1:1080 ", " a.b "});
  EXPECT_EQ(m.kind, ProxyKind::Use);
  EXPECT_EQ(m.source, ProxySource::Manual);
  EXPECT_EQ(m.url, "socks5://127.0.0.1:1080");
  EXPECT_EQ(m.no_proxy, "a.b");
  for (std::optional<std::string> bad : {std::optional<std::string>("127.0.0.1:8080"),
                                         std::optional<std::string>("ftp://h:21"), std::optional<std::string>()}) {
    test::LogCapture logs;
    auto r = resolve_effective_proxy_with(ProxySettings{"manual", bad, std::nullopt});
    EXPECT_EQ(r.kind, ProxyKind::Inherit);
    EXPECT_EQ(r.source, ProxySource::None);
    EXPECT_TRUE(logs.contains("proxy: manual mode with invalid url; inheriting env"));
  }
  EXPECT_FALSE(fs::exists(marker()));
  {
    ScopedEnv all("ALL_PROXY", "socks5://x:1");
    auto r = system();
    EXPECT_EQ(r.source, ProxySource::Env);
    EXPECT_FALSE(fs::exists(marker()));
  }
  ScopedEnv blank("https_proxy", "   ");
  auto r = system();
  EXPECT_EQ(r.source, ProxySource::SystemHttp);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Proxy, FailingOrHangingScutilInherits) {
  fake_scutil(table("  HTTPEnable : 1\n  HTTPProxy : h\n  HTTPPort : 1\n"), 1);
  EXPECT_EQ(system().source, ProxySource::None);
  home_.add_program("scutil", "exec /bin/sleep 10\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve_effective_proxy_with(ProxySettings{}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.kind, ProxyKind::Inherit);
  EXPECT_EQ(r.source, ProxySource::None);
  fs::remove(home_.bin() / "scutil");
  EXPECT_EQ(system().source, ProxySource::None);
}

TEST_F(Proxy, NoProxyMergeWithExceptions) {
  const std::string exceptions = "  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n";
  fake_scutil(table("  HTTPEnable : 1\n  HTTPProxy : h\n  HTTPPort : 1\n" + exceptions));
  auto merged = resolve_effective_proxy_with(ProxySettings{"system", std::nullopt, "corp.example, *.LOCAL"});
  EXPECT_EQ(merged.no_proxy, "corp.example,*.LOCAL,169.254/16");
  EXPECT_EQ(system().no_proxy, "*.local,169.254/16");
  EXPECT_EQ(merge_no_proxy(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(merge_no_proxy(" a ", {}), "a");
  EXPECT_EQ(merge_no_proxy(std::nullopt, {"x", "X"}), "x,X");
  EXPECT_EQ(merge_no_proxy(" , ", {","}), std::nullopt);
  ResolvedProxy use{ProxyKind::Use, ProxySource::Manual, "http://p:1", "localhost, corp"};
  EXPECT_EQ(proxy_bypass_list(use), "localhost,127.0.0.1,::1,localhost, corp");
  use.no_proxy = "  ";
  EXPECT_EQ(proxy_bypass_list(use), "localhost,127.0.0.1,::1");
}

TEST(ProxyText, ScutilParsing) {
  const auto t = parse_scutil_proxy(
      "<dictionary> {\r\n  ExceptionsList : <array> {\r\n    0 : a, b ,\r\n    1 : c\r\n  }\r\n  HTTPEnable : 1\r\n"
      "  Nested : <dictionary> {\n    HTTPEnable : 0\n  }\n  Weird:line\n}\n");
  EXPECT_EQ(t.exceptions, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.keys.at("HTTPEnable"), "0");  // nesting is not tracked: the later line wins
  EXPECT_EQ(t.keys.count("Weird:line"), 0u);
  EXPECT_EQ(t.keys.at("Nested"), "<dictionary> {");
}

TEST(ProxyText, RedactionAndValidity) {
  struct Case {
    std::string url;
    std::string redacted;
    bool valid;
  } cases[] = {
      {"http://user:secret@proxy.corp:8080/path?token=abc#f", "http://proxy.corp:8080", true},
      {"http://Proxy.Corp:80", "http://proxy.corp", true},
      {"https://h:443/", "https://h", true},
      {"socks5h://u:p@127.0.0.1:7890", "socks5h://127.0.0.1:7890", true},
      {"socks5://[::1]:1080", "socks5://[::1]:1080", true},
      {"ftp://h:21", "ftp://h", false},
      // Read as a browser reads them: an IDN host in its ASCII form, a password with a blank escaped.
      {"http://prøxy.example:3128", "http://xn--prxy-hra.example:3128", true},
      {"http://user:p w@proxy.corp:8080", "http://proxy.corp:8080", true},
      {"http://proxy corp:8080", "<unparseable-proxy-url>", false},
      {"127.0.0.1:8080", "<unparseable-proxy-url>", false},
      {"not a url", "<unparseable-proxy-url>", false},
      {"http://", "<unparseable-proxy-url>", false},
      {"http://h:99999", "<unparseable-proxy-url>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_proxy_url(c.url), c.redacted) << c.url;
    EXPECT_EQ(is_valid_proxy_url(c.url), c.valid) << c.url;
  }
}

TEST(ProxyText, ScutilUrlNeedsEnableExactlyOneAndBothValues) {
  std::map<std::string, std::string> keys{{"E", "1"}, {"H", "h"}, {"P", "1"}, {"E2", "1 "}, {"E3", "true"}};
  EXPECT_EQ(scutil_proxy_url(keys, "E", "H", "P"), "http://h:1");
  EXPECT_EQ(scutil_proxy_url(keys, "E2", "H", "P"), std::nullopt);
  EXPECT_EQ(scutil_proxy_url(keys, "E3", "H", "P"), std::nullopt);
  EXPECT_EQ(scutil_proxy_url(keys, "E", "H", "missing"), std::nullopt);
}

// A child that prints its proxy variables, one per line, "UNSET" for missing ones.
std::string child_proxy_env(const test::TempHome& home, const ResolvedProxy& decision) {
  home.add_program("show-env", "for v in HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy NO_PROXY "
                               "no_proxy; do eval \"x=\\${$v-UNSET}\"; echo \"$v=$x\"; done\n");
  Command cmd("show-env");
  apply_proxy_decision_env(cmd, decision);
  auto out = run_process(cmd, 5s);
  return out ? out->stdout_bytes : out.error();
}

TEST_F(Proxy, ChildrenGetEightVariablesForUseAndNoneForDirect) {
  ScopedEnv https("HTTPS_PROXY", "http://parent:1");
  ScopedEnv np("no_proxy", "parent.example");
  test::LogCapture logs;
  const std::string url = "http://user:pw@proxy.corp:3128/p?q=1";
  const std::string use = child_proxy_env(home_, ResolvedProxy{ProxyKind::Use, ProxySource::SystemHttp, url, std::nullopt});
  std::string expect;
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    expect += std::string(v) + "=" + url + "\n";
  expect += "NO_PROXY=localhost,127.0.0.1,::1\nno_proxy=localhost,127.0.0.1,::1\n";
  EXPECT_EQ(use, expect);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "proxy: child uses http://proxy.corp:3128 (source=SystemHttp)");

  std::string none;
  for (const char* v : kAllProxyVars) none += std::string(v) + "=UNSET\n";
  EXPECT_EQ(child_proxy_env(home_, ResolvedProxy{ProxyKind::Direct, ProxySource::Direct, "", std::nullopt}), none);

  std::string inherited = none;
  inherited.replace(inherited.find("HTTPS_PROXY=UNSET"), 17, "HTTPS_PROXY=http://parent:1");
  inherited.replace(inherited.find("no_proxy=UNSET"), 14, "no_proxy=parent.example");
  EXPECT_EQ(child_proxy_env(home_, ResolvedProxy{}), inherited);
  EXPECT_EQ(logs.messages().size(), 1u);
}

// A tiny HTTP server on 127.0.0.1 that records the request line of each connection and answers `reply`.
class LocalServer {
 public:
  explicit LocalServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = test::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard g(mu_);
        requests_.push_back(got.substr(0, got.find("\r\n")));
      }
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string fetch(const std::string& url, const ResolvedProxy& decision) {
  HttpClientOptions options;
  options.protocols = "http";
  options.total_timeout = 5000ms;
  auto client = curl_factory_with_proxy_choice([&] { return http_proxy_for(decision); })(options);
  if (!client) return "curl: " + client.error();
  auto reply = (*client)->get(url, {});
  return reply ? reply->body : "curl: " + reply.error().text;
}

TEST_F(Proxy, HttpClientHonoursTheDecision) {
  LocalServer proxy("via-proxy");
  LocalServer origin("direct");
  const std::string proxy_url = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
  const std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
  const ResolvedProxy use{ProxyKind::Use, ProxySource::Manual, proxy_url, "bypassed.test"};

  EXPECT_EQ(fetch("http://far.test/page", use), "via-proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "GET http://far.test/page HTTP/1.1");
  // Loopback is always in the bypass list.
  EXPECT_EQ(fetch(origin_url, use), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  // Direct ignores a proxy the environment names; Inherit keeps it.
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv np("no_proxy", "");
  EXPECT_EQ(fetch("http://far.test/again", ResolvedProxy{ProxyKind::Direct, ProxySource::Direct, "", std::nullopt})
                .rfind("curl: ", 0),
            0u);
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(fetch("http://far.test/env", ResolvedProxy{}), "via-proxy");
  EXPECT_EQ(proxy.requests().size(), 2u);

  test::LogCapture logs;
  const ResolvedProxy bad{ProxyKind::Use, ProxySource::Manual, "ftp://u:pw@127.0.0.1:1/x", std::nullopt};
  EXPECT_EQ(fetch("http://far.test/bad", bad), "via-proxy");  // default routing: the environment's proxy
  EXPECT_TRUE(logs.contains("proxy: invalid proxy ftp://127.0.0.1:1 (unsupported proxy scheme); using default routing"));
}

TEST_F(Proxy, PacFromALoopbackServer) {
  LocalServer pac("function F(){ return \"PROXY 10.9.9.9:8080\"; }");
  fake_scutil(table("  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://127.0.0.1:" +
                    std::to_string(pac.port()) + "/proxy.pac\n"));
  const ResolvedProxy r = system();
  EXPECT_EQ(r.source, ProxySource::SystemPac);
  EXPECT_EQ(r.url, "http://10.9.9.9:8080");
}

}  // namespace
}  // namespace morvet
