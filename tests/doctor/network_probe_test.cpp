// The network probe against a local server and a closed port, and the proxy decision it reports.
#include <gtest/gtest.h>

#include "doctor/network_probe.hpp"
#include "doctor/network_probe_seam.hpp"
#include "stores/settings.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Points the network probe at a local origin and checks the JSON it reports: the targets, the
// overall allOk flag and the proxy decision in effect. The origin override outlives a single test
// object, so the destructor clears it and no later test inherits it. The proxy mode comes from the
// settings store, which a test writes before the run that depends on it.
class NetworkProbe : public test::HomeTest {
 protected:
  ~NetworkProbe() override { set_network_probe_origin_for_tests(std::nullopt); }
};

std::string closed_origin() {
  // The listener gives its port up when l is destroyed on return, so the origin names a port where
  // nothing listens.
  test::LoopbackListener l;
  return "http://" + l.addr();
}

TEST_F(NetworkProbe, AnyHttpAnswerIsReachable) {
  test::FakeUpstream upstream([](const test::UpstreamRequest&, const test::FakeUpstream::Send& send) {
    // A 404 is enough: a target counts as reached once an HTTP answer arrives, whatever its
    // status.
    send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  set_network_probe_origin_for_tests("http://127.0.0.1:" + std::to_string(upstream.port()));
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.proxyMode = "none";
    return Status{};
  }));
  auto r = run_network_probe();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["allOk"], true);
  ASSERT_EQ((*r)["targets"].size(), 3u);
  EXPECT_EQ((*r)["targets"][0]["key"], "auth");
  EXPECT_TRUE((*r)["targets"][0]["url"].get<std::string>().ends_with("/.well-known/openid-configuration"));
  EXPECT_EQ((*r)["targets"][1]["status"], 404);
  EXPECT_EQ((*r)["effective"].dump(), R"({"decision":"direct","source":"direct","url":null})");
}

TEST_F(NetworkProbe, OfflineAndThroughAProxyWithCredentials) {
  set_network_probe_origin_for_tests(closed_origin());
  auto offline = run_network_probe();
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ((*offline)["allOk"], false);
  for (const auto& t : (*offline)["targets"]) {
    EXPECT_EQ(t["ok"], false);
    EXPECT_TRUE(t.contains("error"));
  }

  const std::string proxy = closed_origin();
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.proxyMode = "manual";
    s.proxyUrl = "http://someone:hunter2@" + proxy.substr(7);
    return Status{};
  }));
  auto via = run_network_probe();
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ((*via)["allOk"], false);
  EXPECT_EQ((*via)["effective"]["decision"], "use");
  const std::string shown = via->dump();
  // The whole report is searched, so the credentials may not turn up in a target's error text
  // either.
  EXPECT_EQ(shown.find("someone"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_TRUE((*via)["effective"]["url"].get<std::string>().starts_with(proxy)) << shown;
}

}  // namespace
}  // namespace morvet
