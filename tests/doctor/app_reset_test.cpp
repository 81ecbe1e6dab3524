// The reset of application data: what goes, what stays, and failures reported as failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/paths.hpp"
#include "core/store.hpp"
#include "doctor/app_reset.hpp"
#include "stores/secrets.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class AppReset : public HomeTest {
 protected:
  AppReset() {
    EXPECT_TRUE(ensure_app_home());
    for (const char* f : {"projects.json", "sessions_index.json", "settings.json", "membership_session.json",
                          "mcp_credentials.json"}) {
      write_file(app() / f, "{}");
    }
    write_file(app() / "logs" / "app.log", "x");
    write_file(app() / "accounts" / "a.json", "{}");
    fs::create_directories(app() / "extensions.json");  // a folder under a file's name is left alone
  }
  fs::path app() const { return home_.app_home(); }
  Result<Json> reset(bool keep) {
    return reset_app_data(keep, [this] { ++stops_; });
  }
  int stops_ = 0;
};

TEST_F(AppReset, KeepsSecretsByDefault) {
  SecretsFile s;
  s.relayApiKey = "relay-key-xyz-123";
  ASSERT_TRUE(write_secrets_file(secrets_path(), s));
  auto r = reset(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ((*r)["removed"], Json::array({"sessions", "projects", "attachments", "logs", "agent-home", "projects.json",
                                          "sessions_index.json", "settings.json"}));
  EXPECT_EQ((*r)["keptSecrets"], true);
  EXPECT_TRUE(fs::exists(app() / "accounts" / "a.json"));
  EXPECT_TRUE(fs::exists(secrets_path()));
  EXPECT_TRUE(fs::is_directory(app() / "extensions.json"));
  EXPECT_TRUE(fs::is_directory(app() / "logs"));  // recreated empty
}

// The index left damaged after a reset (a cut before its next flushed write) has no earlier version to
// bring back: the one an unflushed write kept aside went with the file.
TEST_F(AppReset, NoVersionKeptAsideBringsBackWhatTheResetRemoved) {
  const fs::path index = app() / "sessions_index.json";
  write_file(index, R"([{"id":"before-reset"}])");
  write_file(store_previous_path(index), R"([{"id":"before-reset"}])");
  ASSERT_TRUE(reset(true));
  EXPECT_FALSE(fs::exists(store_previous_path(index)));
  write_file(index, "");
  EXPECT_EQ(load_store_array(index), Json::array());
}

TEST_F(AppReset, WithoutSecretsEveryCredentialStoreGoesButTheMembership) {
  auto r = reset(false);
  ASSERT_TRUE(r) << r.error();
  const Json& removed = (*r)["removed"];
  for (const char* name : {"accounts", "secrets.json", "keychain:app-secrets", "mcp_credentials.json"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), name), removed.end()) << name << " " << removed.dump();
  }
  // Folders come back empty (the standard folders are recreated); files are gone.
  for (const auto& store : reset_credential_stores()) {
    const fs::path p = app() / store.name;
    const bool kept = store.kind == ResetCredentialStore::Kind::Kept;
    EXPECT_EQ(fs::exists(p) && !(fs::is_directory(p) && fs::is_empty(p)), kept) << store.name;
  }
  EXPECT_TRUE(fs::exists(app() / "membership_session.json"));
}

// Every secret file a subsystem writes goes, wherever it lies below the home; the account and the
// running app's own key stay. A link is removed as a link: what it points to outside stays.
TEST_F(AppReset, WithoutSecretsEverySecretFileGoesAndNoLinkIsFollowed) {
  for (const auto& row : test::app_home_secret_files()) write_file(app() / row.path, "secret");
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "dt2.json", "theirs");
  write_file(outside / "wx" / "context_tokens.json", "theirs");
  fs::create_symlink(outside / "dt2.json", app() / "remote" / "dingtalk-webhooks" / "dt2.json");
  fs::create_directory_symlink(outside / "wx", app() / "remote" / "weixin" / "wx2");
  auto r = reset(false);
  ASSERT_TRUE(r) << r.error();
  for (const auto& row : test::app_home_secret_files()) {
    EXPECT_EQ(fs::exists(app() / row.path), !row.reset_wipes) << row.path;
  }
  EXPECT_FALSE(fs::is_symlink(app() / "remote" / "dingtalk-webhooks" / "dt2.json"));
  EXPECT_EQ(read_file(outside / "dt2.json"), "theirs");
  EXPECT_EQ(read_file(outside / "wx" / "context_tokens.json"), "theirs");
  const Json& removed = (*r)["removed"];
  for (const char* name : {"cloud_device.json", "remote/channel-secrets.json", "remote/weixin/wx1/context_tokens.json",
                           "remote/dingtalk-webhooks/dt1.json"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), name), removed.end()) << name << " " << removed.dump();
  }
}

TEST_F(AppReset, WithSecretsKeptEverySecretFileStays) {
  // The private agent home goes as a whole whatever is kept.
  std::vector<std::string> kept;
  for (const auto& row : test::app_home_secret_files()) {
    if (!std::string_view(row.path).starts_with("agent-home/")) kept.push_back(row.path);
  }
  for (const auto& p : kept) write_file(app() / p, "secret");
  ASSERT_TRUE(reset(true));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(app() / p)) << p;
}

TEST_F(AppReset, AFailedDeleteIsReportedAndTheRestStillGoes) {
  // A folder without write access stops a user; root is stopped only by an immutable file.
  const fs::path pinned = app() / "logs" / "app.log";
  const bool root = ::geteuid() == 0;
  if (root && std::system(("/usr/bin/chattr +i '" + pinned.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no way to make a delete fail here";
  }
  if (!root) ::chmod((app() / "logs").c_str(), 0500);
  auto r = reset(true);
  if (root) (void)std::system(("/usr/bin/chattr -i '" + pinned.string() + "'").c_str());
  if (!root) ::chmod((app() / "logs").c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Reset partially failed: logs: ")) << r.error();
  EXPECT_EQ(r.error().find(';'), std::string::npos);
  EXPECT_FALSE(fs::exists(app() / "settings.json"));
  EXPECT_FALSE(fs::exists(app() / "sessions_index.json"));
}

TEST_F(AppReset, MissingHomeIsRecreatedWithNothingRemoved) {
  fs::remove_all(app());
  auto r = reset(false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["removed"], Json::array());
  EXPECT_TRUE(fs::is_directory(app()));
}

}  // namespace
}  // namespace morvet
