// The libcurl client against local servers on 127.0.0.1: redirects checked hop by hop, credentials
// kept to their origin, responses and cut-short bodies reported as such.
#include <gtest/gtest.h>

#include "installer/http_fetcher.hpp"
#include "providers/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

std::unique_ptr<HttpFetcher> client(bool follow, std::function<bool(std::string_view)> allowed = {}) {
  HttpClientOptions o;
  o.user_agent = "test-agent";
  o.connect_timeout = 5s;
  o.total_timeout = 10s;
  o.follow_redirects = follow;
  o.redirect_allowed = std::move(allowed);
  o.protocols = "http";
  auto c = curl_client_factory()(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

class CurlFetcherTest : public HomeTest {};

TEST_F(CurlFetcherTest, RefusedRedirectIsNeverContacted) {
  FakeUpstream target([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "payload"));
  });
  FakeUpstream origin([&](const UpstreamRequest&, const FakeUpstream::Send& send) { send(redirect_to(target.base() + "/x")); });
  auto c = client(true, [&](std::string_view url) { return !url.starts_with(target.base()); });
  bool head_seen = false;
  auto r = c->stream(origin.base() + "/start", {}, [&](const HttpResponseHead&) -> Status {
    head_seen = true;
    return {};
  }, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FetchFailure::Kind::RedirectRefused);
  EXPECT_EQ(r.error().url, target.base() + "/x");
  EXPECT_FALSE(head_seen);
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(CurlFetcherTest, FollowedRedirectsKeepCredentialsToTheirOrigin) {
  FakeUpstream other([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "done"));
  });
  FakeUpstream origin([&](const UpstreamRequest& req, const FakeUpstream::Send& send) {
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
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(origin.requests()[1].header("authorization"), "Bearer t");
  EXPECT_EQ(origin.requests()[1].header("user-agent"), "test-agent");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("authorization"));
  EXPECT_EQ(other.requests()[0].header("accept"), "text/html");
}

TEST_F(CurlFetcherTest, ResponsesWithoutFollowingAndCutShortBodies) {
  FakeUpstream server([](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    if (req.target == "/moved") {
      send(redirect_to("/releases/tag/v1.2.3"));
    } else if (req.target == "/missing") {
      send(FakeUpstream::response(404, "text/plain", "nope"));
    } else {
      send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    }
  });
  auto c = client(false);
  auto moved = c->get(server.base() + "/moved", {});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->head.status, 302);
  EXPECT_EQ(moved->head.header("location"), "/releases/tag/v1.2.3");

  auto missing = c->get(server.base() + "/missing", {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body, "nope");

  auto cut = c->get(server.base() + "/cut", {});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->head.content_length, 100u);
  EXPECT_EQ(cut->body, "only ten b");
  EXPECT_TRUE(cut->body_error.has_value());
}

TEST_F(CurlFetcherTest, NoServerIsATransportFailure) {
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

TEST(HttpStatusText, CodesAndOrigins) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599");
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
  auto c = curl_client_factory()(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(PublicAddressTest, RefusesLoopbackPrivateAndLinkLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},          {"93.184.216.34", true}, {"2606:4700::1111", true},
      {"127.0.0.1", false},       {"127.9.9.9", false},    {"10.1.2.3", false},
      {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.1.1", false},     {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},         {"224.0.0.1", false},    {"::1", false},
      {"::", false},              {"fe80::1", false},      {"fd00::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"localhost", false},       {"", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_public_address(address), expected) << address;
}

class AddressCheckTest : public HomeTest {};

TEST_F(AddressCheckTest, RefusedFirstHopIsNeverContacted) {
  FakeUpstream server([](const UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "text/plain", "secret"));
  });
  auto c = address_checked_client(is_public_address);
  auto r = c->get(server.base() + "/x", {});
  ASSERT_FALSE(r.has_value());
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

}  // namespace
}  // namespace morvet
