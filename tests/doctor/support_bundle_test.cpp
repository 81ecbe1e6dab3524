// The support bundle: entries, README, metadata of a fresh installation and the stall timeline's cut.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "doctor/support_bundle.hpp"
#include "platform/shell.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"
#include "zip_reader.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class SupportBundle : public HomeTest {
 protected:
  // An export shows its file in the file manager from a thread of its own, whose opener runs with this
  // test's home and folders: it ends before they go back.
  void TearDown() override {
    EXPECT_TRUE(wait_for_threads_to_end("reveal-export")) << "the export's reveal still runs";
  }
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(SupportBundle, FreshInstallationWithTimeline) {
  // 262,143 ASCII bytes then "é": byte 262,144 is inside it, so the cut keeps the ASCII part only.
  const std::string timeline = "  " + std::string(kStallTimelineMaxBytes - 1, 'a') + "é tail";
  auto zip = assemble_support_bundle("not json, stored anyway", timeline);
  ASSERT_TRUE(zip) << zip.error();
  const auto entries = zip_entries(*zip);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"doctor.json", "meta.json", "stall-timeline.json", "README.txt"}));
  EXPECT_EQ(entries[0].second, "not json, stored anyway ");
  const Json meta = *parse_json(entries[1].second);
  EXPECT_EQ(meta["sessionCount"], 0);
  EXPECT_EQ(meta["projectCount"], 0);
  EXPECT_EQ(meta["hasStallTimeline"], true);
  EXPECT_EQ(meta["os"], "macos");
  EXPECT_EQ(entries[2].second, std::string(kStallTimelineMaxBytes - 1, 'a') + " ");
  EXPECT_EQ(entries[3].second, kSupportBundleReadme);
  EXPECT_EQ(kSupportBundleReadme.size(), 391u);
}

TEST_F(SupportBundle, CommandBuildsTheReportAndKeepsJsonValid) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.proxyUrl = "http://ann:secret@proxy:3128";
    return Status{};
  }));
  write_file(home_.app_home() / "logs" / "app.log", "started\n");
  TempDir cfg, out;
  platform::Shell shell(cfg.path());
  const fs::path target = out.path() / "bundle.zip";
  shell.queue_dialog_answer(std::vector<std::string>{target.string()});
  auto r = export_support_bundle(&shell, std::string("  "), std::string(" {\"stalls\": []} "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], target.string());
  std::vector<std::string> names;
  for (const auto& [name, text] : zip_entries(target)) {
    names.push_back(name);
    if (name.ends_with(".json")) {
      EXPECT_TRUE(parse_json(text)) << name << ": " << text;
    }
    EXPECT_EQ(text.find("ann:secret"), std::string::npos) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"doctor.json", "settings.json", "meta.json", "stall-timeline.json",
                                             "logs/app.log", "README.txt"}));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "morvet-gui-smj-probe"));
}

// Everything the app holds and every common token shape stays out of the bundle's logs and settings.
TEST_F(SupportBundle, LogsAndSettingsLoseTokenShapesAndHeldSecrets) {
  write_file(home_.app_home() / "membership_session.json",
             R"({"sessionToken":"mbr-session-token-123","userId":"u","apiBaseUrl":"https://a","client":"c","loggedInAt":"t"})");
  write_file(home_.app_home() / "agent-home" / "mcp_credentials.json",
             R"({"servers":{"gh":{"access_token":"mcp-oauth-access-123","refresh_token":"mcp-oauth-refresh-456"}}})");
  SecretsFile stored;
  stored.relayApiKey = "relay-api-key-789";
  ASSERT_TRUE(save_secrets(stored));
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.proxyUrl = "https://relay.example/v1?server-key=relaykey99&region=eu";
    return Status{};
  }));
  const std::vector<std::string> secrets{"ghp_" + std::string(36, 'G'), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                         "abcdefgh12345678", "relaykey99", "mbr-session-token-123",
                                         "mcp-oauth-access-123", "mcp-oauth-refresh-456", "relay-api-key-789"};
  write_file(home_.app_home() / "logs" / "app.log",
             "push with " + secrets[0] + "\naws_secret_access_key = " + secrets[1] +
                 "\nreply {\"body\":\"{\\\"auth\\\":\\\"Bearer " + secrets[2] + "\\\"}\"}\n"
                 "session " + secrets[4] + " oauth " + secrets[5] + " refresh " + secrets[6] + " key " + secrets[7] + "\n");
  auto zip = assemble_support_bundle(R"({"relay":"https://relay.example/v1?server-key=relaykey99"})", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  bool saw_log = false;
  for (const auto& [name, text] : zip_entries(*zip)) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << name << " holds " << s << ": " << text;
    if (name == "logs/app.log") {
      saw_log = true;
      EXPECT_NE(text.find("push with [REDACTED]"), std::string::npos) << text;
    }
    if (name == "settings.json") {
      EXPECT_NE(text.find("server-key=[REDACTED]&region=eu"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(saw_log);
}

// The stored keys written URL-encoded, or broken across two lines, stay out of the bundle's logs.
TEST_F(SupportBundle, EncodedAndWrappedKeysStayOutOfTheLogs) {
  SecretsFile stored;
  stored.officialApiKey = "official/key+with&odd=chars1";
  stored.relayApiKey = "relay-api-key-wrapped-42";
  ASSERT_TRUE(save_secrets(stored));
  write_file(home_.app_home() / "logs" / "app.log",
             "fetch https://h/?k=official%2Fkey%2Bwith%26odd%3Dchars1&x=1\n"
             "relay key relay-api-key-\nwrapped-42 done\n");
  auto zip = assemble_support_bundle("{}", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  bool saw_log = false;
  for (const auto& [name, text] : zip_entries(*zip)) {
    if (name != "logs/app.log") continue;
    saw_log = true;
    for (const char* part : {"official%2Fkey", "chars1", "relay-api-key-", "wrapped-42"}) {
      EXPECT_EQ(text.find(part), std::string::npos) << part << ": " << text;
    }
  }
  EXPECT_TRUE(saw_log);
}

}  // namespace
}  // namespace morvet
