// API keys: storing and clearing, the masked view, and the provider ping against a local HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent_config/agent_home_config.hpp"
#include "providers/api_keys.hpp"
#include "providers/config_tables.hpp"
#include "providers/ping.hpp"
#include "stores/secrets.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

// Answers every request with one fixed status line (and an optional Location), records the request heads.
class FakeHttpServer {
 public:
  FakeHttpServer(int status, std::string location = {}) : status_(status), location_(std::move(location)) {
    fd_ = test::listen_on_loopback(port_);
    // The thread starts in the constructor's body, after the members are initialised and the
    // socket listens. serve() uses fd_, the mutex and the request list right away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutting the socket down makes a waiting accept fail, which ends serve(). A
  // join before that would wait for a connection that may not come.
  ~FakeHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Returns a copy made under the lock, because the server thread may be adding a request at the
  // same time.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // TCP may deliver the head in pieces, so reading goes on until the blank line that ends it.
      // If the client closes early, what has arrived is recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the reply goes out, so a caller that has its answer finds the request in
        // the list without waiting.
        requests_.push_back(head);
      }
      // The length 2 is the {} body added below. That body is appended outside fmt::format, where
      // the braces would be a placeholder.
      std::string reply = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\nConnection: close\r\n", status_);
      if (!location_.empty()) reply += "Location: " + location_ + "\r\n";
      reply += "\r\n{}";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int status_;
  std::string location_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class ApiKeysTest : public HomeTest {
 protected:
  // The secrets cache outlives a single test. Clearing it before and after keeps one test's keys
  // from showing up under the home of the next.
  ApiKeysTest() { clear_secrets_cache(); }
  ~ApiKeysTest() override { clear_secrets_cache(); }
  // The fields are official key, relay URL, relay key and default model. The two nullopt leave
  // what is stored as it is.
  void relay(const std::string& url, const std::string& key) {
    ASSERT_TRUE(set_app_secrets({std::nullopt, url, key, std::nullopt}));
  }
};

TEST_F(ApiKeysTest, SetClearsBlankKeysAndKeepsTextsAsGiven) {
  ASSERT_TRUE(set_app_secrets({" sk-official ", "https://relay.example", "rk-1", "m1"}));
  // An unset field means "leave it", which is why the keys from the first call are still there
  // below.
  ASSERT_TRUE(set_app_secrets({std::nullopt, std::nullopt, std::nullopt, "m2"}));
  SecretsFile s = load_app_secrets();
  EXPECT_EQ(s.officialApiKey, " sk-official ");
  EXPECT_EQ(s.relayApiKey, "rk-1");
  EXPECT_EQ(s.defaultModel, "m2");
  // Blank and unset differ: a key of blanks or an empty model clears the stored value, while the
  // URL of three blanks is kept as text.
  ASSERT_TRUE(set_app_secrets({std::nullopt, "   ", "   ", ""}));
  s = load_app_secrets();
  EXPECT_EQ(s.relayBaseUrl, "   ");
  EXPECT_FALSE(s.relayApiKey);
  EXPECT_FALSE(s.defaultModel);
  EXPECT_EQ(s.officialApiKey, " sk-official ");
}

TEST_F(ApiKeysTest, MaskedViewHoldsNoKeyBytes) {
  const std::string official = "sk-OFFICIAL-0123456789abcdef";
  const std::string relay_key = "rk-RELAY-fedcba9876543210";
  ASSERT_TRUE(set_app_secrets({official, "https://relay.example/v1", relay_key, "m1"}));
  const Json v = secrets_masked_view();
  EXPECT_EQ(v["hasOfficialKey"], true);
  EXPECT_EQ(v["hasRelayKey"], true);
  EXPECT_EQ(v["relayBaseUrl"], "https://relay.example/v1");
  EXPECT_EQ(v["defaultModel"], "m1");
  EXPECT_EQ(v["providerCount"], 0);
  EXPECT_EQ(v["secretsBackend"], "file");
  const std::string text = v.dump();
  // Slides a window of 6 bytes over each key, 23 windows for the 28-byte official one, and looks
  // for it in the whole view. A mask that showed six or more characters in a row would fail.
  for (const std::string& key : {official, relay_key}) {
    for (size_t i = 0; i + 6 <= key.size(); ++i) {
      EXPECT_EQ(text.find(key.substr(i, 6)), std::string::npos) << key.substr(i, 6);
    }
  }
  // Empty strings clear the fields, and the view then shows null for URL and model instead of an
  // empty text.
  ASSERT_TRUE(set_app_secrets({"", "", "", ""}));
  const Json empty = secrets_masked_view();
  EXPECT_EQ(empty["hasOfficialKey"], false);
  EXPECT_TRUE(empty["relayBaseUrl"].is_null());
  EXPECT_TRUE(empty["defaultModel"].is_null());
}

TEST_F(ApiKeysTest, PingMapsStatuses) {
  struct Case {
    int status;
    bool ok;
    const char* klass;
    const char* message;
  };
  // 401 and 403 share one result, 5xx has a message of its own, and other failures just name the
  // status.
  const Case cases[] = {{200, true, "OK", "Ping OK"},
                        {401, false, "AUTH_FAILED", "Provider rejected credentials (401/403)"},
                        {403, false, "AUTH_FAILED", "Provider rejected credentials (401/403)"},
                        {404, false, "NETWORK_PROVIDER", "HTTP 404"},
                        {503, false, "NETWORK_PROVIDER", "Provider server error"}};
  for (const auto& c : cases) {
    FakeHttpServer server(c.status);
    // The slashes at the end of the URL must go, or the path would come out as ///models. The
    // key's outer blanks stay, so the header below has two spaces after Bearer.
    relay(server.base() + "//", " rk key ");
    auto r = ping_provider(std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ok, c.ok) << c.status;
    EXPECT_EQ(r->klass, c.klass) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->message, c.message);
    const auto reqs = server.requests();
    // One request per ping: a 503 isn't tried again.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("GET /models HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("Authorization: Bearer  rk key \r\n"), std::string::npos);
  }
}

TEST_F(ApiKeysTest, PingNeverFollowsARedirectWithTheKey) {
  // Created first because its port goes into the Location header of the server that redirects.
  FakeHttpServer other(200);
  FakeHttpServer server(302, other.base() + "/models");
  relay(server.base(), "rk-secret");
  auto r = ping_provider(std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "HTTP 302");
  // The redirect target got no request at all, so the relay key didn't reach it. The 302 is
  // reported like any other status that isn't a success.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ApiKeysTest, PingWithoutARelayKeyChecksLocally) {
  // A relay URL without a key sends no request, so the result has no HTTP status.
  ASSERT_TRUE(set_app_secrets({std::nullopt, "http://127.0.0.1:1", std::nullopt, std::nullopt}));
  auto r = ping_provider();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->klass, "AUTH_FAILED");
  EXPECT_FALSE(r->status);
  // The unset status is left out of the JSON, and klass is written as "class", a word C++
  // reserves.
  EXPECT_EQ(Json(*r).dump(),
            R"({"ok":false,"class":"AUTH_FAILED","message":"No provider configured. Use Onboarding: official key, relay, or import."})");
  ASSERT_TRUE(set_app_secrets({"sk", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(ping_provider()->message, "Official API key stored (not verified over network without base_url).");
  // The check reads the agent CLI's own login file, not the workbench's CLI home.
  write_file(home_.home() / ".morvet" / "auth.json", "{}");
  EXPECT_EQ(ping_provider()->message, "Official API key stored (not verified over network without base_url).");
  // Once the login file exists, it decides the message, ahead of the official key that is still
  // stored.
  write_file(home_.home() / ".zivo" / "auth.json", "{}");
  EXPECT_EQ(ping_provider()->message, "CLI auth.json present (cached_token). Use Doctor + real chat to verify.");
}

TEST_F(ApiKeysTest, PingWithNoResponseIsANetworkResult) {
  // The address has port 0, so the system picks a free one at bind, and getsockname tells which.
  // Closing the socket then leaves a port that refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // nothing listens there now
  relay(fmt::format("http://127.0.0.1:{}", port), "rk");
  auto r = ping_provider(std::chrono::seconds(5));
  // A failed connection is an ordinary result with a class and a message, not an error of the
  // call; having no status tells it from an HTTP failure.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->klass, "NETWORK_PROVIDER");
  EXPECT_FALSE(r->status);
  EXPECT_FALSE(r->message.empty());
}

}  // namespace
}  // namespace morvet


namespace morvet {
namespace {

TEST_F(ApiKeysTest, MaskedViewPrefersTheProviderSetup) {
  // No relay key is stored here, so the hasRelayKey found below must come from the api_key in the
  // agent's config file.
  ASSERT_TRUE(set_app_secrets({std::nullopt, "https://secrets.example", std::nullopt, "secret-model"}));
  ASSERT_TRUE(load_providers_config());
  write_file(agent_home_config_path(),
             "[models]\ndefault = \"b\"\n[model.a]\nbase_url = \"https://a.test/v1\"\n"
             "[model.b]\nbase_url = \"https://b.test/v1\"\napi_key = \"pk-PROVIDERKEY123\"\n");
  const Json v = secrets_masked_view();
  EXPECT_EQ(v["providerCount"], 2);
  EXPECT_EQ(v["hasRelayKey"], true);
  // The URL is that of the default model b, not of a, which stands first, nor the one in the
  // secrets file.
  EXPECT_EQ(v["relayBaseUrl"], "https://b.test/v1");
  EXPECT_EQ(v["defaultModel"], "b");
  EXPECT_EQ(v.dump().find("PROVIDERKEY"), std::string::npos);
}

}  // namespace
}  // namespace morvet
