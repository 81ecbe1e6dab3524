// The secrets file (form, strict reading, 0600 writes, unreadable files kept) and the keychain modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <mutex>

#include "core/store.hpp"
#include "platform/keychain.hpp"
#include "platform/keychain_seam.hpp"
#include "stores/keychain_probe_seam.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;

// A missing file reads as a default SecretsFile. The exact text compared below fixes the key
// order, the two-space indent, null for an absent value and no newline at the end.
TEST_F(HomeTest, SecretsFileAlwaysHasSixKeysAndMode0600) {
  const fs::path p = home_.app_home() / "secrets.json";
  EXPECT_EQ(load_secrets_file(), SecretsFile{});
  ASSERT_TRUE(write_secrets_file(p, SecretsFile{}).has_value());
  EXPECT_EQ(read_file(p),
            "{\n  \"officialApiKey\": null,\n  \"relayBaseUrl\": null,\n  \"relayApiKey\": null,\n"
            "  \"defaultModel\": null,\n  \"keychainHasOfficial\": false,\n  \"keychainHasRelay\": false\n}");
  EXPECT_EQ(test::mode_bits(p), 0600u);
  // The empty relayApiKey must come back as "" and not as null, since the comparison treats the
  // two as different.
  SecretsFile s{"sk-1", "https://relay", "", "m", true, false};
  ASSERT_TRUE(write_secrets_file(p, s).has_value());
  EXPECT_EQ(read_secrets_file(p), s);
  EXPECT_EQ(test::mode_bits(p), 0600u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

// No clear_secrets_cache call separates the loads, so cached secrets must not cross from one home
// to another. While the second home exists the result is empty, and the first home's keys are back
// once its scope ends.
TEST_F(HomeTest, TheEffectiveSecretsAreThoseOfTheHomeInUse) {
  ASSERT_TRUE(save_secrets(SecretsFile{"sk-first", std::nullopt, "rk-first", std::nullopt, false, false}).has_value());
  EXPECT_EQ(load_app_secrets().officialApiKey, "sk-first");
  {
    test::TempHome second;
    EXPECT_EQ(load_app_secrets(), SecretsFile{});
  }
  EXPECT_EQ(load_app_secrets().relayApiKey, "rk-first");
}

TEST_F(HomeTest, SecretsTemporaryFileIsPrivateBeforeAnyByte) {
  // A left-over temporary file readable by others is narrowed before the new contents go in.
  const fs::path p = home_.app_home() / "secrets.json";
  fs::create_directories(p.parent_path());
  write_file(p.string() + ".tmp", "old");
  // This is mode 0777. If the writer kept the mode of the left-over file, the check for 0600 on
  // the finished file would fail.
  fs::permissions(p.string() + ".tmp", fs::perms::all);
  ASSERT_TRUE(write_secrets_file(p, SecretsFile{"k", {}, {}, {}, false, false}).has_value());
  EXPECT_EQ(test::mode_bits(p), 0600u);
}

TEST_F(HomeTest, SecretsReaderIsStrictAndLenientOnLayout) {
  const fs::path p = home_.app_home() / "secrets.json";
  // One fault discards the whole document, with no partial result: the duplicate key yields
  // neither "a" nor "b". The other rows cover null for a flag, a number for a string, text after
  // the object, a non-object and an empty file.
  const char* defaults[] = {
      R"({"keychainHasRelay": null})",
      R"({"officialApiKey": 5})",
      R"({"officialApiKey": "a", "officialApiKey": "b"})",
      R"({"officialApiKey": "a"} x)",
      R"([])",
      "",
  };
  for (const char* text : defaults) {
    write_file(p, text);
    EXPECT_EQ(read_secrets_file(p), SecretsFile{}) << text;
  }
  // Outer spaces, unknown keys and absent keys are accepted. The unknown key is not carried along,
  // so reading and writing back drops "other".
  write_file(p, R"(  {"keychainHasRelay":true,"other":[1],"relayBaseUrl":"u"}  )");
  const SecretsFile s = read_secrets_file(p);
  EXPECT_TRUE(s.keychainHasRelay);
  EXPECT_EQ(s.relayBaseUrl, "u");
  ASSERT_TRUE(write_secrets_file(p, s).has_value());
  EXPECT_EQ(read_file(p).find("other"), std::string::npos);
}

TEST_F(HomeTest, UnreadableSecretsAreKeptAsidePrivately) {
  const fs::path p = home_.app_home() / "secrets.json";
  // The text is broken JSON but still holds a key, so the copy set aside needs the same protection
  // as the real file. The next line widens the mode to 0644 to show that the copy does not keep
  // it.
  write_file(p, R"({"officialApiKey": "sk-secret", broken)");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  (void)store_take_quarantine();
  LogCapture logs;
  ASSERT_TRUE(write_secrets_file(p, SecretsFile{}).has_value());
  // The notice carries the path of the kept copy. The take before the write discards any notice
  // left by earlier work, so this one comes from the write above.
  const Json notice = store_take_quarantine();
  ASSERT_TRUE(notice.is_string());
  const fs::path kept = notice.get<std::string>();
  EXPECT_EQ(read_file(kept), R"({"officialApiKey": "sk-secret", broken)");
  EXPECT_EQ(test::mode_bits(kept), 0600u);
  EXPECT_FALSE(logs.contains("sk-secret"));
  EXPECT_EQ(read_secrets_file(p), SecretsFile{});
}

TEST_F(HomeTest, LinuxKeychainIsUnavailableSoKeysStayInTheFile) {
  // The reset makes the probe run again, so its log line falls inside the LogCapture below.
  reset_keychain_probe_for_tests();
  clear_secrets_cache();
  LogCapture logs;
  EXPECT_FALSE(keychain_available());
  EXPECT_TRUE(logs.contains("OS keychain unavailable; using secrets.json fallback"));
  AppSettings s = default_app_settings();
  s.storeApiKeysInKeychain = true;
  ASSERT_TRUE(save_settings(s).has_value());
  // The setting asks for the keychain, yet both keys must land in the file with their flags false,
  // because the flags record what the keychain holds.
  SecretsFile n{"sk-o", "https://r", "sk-r", "m", false, false};
  ASSERT_TRUE(save_secrets(n).has_value());
  EXPECT_EQ(read_secrets_file(home_.app_home() / "secrets.json"), n);
  EXPECT_EQ(load_app_secrets(), n);
  // An explicit switch reports an error, unlike the save above, which falls back to the file. The
  // file must be unchanged after the refusal.
  auto sw = select_api_key_storage(true);
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(sw.error(), "OS keychain is not available; keys stay in secrets.json");
  EXPECT_EQ(read_secrets_file(home_.app_home() / "secrets.json"), n);
  clear_secrets_cache();
}

// An in-memory credential store for the keychain branches.
struct FakeKeychain {
  std::mutex mu;
  std::map<std::string, std::string> items;
  std::set<std::string> refuse_set;
  bool open_fails = false;
};
// Global because the opener is installed as a plain function address and has no object to carry
// state.
FakeKeychain g_fake;

class FakeEntry : public platform::KeychainEntry {
 public:
  explicit FakeEntry(std::string account) : account_(std::move(account)) {}
  platform::KeychainOutcome<platform::KeychainOk> set_password(const std::string& pw) override {
    std::lock_guard<std::mutex> g(g_fake.mu);
    // Checked before the assignment, so a refused write leaves an earlier value in place.
    if (g_fake.refuse_set.count(account_)) return platform::KeychainFailure{"denied"};
    g_fake.items[account_] = pw;
    return platform::KeychainOk{};
  }
  platform::KeychainOutcome<std::string> get_password() override {
    std::lock_guard<std::mutex> g(g_fake.mu);
    auto it = g_fake.items.find(account_);
    // A missing item is KeychainNoEntry, kept apart from KeychainFailure so that callers can tell
    // "nothing stored" from an error. Deleting a missing item answers the same way.
    if (it == g_fake.items.end()) return platform::KeychainNoEntry{};
    return it->second;
  }
  platform::KeychainOutcome<platform::KeychainOk> delete_password() override {
    std::lock_guard<std::mutex> g(g_fake.mu);
    if (!g_fake.items.erase(account_)) return platform::KeychainNoEntry{};
    return platform::KeychainOk{};
  }

 private:
  std::string account_;
};

// Checks the service name on every open, then hands the caller ownership of a new entry. Items are
// keyed by account alone, so this check is what would catch a wrong service.
std::variant<std::unique_ptr<platform::KeychainEntry>, platform::KeychainFailure> open_fake(const std::string& service,
                                                                                             const std::string& account) {
  EXPECT_EQ(service, "com.morvet.gui");
  return std::unique_ptr<platform::KeychainEntry>(new FakeEntry(account));
}

// Runs each test with the fake store installed and the keychain setting on. The fake's contents,
// the probe result and the secrets cache outlast a single test, so they are reset here.
class KeychainMode : public HomeTest {
 protected:
  void SetUp() override {
    g_fake.items.clear();
    g_fake.refuse_set.clear();
    platform::set_keychain_opener_for_tests(&open_fake);
    // Comes after the opener is installed, so the next probe asks the fake and not the platform
    // keychain.
    reset_keychain_probe_for_tests();
    clear_secrets_cache();
    AppSettings s = default_app_settings();
    s.storeApiKeysInKeychain = true;
    ASSERT_TRUE(save_settings(s).has_value());
  }
  void TearDown() override {
    // The opener goes first, then the probe result and cache obtained through it, so later tests
    // see neither the fake nor its answers.
    platform::set_keychain_opener_for_tests(nullptr);
    reset_keychain_probe_for_tests();
    clear_secrets_cache();
  }
  fs::path file() const { return home_.app_home() / "secrets.json"; }
};

TEST_F(KeychainMode, ProbeDeletesALeftOverItem) {
  // Stands for an item left by an earlier probe. It must not make the probe fail, and it must be
  // gone afterwards.
  g_fake.items["__morvet_gui_keychain_probe__"] = "x";
  LogCapture logs;
  EXPECT_TRUE(keychain_available());
  EXPECT_TRUE(logs.contains("OS keychain available for app secrets"));
  EXPECT_EQ(g_fake.items.count("__morvet_gui_keychain_probe__"), 0u);
}

TEST_F(KeychainMode, PlainKeysMoveIntoTheKeychainOnLoad) {
  ASSERT_TRUE(write_secrets_file(file(), SecretsFile{"sk-o", "u", "sk-r", "m", false, false}).has_value());
  // Refusing one account makes the move partial: the official key leaves the file, while the relay
  // key stays there so it is not lost.
  g_fake.refuse_set.insert("relay_api_key");
  LogCapture logs;
  const SecretsFile view = load_app_secrets();
  // The returned view and the file differ on purpose. The view has both keys and both flags true,
  // while the file's relay flag stays false because that key never reached the keychain.
  EXPECT_EQ(view, (SecretsFile{"sk-o", "u", "sk-r", "m", true, true}));
  EXPECT_EQ(g_fake.items["official_api_key"], "sk-o");
  EXPECT_EQ(read_secrets_file(file()), (SecretsFile{std::nullopt, "u", "sk-r", "m", true, false}));
  EXPECT_TRUE(logs.contains("failed to migrate secret field to OS keychain; leaving on disk"));
  EXPECT_TRUE(logs.contains("migrated plaintext secrets from secrets.json to OS keychain"));
  EXPECT_FALSE(logs.contains("sk-o"));
}

TEST_F(KeychainMode, SaveThenLoadComesFromTheCache) {
  // The flags passed in (false, true) are ignored and worked out from the keys: "sk-o" gives true,
  // the empty relay key gives false. An empty key creates no keychain item and is written to the
  // file as null.
  ASSERT_TRUE(save_secrets(SecretsFile{"sk-o", "u", "", "m", false, true}).has_value());
  EXPECT_EQ(read_secrets_file(file()), (SecretsFile{std::nullopt, "u", std::nullopt, "m", true, false}));
  EXPECT_EQ(g_fake.items.count("relay_api_key"), 0u);
  // Emptying the store behind the cache shows where the load reads from: "sk-o" and the empty
  // relay key still come back. Once the cache is cleared both are absent, though the official flag
  // stays true because it is read from the file.
  g_fake.items.clear();
  EXPECT_EQ(load_app_secrets(), (SecretsFile{"sk-o", "u", "", "m", true, false}));
  clear_secrets_cache();
  EXPECT_EQ(load_app_secrets(), (SecretsFile{std::nullopt, "u", std::nullopt, "m", true, false}));
}

TEST_F(KeychainMode, SwitchBackToTheFileBringsKeysHome) {
  ASSERT_TRUE(write_secrets_file(file(), SecretsFile{"sk-o", "u", std::nullopt, "m", false, false}).has_value());
  ASSERT_TRUE(select_api_key_storage(true).has_value());
  EXPECT_EQ(read_secrets_file(file()), (SecretsFile{std::nullopt, "u", std::nullopt, "m", true, false}));
  // The way back restores the key to the file, clears its flag and deletes the keychain item, so
  // the key is not left in two places.
  ASSERT_TRUE(select_api_key_storage(false).has_value());
  EXPECT_EQ(read_secrets_file(file()), (SecretsFile{"sk-o", "u", std::nullopt, "m", false, false}));
  EXPECT_TRUE(g_fake.items.empty());
}

TEST_F(KeychainMode, FailedSaveLeavesTheFile) {
  const SecretsFile before{std::nullopt, "u", std::nullopt, "m", false, false};
  ASSERT_TRUE(write_secrets_file(file(), before).has_value());
  g_fake.refuse_set.insert("official_api_key");
  // The refused key stops the whole save, so the new "u2" must not reach the file either. The
  // keychain's own message "denied" is passed on as the error.
  auto st = save_secrets(SecretsFile{"sk-o", "u2", std::nullopt, "m", false, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "denied");
  EXPECT_EQ(read_secrets_file(file()), before);
}

}  // namespace
}  // namespace morvet
