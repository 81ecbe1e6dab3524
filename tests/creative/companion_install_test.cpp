// The companion app install against a download host on 127.0.0.1, with hdiutil and ditto faked on PATH.
#include <gtest/gtest.h>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "creative/companion.hpp"
#include "creative/companion_install.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class CompanionInstall : public HomeTest {
 protected:
  CompanionInstall() {
    bundle(mount_ / "tavo.app", kCompanionBundleId);
    home_.add_program("hdiutil", "echo \"$@\" >> " + tool_log_.string() +
                                     "\ncase \"$1\" in attach) echo '<plist><dict><key>mount-point</key>\n<string> " +
                                     mount_.string() + " </string></dict></plist>';; esac");
    home_.add_program("ditto", "echo ditto \"$@\" >> " + tool_log_.string() + "\n/bin/cp -R \"$1\" \"$2\"");
  }
  static void bundle(const fs::path& app, const std::string& id) {
    write_file(app / "Contents/Info.plist",
               "<plist><dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>");
  }
  void publish(const Json& macos) {
    std::lock_guard<std::mutex> g(mu_);
    latest_ = Json{{"downloads", {{"macos", macos}}}}.dump();
  }
  Json release(const std::string& digest) const {
    return {{"url", server_.base() + "/dl/tavo.dmg"}, {"sha256", digest}, {"bundleId", kCompanionBundleId}};
  }
  Result<Json> install(bool supported = true) {
    return family_companion_install({curl_client_factory(), supported, system_apps_.path()});
  }
  std::string tools() const { return fs::exists(tool_log_) ? read_file(tool_log_) : ""; }
  size_t dmg_requests() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/dl/tavo.dmg" ? 1 : 0;
    return n;
  }
  bool temp_is_empty() const { return fs::is_empty(tmp_.path()); }

  const std::string dmg_ = "disk image bytes";
  std::mutex mu_;
  std::string latest_;
  TempDir system_apps_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  fs::path mount_ = home_.root() / "mnt";
  fs::path tool_log_ = home_.root() / "tools.log";
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  FakeUpstream server_{[this](const UpstreamRequest& r, const FakeUpstream::Send& send) {
    std::lock_guard<std::mutex> g(mu_);
    if (r.target == "/downloads/latest.json" && !latest_.empty()) {
      send(FakeUpstream::response(200, "application/json", latest_));
    } else if (r.target == "/dl/tavo.dmg") {
      send(FakeUpstream::response(200, "application/octet-stream", dmg_));
    } else {
      send(FakeUpstream::response(404, "text/plain", "no"));
    }
  }};
  ScopedEnv origin_{kCompanionDownloadOriginEnv, server_.base()};
};

TEST_F(CompanionInstall, AnInstalledAppIsAnsweredAsItIs) {
  bundle(home_.home() / "Applications/tavo.app", kCompanionBundleId);
  auto r = install(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["installed"], true);
  EXPECT_EQ((*r)["appPath"], (home_.home() / "Applications/tavo.app").string());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CompanionInstall, ElsewhereThanMacosThereIsNothingToInstall) {
  auto r = install(false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("macOS only"), std::string::npos) << r.error();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CompanionInstall, OnlyTheOfficialHostsAndAPublishedDigest) {
  const std::string host = kCompanionDownloadHost;
  for (const std::string& url : {"http://" + host + "/tavo.dmg", "https://" + host + ":8443/tavo.dmg",
                                 "https://me@" + host + "/tavo.dmg", "https://D" + host.substr(1) + "/tavo.dmg",
                                 "https://" + host + "/a/../tavo.dmg", server_.base() + "0/tavo.dmg"}) {
    publish({{"url", url}, {"sha256", std::string(64, 'a')}});
    EXPECT_EQ(install().error(), "installer URL is not on the official host list") << url;
  }
  EXPECT_TRUE(is_official_download_url(" https://" + host + "/downloads/tavo-macos.dmg "));
  EXPECT_TRUE(is_official_download_url("https://" + std::string(kCompanionWebHost)));

  Json macos = release(" ");
  publish(macos);
  EXPECT_NE(install().error().find("no sha256"), std::string::npos);
  macos.erase("sha256");
  publish(macos);
  EXPECT_NE(install().error().find("no sha256"), std::string::npos);
  publish(release("abc"));
  EXPECT_EQ(install().error(), "latest.json sha256 is not a SHA-256 digest");
  macos = release(sha256_hex(dmg_));
  macos["bundleId"] = "com.other";
  publish(macos);
  EXPECT_EQ(install().error(), "latest.json bundleId com.other is not com.yzk.app");
  EXPECT_EQ(dmg_requests(), 0u) << "nothing unchecked is even downloaded";

  publish(release(std::string(64, 'b')));
  EXPECT_EQ(install().error(), "downloaded installer did not match the published checksum");
  EXPECT_EQ(tools(), "") << "an unchecked image is never mounted";
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CompanionInstall, ReleaseDescriptionFaults) {
  EXPECT_EQ(install().error(), "latest.json: HTTP status 404 Not Found");
  {
    std::lock_guard<std::mutex> g(mu_);
    latest_ = R"({"downloads":{}})";
  }
  EXPECT_EQ(install().error(), "latest.json missing downloads.macos");
  publish({{"url", "  "}});
  EXPECT_EQ(install().error(), "latest.json macos url missing");
}

TEST_F(CompanionInstall, InstallsTheCheckedImageAndDetachesIt) {
  std::string upper = sha256_hex(dmg_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(release(" " + upper + " "));
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["installed"], true);
  EXPECT_EQ((*r)["appPath"], (system_apps_.path() / "tavo.app").string());
  EXPECT_EQ(read_bundle_id(system_apps_.path() / "tavo.app"), kCompanionBundleId);
  const std::string log = tools();
  const auto lines = text_lines(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_TRUE(lines[0].starts_with("attach -nobrowse -readonly -plist " + tmp_.path().string() + "/morvet-companion-"));
  EXPECT_TRUE(lines[0].ends_with("/tavo-companion-tavo.dmg"));
  EXPECT_EQ(lines[2], "detach " + mount_.string() + " -quiet");
  EXPECT_TRUE(temp_is_empty()) << "the download is gone";
}

TEST_F(CompanionInstall, AnotherAppIsNeverReplaced) {
  bundle(system_apps_.path() / "tavo.app", "com.other");
  publish(release(sha256_hex(dmg_)));
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["appPath"], (home_.home() / "Applications/tavo.app").string());
  EXPECT_EQ(read_bundle_id(system_apps_.path() / "tavo.app"), "com.other");

  fs::remove_all(home_.home() / "Applications/tavo.app");
  bundle(home_.home() / "Applications/tavo.app", "com.third");
  auto both = install();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "refusing to replace " + (system_apps_.path() / "tavo.app").string() +
                              " (Some(\"com.other\")); refusing to replace " +
                              (home_.home() / "Applications/tavo.app").string() + " (Some(\"com.third\"))");

  fs::remove_all(mount_ / "tavo.app");
  EXPECT_EQ(install().error(), "disk image did not contain tavo.app");
  EXPECT_TRUE(tools().ends_with("detach " + mount_.string() + " -quiet\n"));
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace morvet
