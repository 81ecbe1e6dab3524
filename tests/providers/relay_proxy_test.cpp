// The loopback relay against a local fake upstream: streaming, cleaning, forwarding and errors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent_config/agent_home_config.hpp"
#include "providers/config_tables.hpp"
#include "providers/http_client.hpp"
#include "providers/relay_proxy.hpp"
#include "support/fake_upstream.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeUpstream;
using test::http_call;
using test::read_file;
using test::write_file;

class RelayTest : public test::HomeTest {
 protected:
  void SetUp() override {
    auto p = relay_proxy_start();
    ASSERT_TRUE(p) << p.error();
    port_ = *p;
  }
  void TearDown() override {
    relay_proxy_stop();
    relay_proxy_set_upstream_timeout(RELAY_UPSTREAM_TIMEOUT);
  }

  void route(const std::string& id, const std::string& upstream) {
    write_file(agent_home_config_path(), read_config_text(agent_home_config_path()) + "[model." + id +
                                            "]\nbase_url = \"" + relay_url_for(port_, id) +
                                            "\"\napp_upstream_base_url = \"" + upstream + "\"\n");
  }
  std::string relay(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  test::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_low_{"no_proxy", "127.0.0.1,localhost"};
  uint16_t port_ = 0;
};

std::string error_json(const std::string& message) {
  return Json{{"error", {{"message", message}, {"type", "proxy_error"}}}}.dump();
}

TEST_F(RelayTest, StreamsCleanedEventsOneByOneAndForwardsTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool client_has_first = false;
  bool first_arrived_before_second = false;
  FakeUpstream up([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() + FakeUpstream::chunk("data:x\n\n"));
    {
      std::unique_lock<std::mutex> g(mu);
      first_arrived_before_second = cv.wait_for(g, std::chrono::seconds(5), [&] { return client_has_first; });
    }
    send(FakeUpstream::chunk("event: ping\ndata: {\"type\":\"ping\"}\n\n"));
    send(FakeUpstream::chunk("data: {\"cost\":0.2}\n\n"));
    send(FakeUpstream::chunk("data: {\"id\":\"c\",\"t\":\"caf\xC3"));
    send(FakeUpstream::chunk("\xA9\"}\n\ndata: [DONE]\n\n") + FakeUpstream::chunk_end());
  });
  route("acme", up.base() + "/v1/");

  auto reply = http_call("POST", relay("/r/acme/v1/chat/completions?stream=true"),
                         {"Authorization: Bearer sk-live", "X-Trace: a", "X-Trace: b", "Accept-Encoding: gzip",
                          "Content-Type: application/json", "Accept:"},
                         "{\"stream\":true}", [&](const std::string&) {
                           std::lock_guard<std::mutex> g(mu);
                           client_has_first = true;
                           cv.notify_all();
                         });
  ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
  EXPECT_TRUE(first_arrived_before_second);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  EXPECT_EQ(reply.body, "data: x\n\ndata: {\"id\":\"c\",\"t\":\"caf\xC3\xA9\"}\n\ndata: [DONE]\n\n");

  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions?stream=true");
  EXPECT_EQ(r.body, "{\"stream\":true}");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-live");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has_header("accept-encoding"));
  EXPECT_FALSE(r.has_header("accept"));
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(up.port()));
  std::vector<std::string> traces;
  for (const auto& [k, v] : r.headers)
    if (k == "X-Trace") traces.push_back(v);
  EXPECT_EQ(traces, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RelayTest, CrlfFramedEventsReachTheClientOneByOne) {
  FakeUpstream up([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() +
         FakeUpstream::chunk("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[]}\r\n\r\n"
                             ": OPENROUTER PROCESSING\r\n\r\ndata: {\"id\":\"c1\",\"choices\":[{\"delta\":"
                             "{\"content\":\"hi\"}}]}\r"));
    send(FakeUpstream::chunk("\n\r\ndata: [DONE]\r\n\r\n") + FakeUpstream::chunk_end());
  });
  route("crlf", up.base() + "/v1/");
  auto reply = http_call("POST", relay("/r/crlf/v1/chat/completions"), {"Content-Type: application/json"},
                         "{\"stream\":true}");
  ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
  EXPECT_EQ(reply.body,
            "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[]}\n\n"
            ": OPENROUTER PROCESSING\n\n"
            "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n");
}

TEST_F(RelayTest, RequestErrorsAre502WithTheJsonBody) {
  write_file(agent_home_config_path(), "[model.norelay]\nbase_url = \"" + relay_url_for(port_, "norelay") + "\"\n");
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"/r/acme", "missing provider id in path"},
      {"/r//v1/chat/completions", "unknown provider `` for proxy"},
      {"/x/acme/v1/models", "expected /r/{provider}/\u2026 got /x/acme/v1/models"},
      {"/r/norelay/v1/models", "provider `norelay` missing app_upstream_base_url"},
  };
  for (const auto& c : cases) {
    auto reply = http_call("GET", relay(c.path));
    EXPECT_EQ(reply.status, 502) << c.path;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, error_json(c.message)) << c.path;
  }
}

TEST_F(RelayTest, TargetUrlFromPathAndQuery) {
  route("acme", "https://up.test/v1/");
  struct Case {
    const char* path;
    const char* query;
    const char* url;
  } cases[] = {
      {"/r/acme/v1", nullptr, "https://up.test/v1"},
      {"/r/acme/v1/chat/completions", "stream=true", "https://up.test/v1/chat/completions?stream=true"},
      {"/r/acme/v1beta/models", nullptr, "https://up.test/v1/beta/models"},
      {"/r/acme/chat/completions", nullptr, "https://up.test/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    auto url = relay_target_url(c.path, c.query ? std::optional<std::string_view>(c.query) : std::nullopt);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.url);
  }
}

TEST_F(RelayTest, NonStreamAnswersPassUnchanged) {
  FakeUpstream up([&](const test::UpstreamRequest& r, const FakeUpstream::Send& send) {
    if (r.target == "/v1/auth") send(FakeUpstream::response(401, "application/json", "{\"error\":\"bad key\"}"));
    else send(FakeUpstream::response(200, "Text/Event-Stream", "data: {\"type\":\"ping\"}\n\n"));
  });
  route("acme", up.base() + "/v1");
  auto denied = http_call("GET", relay("/r/acme/v1/auth"));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.content_type, "application/json");
  EXPECT_EQ(denied.body, "{\"error\":\"bad key\"}");
  auto mixed_case = http_call("GET", relay("/r/acme/v1/other"));
  EXPECT_EQ(mixed_case.status, 200);
  EXPECT_EQ(mixed_case.body, "data: {\"type\":\"ping\"}\n\n");
}

// A whole answer past the cap is cut as it arrives and answered as an error, not held and passed on.
TEST_F(RelayTest, AWholeAnswerPastTheCapIsAnError) {
  const size_t total = 2 * RELAY_MAX_BODY_BYTES;
  FakeUpstream up([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(total) +
              "\r\nConnection: close\r\n\r\n"))
      return;
    const std::string piece(1 << 20, 'x');
    for (size_t sent = 0; sent < total && send(piece); sent += piece.size()) {
    }
  });
  route("acme", up.base());
  auto reply = http_call("POST", relay("/r/acme/v1/chat/completions"), {}, "{}");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_json("upstream body: reply over the 33554432 byte cap"));
}

TEST_F(RelayTest, CutUpstreamStreamReachesTheClientAsAnError) {
  FakeUpstream up([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() + FakeUpstream::chunk("data: 1\n\n") + FakeUpstream::chunk("data: {\"part"));
  });
  route("acme", up.base());
  auto reply = http_call("POST", relay("/r/acme/v1/chat/completions"), {}, "{}");
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "data: 1\n\n");
}

TEST_F(RelayTest, UpstreamTimeLimitReachesTheClientAsAnError) {
  relay_proxy_set_upstream_timeout(std::chrono::milliseconds(300));
  FakeUpstream up([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() + FakeUpstream::chunk("data: 1\n\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  });
  route("acme", up.base());
  auto reply = http_call("POST", relay("/r/acme/v1/responses"), {}, "{}");
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "data: 1\n\n");
}

TEST_F(RelayTest, UnreachableUpstreamIs502) {
  uint16_t dead;
  {
    FakeUpstream tmp([](const test::UpstreamRequest&, const FakeUpstream::Send&) {});
    dead = tmp.port();
  }
  route("acme", "http://127.0.0.1:" + std::to_string(dead));
  auto reply = http_call("GET", relay("/r/acme/v1/models"));
  EXPECT_EQ(reply.status, 502);
  auto j = Json::parse(reply.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("upstream: ")) << reply.body;
}

TEST_F(RelayTest, BodyLimitIsExactly32MiB) {
  FakeUpstream up([&](const test::UpstreamRequest& r, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", std::to_string(r.body.size())));
  });
  route("acme", up.base());
  std::string body(RELAY_MAX_BODY_BYTES, 'a');
  auto ok = http_call("POST", relay("/r/acme/v1/x"), {}, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::to_string(RELAY_MAX_BODY_BYTES));
  body.push_back('a');
  auto over = http_call("POST", relay("/r/acme/v1/x"), {}, body);
  EXPECT_EQ(over.status, 502) << over.error;
  EXPECT_EQ(over.body, error_json("read body: length limit exceeded"));
}

// Everything the relay sends back on one connection for `bytes`, until it closes (or 10 s pass).
std::string relay_raw_exchange(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(RelayTest, PipelinedRequestsAreRelayedOneAfterAnotherInOrder) {
  FakeUpstream up([&](const test::UpstreamRequest& r, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", r.target));
  });
  route("acme", up.base() + "/v1");
  const std::string answer = relay_raw_exchange(
      port_,
      "GET /r/acme/v1/one HTTP/1.1\r\nHost: x\r\n\r\nGET /r/acme/v1/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto one = answer.find("/v1/one");
  const auto two = answer.find("/v1/two");
  ASSERT_NE(one, std::string::npos) << answer;
  ASSERT_NE(two, std::string::npos) << answer;
  EXPECT_LT(one, two);
  EXPECT_EQ(up.requests().size(), 2u);
}

// The exit stops the relay as it stops the other servers: its port closes, and a later start listens anew.
TEST_F(RelayTest, AStopClosesTheRelayAndALaterStartListensAgain) {
  const std::string ask = "GET /r/none/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_NE(test::loopback_exchange(port_, ask), "");
  relay_proxy_stop();
  EXPECT_EQ(relay_proxy_port(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::loopback_exchange(port_, ask) != "" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test::loopback_exchange(port_, ask), "") << "the stopped relay still answers";
  auto again = relay_proxy_start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(relay_proxy_port(), *again);
  EXPECT_NE(test::loopback_exchange(*again, ask), "");
}

TEST_F(RelayTest, ConcurrentStartsShareOnePort) {
  auto a = std::async(std::launch::async, relay_proxy_start);
  auto b = std::async(std::launch::async, relay_proxy_start);
  EXPECT_EQ(*a.get(), port_);
  EXPECT_EQ(*b.get(), port_);
}

TEST_F(RelayTest, RoutingPassPointsGatewayProvidersAtTheRelay) {
  write_file(agent_home_config_path(),
             "[models]\ndefault = \"oc\"\n[model.oc]\nmodel = \"m\"\nbase_url = \"https://opencode.ai/zen/\"\n"
             "zzz = \"kept\"\napi_key = \"k\"\napp_base_url_full_path = false\ncontext_window = 64000\n"
             "[model.plain]\nbase_url = \"http://127.0.0.1:1/r/plain/v1\"\n");
  test::LogCapture logs;
  auto changed = relay_route_providers();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  std::string text = read_file(agent_home_config_path());
  auto tables = parse_provider_tables(text);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].id, "plain");  // untouched, the rewritten one moved to the end
  EXPECT_EQ(*tables[0].get("base_url"), "http://127.0.0.1:1/r/plain/v1");
  EXPECT_EQ(*tables[1].get("base_url"), relay_url_for(port_, "oc"));
  EXPECT_EQ(*tables[1].get("app_upstream_base_url"), "https://opencode.ai/zen/v1");
  EXPECT_NE(text.find("context_window = 64000\napp_upstream_base_url = \"https://opencode.ai/zen/v1\"\n"
                      "app_base_url_full_path = false\nzzz = \"kept\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_models_default(text), "oc");
  auto again = relay_route_providers();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(agent_home_config_path()), text);
  auto msgs = logs.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "repaired provider base_url(s) via stream-sanitize proxy"), 1);
}

}  // namespace
}  // namespace morvet
