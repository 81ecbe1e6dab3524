// The HTTP client's general request against a local server: the request as the caller words it, the
// response streamed, HEAD, and the time limit and size cap on a body.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text_util.hpp"
#include "net/http_fetcher.hpp"
#include "support/fake_upstream.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;
using test::UpstreamRequest;

// The options come by value, so forcing plain http here leaves the caller's copy alone and
// overrides any protocols a test has set.
std::unique_ptr<HttpFetcher> request_client(HttpClientOptions o = {}) {
  o.protocols = "http";
  auto c = curl_factory_with_proxy_choice(nullptr)(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// What a request brought back, each piece of the body kept apart.
struct Received {
  std::optional<HttpResponseHead> head;
  // Counts the calls of the head callback, so a test can tell one head from several.
  int heads = 0;
  std::vector<std::string> pieces;
  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Fills `got` from the two callbacks while the request runs. Nothing here clears it, so each
// request needs a fresh Received; after a failure it still holds whatever arrived before the
// error.
FetchResult<void> send_request(HttpFetcher& client, const HttpRequest& req, Received& got,
                               const std::function<void()>& on_piece = {}) {
  return client.request(
      req,
      [&](const HttpResponseHead& h) -> Status {
        got.head = h;
        ++got.heads;
        return {};
      },
      [&](std::string_view piece) -> Status {
        // The piece is a view, so its bytes are copied to outlive the callback.
        got.pieces.emplace_back(piece);
        // Runs after the piece is stored and still inside the body callback, so a test can signal
        // the server in mid-transfer.
        if (on_piece) on_piece();
        return {};
      });
}

// The request's headers without the two the transport adds.
std::vector<std::pair<std::string, std::string>> caller_headers(const UpstreamRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) {
    // The match is on exact case, and the other headers keep their order, spelling and repeats,
    // which the comparison with the caller's list relies on.
    if (k != "Host" && k != "Content-Length") out.emplace_back(k, v);
  }
  return out;
}

TEST(HttpRequestTest, MethodHeadersAndBodyGoOutExactlyAsGiven) {
  FakeUpstream up([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(201, "text/plain", "ok"));
  });
  // A body past 1 MiB is where libcurl would add its own Expect header.
  const std::string big(1024 * 1024 + 1, 'b');
  // The cases cover a repeated name, an empty value, a lower-case name, no headers at all, and
  // bodies from empty to one byte past 1 MiB.
  struct Case {
    std::string method;
    HttpHeaders headers;
    std::string body;
  } cases[] = {
      {"POST", {{"Content-Type", "application/json"}, {"X-Trace", "a"}, {"X-Trace", "b"}}, "{\"a\":1}"},
      {"PUT", {{"Authorization", "Bearer t"}}, big},
      {"GET", {{"X-Empty", ""}, {"Accept", "text/event-stream"}}, ""},
      {"DELETE", {}, ""},
      {"PATCH", {{"content-type", "text/plain"}}, "x"},
  };
  auto client = request_client();
  for (const auto& c : cases) {
    Received got;
    auto done = send_request(*client, HttpRequest{c.method, up.base() + "/p?q=1", c.headers, c.body}, got);
    ASSERT_TRUE(done.has_value()) << c.method << ": " << done.error().text;
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, 201) << c.method;
    EXPECT_EQ(got.body(), "ok") << c.method;
    const auto r = up.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/p?q=1");
    EXPECT_EQ(r.body, c.body) << c.method;
    // Compares whole lists, so X-Trace must arrive twice, "a" before "b", X-Empty must arrive with
    // its empty value, and one header added by the client would fail the case.
    EXPECT_EQ(caller_headers(r), (std::vector<std::pair<std::string, std::string>>(c.headers.begin(), c.headers.end())))
        << c.method;
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(up.port()));
  }
}

TEST(HttpRequestTest, TheBodyIsHandedOnAsItArrives) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  bool first_before_rest = false;
  // The server holds back "two" until the client has reported "one". A client that gathered the
  // whole body first would let the wait run out after 5 s and leave first_before_rest false.
  FakeUpstream up([&](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() + FakeUpstream::chunk("one"));
    {
      std::unique_lock g(mu);
      // The predicate also covers a piece that was reported before this wait began.
      first_before_rest = cv.wait_for(g, 5s, [&] { return first_seen; });
    }
    send(FakeUpstream::chunk("two") + FakeUpstream::chunk_end());
  });
  auto client = request_client();
  Received got;
  auto done = send_request(*client, HttpRequest{"POST", up.base() + "/s", {}, "{}"}, got, [&] {
    std::lock_guard g(mu);
    first_seen = true;
    cv.notify_all();
  });
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_TRUE(first_before_rest);
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.head->header("content-type"), "text/event-stream");
  // The pieces cannot merge, because "two" is sent after "one" was handed over; the closing chunk
  // adds no piece of its own.
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpRequestTest, HeadAsksForNoBodyAndRedirectsComeBackAsTheyAre) {
  FakeUpstream up([](const UpstreamRequest& r, const FakeUpstream::Send& send) {
    if (r.target == "/moved") {
      send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  });
  HttpClientOptions o;
  // Switched on to show that request() still hands a 302 back to its caller.
  o.follow_redirects = true;
  auto client = request_client(o);
  Received head;
  auto done = send_request(*client, HttpRequest{"HEAD", up.base() + "/h", {}, {}}, head);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(head.head->status, 200);
  // The length comes from the header alone: the server announces 5 bytes and sends none.
  EXPECT_EQ(head.head->content_length, 5u);
  EXPECT_TRUE(head.pieces.empty());
  EXPECT_EQ(up.requests().back().method, "HEAD");

  Received moved;
  ASSERT_TRUE(send_request(*client, HttpRequest{"GET", up.base() + "/moved", {}, {}}, moved).has_value());
  EXPECT_EQ(moved.head->status, 302);
  // One HEAD and one GET. Following the redirect would have made a third request, for /elsewhere.
  EXPECT_EQ(up.requests().size(), 2u);
}

TEST(HttpRequestTest, AnUpstreamThatStallsMidBodyHitsTheTimeLimit) {
  FakeUpstream up([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::stream_head() + FakeUpstream::chunk("part"));
    // Keeps the answer unfinished for 1500 ms, five times the client's limit of 300 ms, so the
    // limit has to end the transfer.
    std::this_thread::sleep_for(1500ms);
  });
  HttpClientOptions o;
  o.total_timeout = 300ms;
  auto client = request_client(o);
  Received got;
  auto done = send_request(*client, HttpRequest{"GET", up.base() + "/stall", {}, {}}, got);
  ASSERT_FALSE(done.has_value());
  // The head and one chunk had already come, so the failure is reported as one of the body.
  EXPECT_EQ(done.error().kind, FetchFailure::Kind::Body);
  EXPECT_NE(ascii_lower(done.error().text).find("timed out"), std::string::npos) << done.error().text;
  // The piece delivered before the timeout stays with the caller.
  EXPECT_EQ(got.body(), "part");
}

TEST(HttpRequestTest, ABodyPastTheCapStopsTheTransfer) {
  FakeUpstream up([](const UpstreamRequest& r, const FakeUpstream::Send& send) {
    // Sends 11 bytes for /over and 10 for any other target, one past the cap and exactly at it.
    send(FakeUpstream::response(200, "text/plain", std::string(r.target == "/over" ? 11 : 10, 'x')));
  });
  HttpClientOptions o;
  o.max_body_bytes = 10;
  auto client = request_client(o);

  Received fits;
  ASSERT_TRUE(send_request(*client, HttpRequest{"GET", up.base() + "/fits", {}, {}}, fits).has_value());
  // A body of exactly the cap passes whole; the limit is inclusive.
  EXPECT_EQ(fits.body(), std::string(10, 'x'));

  Received over;
  auto done = send_request(*client, HttpRequest{"GET", up.base() + "/over", {}, {}}, over);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, FetchFailure::Kind::Body);
  EXPECT_EQ(done.error().text, "response body larger than 10 bytes");

  // The collecting helpers keep what came and say why the body stopped.
  auto collected = client->get(up.base() + "/over", {});
  // Unlike request(), get() still returns a value here, and the reason for the cut is in
  // body_error.
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(collected->body_error, "response body larger than 10 bytes");
}

}  // namespace
}  // namespace morvet
