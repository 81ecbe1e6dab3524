// The libcurl client against local servers on 127.0.0.1: redirects checked hop by hop, credentials
// kept to their origin, responses and cut-short bodies reported as such.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/http_fetcher.hpp"
#include "net/http_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/inheritable_sockets.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// Runs the libcurl-backed fetcher against servers started inside the test process, so a test can
// check both what the client returned and what each server received. Two helpers build clients
// from options: one takes a check on redirect URLs, the other a check on the addresses connected
// to. A refused hop has to show on both sides, as a typed failure from the client and as no
// request recorded at a local server it was aimed at. The table tests exercise the address and URL
// rules by themselves, without a request.
std::unique_ptr<HttpFetcher> client(bool follow, std::function<bool(std::string_view)> allowed = {}) {
  HttpClientOptions o;
  o.user_agent = "test-agent";
  o.connect_timeout = 5s;
  o.total_timeout = 10s;
  o.follow_redirects = follow;
  o.redirect_allowed = std::move(allowed);
  o.protocols = "http";
  auto c = curl_factory_with_proxy_choice(nullptr)(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The body is the five bytes that Content-Length announces, so the response is complete, and
// Connection: close keeps the next hop from reusing this connection. The location is inserted as
// given: an absolute URL or a path such as /second both work.
std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

class CurlFetcherTest : public HomeTest {};

// The client's connection is close-on-exec while it is open (libcurl's own would be inherited). The
// socket pair libcurl keeps inside for its wake-ups is its own and stays inheritable: every spawn of
// the app closes what it does not pass.
TEST_F(CurlFetcherTest, TheConnectionIsCloseOnExec) {
  auto server = net::start_http_server({}, [](const net::HttpRequest&, net::HttpRespond respond) {
    respond(net::HttpReply{net::HttpResponse::text(200, "hello"), std::nullopt});
  });
  ASSERT_TRUE(server);
  // A non-empty start value makes the final comparison fail if the head callback never runs; an
  // empty list would pass without any look having been taken.
  std::vector<std::string> seen = {"not looked"};
  auto done = client(false)->stream(
      "http://127.0.0.1:" + std::to_string(server->port) + "/", {},
      [&](const HttpResponseHead&) {
        // Taken inside the head callback because the connection is still in use there. Asking for
        // AF_INET alone keeps libcurl's internal socket pair out of the list.
        seen = inheritable_sockets(AF_INET);
        return Status{};
      },
      [](std::string_view) { return Status{}; });
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, std::vector<std::string>{});
}

TEST_F(CurlFetcherTest, RefusedRedirectIsNeverContacted) {
  // This server would answer 200, so a client that followed the redirect would return success and
  // leave a request recorded here.
  FakeUpstream target([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "payload"));
  });
  FakeUpstream origin(
      [&](const UpstreamRequest&, const FakeUpstream::Send& send) { send(redirect_to(target.base() + "/x")); });
  auto c = client(true, [&](std::string_view url) { return !url.starts_with(target.base()); });
  bool head_seen = false;
  auto r = c->stream(
      origin.base() + "/start", {},
      [&](const HttpResponseHead&) -> Status {
        head_seen = true;
        return {};
      },
      [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FetchFailure::Kind::RedirectRefused);
  // The failure carries the URL of the refused hop, not the one the caller asked for.
  EXPECT_EQ(r.error().url, target.base() + "/x");
  // The head of the refused 302 is not handed to the caller either; the failure is the only
  // result.
  EXPECT_FALSE(head_seen);
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(CurlFetcherTest, FollowedRedirectsKeepCredentialsToTheirOrigin) {
  FakeUpstream other([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "done"));
  });
  FakeUpstream origin([&](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    // The chain is /start, then /second on the same server, then /final on the other one. The two
    // servers differ only in port, which is enough to make them different origins.
    if (req.target == "/start") {
      send(redirect_to("/second"));  // same origin
    } else {
      send(redirect_to(other.base() + "/final"));
    }
  });
  auto c = client(true);
  auto r = c->get(origin.base() + "/start", {{"Authorization", "Bearer t"}, {"Accept", "text/html"}});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.final_url, other.base() + "/final");
  EXPECT_EQ(r->body, "done");
  // Stops the test here if a hop is missing, since the checks below index the second recorded
  // request.
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(origin.requests()[1].header("authorization"), "Bearer t");
  EXPECT_EQ(origin.requests()[1].header("user-agent"), "test-agent");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("authorization"));
  // Accept still arrives after the change of origin, so the missing Authorization header is a
  // selective removal and not the loss of all caller headers.
  EXPECT_EQ(other.requests()[0].header("accept"), "text/html");
}

TEST_F(CurlFetcherTest, ResponsesWithoutFollowingAndCutShortBodies) {
  FakeUpstream server([](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    if (req.target == "/moved") {
      send(redirect_to("/releases/tag/v1.2.3"));
    } else if (req.target == "/missing") {
      send(FakeUpstream::response(404, "text/plain", "nope"));
    } else {
      // Announces 100 bytes but sends 10, then ends the connection.
      send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    }
  });
  auto c = client(false);
  auto moved = c->get(server.base() + "/moved", {});
  ASSERT_TRUE(moved.has_value());
  // With following off, a 302 is an ordinary response and its Location is left unresolved, as the
  // server sent it.
  EXPECT_EQ(moved->head.status, 302);
  EXPECT_EQ(moved->head.header("location"), "/releases/tag/v1.2.3");

  auto missing = c->get(server.base() + "/missing", {});
  // An HTTP error status still counts as a successful fetch; the failure branch is for requests
  // that got no usable response.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body, "nope");

  auto cut = c->get(server.base() + "/cut", {});
  // A body cut short does not turn the result into a failure: the head and the 10 bytes received
  // are kept, and body_error is what tells the caller that they are incomplete.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->head.content_length, 100u);
  EXPECT_EQ(cut->body, "only ten b");
  EXPECT_TRUE(cut->body_error.has_value());
}

TEST_F(CurlFetcherTest, NoServerIsATransportFailure) {
  // The inner block destroys the server before the request is made, which leaves an address whose
  // port was just valid but no longer has a listener.
  std::string dead;
  {
    FakeUpstream gone([](const UpstreamRequest&, const FakeUpstream::Send&) {});
    dead = gone.base();
  }
  auto r = client(false)->get(dead + "/x", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FetchFailure::Kind::Transport);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(UrlOrigin, SchemeAndAuthority) {
  // Scheme and host are lowercased, the user part, path and query are dropped, and the explicit
  // port stays.
  EXPECT_EQ(url_origin("HTTPS://User@Host:8443/a?b"), "https://host:8443");
  EXPECT_EQ(url_origin("no-scheme"), std::nullopt);
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

std::unique_ptr<HttpFetcher> address_checked_client(std::function<bool(std::string_view)> allowed) {
  HttpClientOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 10s;
  o.follow_redirects = true;
  o.protocols = "http";
  o.address_allowed = std::move(allowed);
  auto c = curl_factory_with_proxy_choice(nullptr)(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(PublicAddressTest, RefusesLoopbackPrivateAndLinkLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"localhost", false},
      {"", false},
      // Forms wrapping an IPv4 address follow it: 6to4, NAT64, Teredo (server, client xor 0xff).
      {"2002:7f00:1::", false},
      {"2002:c0a8:101::1", false},
      {"2002:0808:0808::1", true},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::8.8.8.8", false},
      {"2001:0:7f00:1::f7f7:f7f7", false},
      {"2001:0:808:808::80ff:fffe", false},
      {"2001:0:808:808::f7f7:f7f7", true},
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::8.8.8.8", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_public_address(address), expected) << address;
}

TEST(TokenUrlTest, HttpsOrLoopbackOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/x", true},   {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:8080/a", true},     {"http://127.9.0.1/", true},
      {"http://localhost:3000", true},       {"http://[::1]:9/", true},
      {"http://api.example.com/x", false},   {"http://10.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false}, {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},           {"not a url", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_token_url(url).has_value(), ok) << url;
}

// A client carrying credentials refuses a plain-http hop elsewhere, a redirect to one too.
class TokenClientTest : public HomeTest {};

TEST_F(TokenClientTest, NeverContactsAPlainHttpHostElsewhere) {
  FakeUpstream origin(
      [](const UpstreamRequest&, const FakeUpstream::Send& send) { send(redirect_to("http://192.0.2.10/next")); });
  HttpClientOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 10s;
  o.follow_redirects = true;
  // Both protocols are allowed, so the refusals below come from the loopback rule and not from the
  // protocol list.
  o.protocols = "http,https";
  o.plain_http_loopback_only = true;
  auto c = curl_factory_with_proxy_choice(nullptr)(o);
  ASSERT_TRUE(c);
  auto first = (*c)->get("http://192.0.2.10/x", {{"Authorization", "Bearer t"}});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, FetchFailure::Kind::Transport);
  EXPECT_EQ(first.error().text,
            "refusing to send credentials to http://192.0.2.10: only https, or plain http to a loopback address");
  // No Authorization header is passed this time and the redirect is still refused: the rule
  // follows the client's option, not the headers of one request. The first hop passes because the
  // origin is on loopback.
  auto moved = (*c)->get(origin.base() + "/start", {});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, FetchFailure::Kind::RedirectRefused);
  EXPECT_EQ(origin.requests().size(), 1u);
}

class AddressCheckTest : public HomeTest {};

TEST_F(AddressCheckTest, RefusedFirstHopIsNeverContacted) {
  FakeUpstream server([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "secret"));
  });
  auto c = address_checked_client(is_public_address);
  auto r = c->get(server.base() + "/x", {});
  ASSERT_FALSE(r.has_value());
  // A refused first hop is reported as Transport; RedirectRefused is kept for hops reached through
  // a Location header.
  EXPECT_EQ(r.error().kind, FetchFailure::Kind::Transport);
  EXPECT_NE(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AddressCheckTest, RedirectToPrivateOrLinkLocalAddressIsRefused) {
  for (const std::string target : {"http://10.0.0.7:9/x", "http://192.168.3.4/", "http://[fe80::1]/"}) {
    FakeUpstream origin([&](const UpstreamRequest&, const FakeUpstream::Send& send) { send(redirect_to(target)); });
    // The test server itself lives on the loopback address; only it is let through.
    auto c = address_checked_client([](std::string_view a) { return a == "127.0.0.1" || is_public_address(a); });
    auto r = c->get(origin.base() + "/start", {});
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().kind, FetchFailure::Kind::RedirectRefused) << target << ": " << r.error().text;
    EXPECT_EQ(r.error().url, target);
    EXPECT_EQ(origin.requests().size(), 1u);
  }
}

// A URL naming an IPv6 literal is checked as it is and fetched without a resolve entry (libcurl
// cannot read one whose host is an IPv6 literal).
TEST_F(AddressCheckTest, AnIpv6LiteralIsCheckedAndFetched) {
  // A hand-made listener on ::1. The port stays zero from the initialisation of sa, so the system
  // picks a free one.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Reads back the port chosen by bind, which the URL needs.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string url = fmt::format("http://[::1]:{}/x", ntohs(sa.sin6_port));
  // Serves exactly one connection. If the refused client connected after all, it would use up that
  // single accept and the permitted fetch would get no reply.
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nv6";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto refused = address_checked_client(is_public_address)->get(url, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "address ::1 of host ::1 not allowed");
  auto r = address_checked_client([](std::string_view a) { return a == "::1"; })->get(url, {});
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes an accept that no client reached, so the join cannot hang. The
  // descriptor is closed only after the thread has finished with it.
  server.join();
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "v6");
}

}  // namespace
}  // namespace morvet
