// The settings record (strict reading, the written form) and loading with the one-time migrations and saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <sys/stat.h>

#include "agent_config/agent_home_config.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "core/store.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;

// The braces are left out so that with_required can add further members. A record holding just
// these seven keys reads. An empty object does not, nor does one lacking only "mode".
const char* kRequired =
    R"("theme":"system","locale":"system","sessionDataMode":"independent","permissionPolicy":"ask","mode":"agent","onboardingDone":false,"setupSkipped":false)";

// The extra text is members without a leading comma or braces: "a":1 gives {...,"a":1}. It must
// not name one of the seven keys again unless a refusal is wanted, since the reader rejects a
// repeated key.
std::string with_required(const std::string& extra = "") {
  return std::string("{") + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// Takes the record by value and returns a changed copy with all five one-time markers set, the
// state a record is in once a load has migrated it.
AppSettings all_migrated(AppSettings s) {
  s.poolSizeMigrated = s.streamStallDefaultMigrated = s.startupNewChatDefaultMigrated = s.effortDefaultMigrated =
      s.workflowsDefaultMigrated = true;
  return s;
}

TEST(SettingsModel, DefaultRecordIsWrittenWithSixtyKeysAndRoundTrips) {
  const AppSettings d = default_app_settings();
  const std::string text = serialize_app_settings(d);
  const Json j = Json::parse(text);
  // The ten keys below are left out while unset, which is why a record with each of them filled
  // has 70 keys.
  EXPECT_EQ(j.size(), 60u);
  for (const char* absent : {"acpServerAddr", "maxAgentTurns", "disallowedTools", "allowedTools", "lastSessionId",
                             "lastProjectId", "sidebarCollapsedProjectIds", "proxyUrl", "proxyNoProxy",
                             "lastCliChecksumVerified"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  // Unlike the ten keys above, an unset manualCliPath or modelId keeps its place in the file as
  // null.
  EXPECT_TRUE(j["manualCliPath"].is_null());
  EXPECT_TRUE(j["modelId"].is_null());
  EXPECT_EQ(j["effort"], "high");
  // Key order is part of the written form. Sorted keys would fail here, since
  // "auditLedgerRetentionDays" comes before "theme" alphabetically. The positional array form
  // relies on the same order.
  EXPECT_EQ(j.begin().key(), "theme");
  EXPECT_EQ((--j.end()).key(), "auditLedgerRetentionDays");
  // These 22 characters pin the two-space indent and the space after the colon. The next check
  // pins that no newline follows the closing brace.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"theme\": \"system\",");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(deserialize_app_settings(text).value(), d);
}

// Fills the ten keys that are left out when unset, so the count rises from 60 to 70, and uses
// values that are easily mistaken for "not set".
TEST(SettingsModel, EveryFieldRoundTrips) {
  AppSettings s;
  s.manualCliPath = "/bin/agent";
  s.acpServerAddr = "127.0.0.1:1";
  // Zero is a set value here. Were it treated as absent, the key would be dropped and the count
  // would be 69. The empty proxyNoProxy and the false lastCliChecksumVerified below guard the same
  // distinction.
  s.maxAgentTurns = 0;
  s.disallowedTools = {"a", "b"};
  s.allowedTools = {"c"};
  s.lastSessionId = "s";
  s.lastProjectId = "p";
  s.sidebarCollapsedProjectIds = {"x"};
  s.proxyUrl = "http://proxy:1";
  s.proxyNoProxy = "";
  s.lastCliChecksumVerified = false;
  // An unset effort is written as null, not dropped, so it still counts towards the 70 keys.
  s.effort.reset();
  // This is 2^32 - 1, the largest value the reader accepts for this field.
  s.maxConcurrentAgents = 4294967295u;
  s.theme = "dark \"quoted\" ü";
  const std::string text = serialize_app_settings(s);
  EXPECT_NE(text.find("  \"disallowedTools\": [\n    \"a\",\n    \"b\"\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"lastCliChecksumVerified\": false"), std::string::npos);
  EXPECT_NE(text.find("\"effort\": null"), std::string::npos);
  EXPECT_EQ(Json::parse(text).size(), 70u);
  EXPECT_EQ(deserialize_app_settings(text).value(), s);
}

// Unknown keys are skipped whatever their value, and names are case-sensitive: "Theme" is an
// unknown key, not a second "theme", which would be refused.
TEST(SettingsModel, MissingKeysTakeTheStoredObjectDefaults) {
  auto s = deserialize_app_settings(with_required(R"("unknown":[1,{"a":2}],"Theme":"dark")"));
  ASSERT_TRUE(s.has_value()) << s.error();
  AppSettings want = default_app_settings();
  // A missing key does not always read as the default record's value. A missing effort is unset
  // instead of "high", and missing markers are false, so a later load still sees the migrations as
  // due.
  want.effort.reset();
  want.poolSizeMigrated = want.streamStallDefaultMigrated = want.startupNewChatDefaultMigrated =
      want.effortDefaultMigrated = want.workflowsDefaultMigrated = false;
  EXPECT_EQ(*s, want);
}

TEST(SettingsModel, ReaderRefusesWrongTypesAndShapes) {
  // Numbers must be plain integers in range: 8.0 and 1e1 are refused though their values are
  // whole, and 4294967296 is one past the limit. Null is refused for theme and closeToTray, which
  // are not optional. A byte order mark and text after the closing brace are refused too.
  const std::string bad[] = {
      "{}",
      with_required(R"("maxConcurrentAgents":-1)"),
      with_required(R"("maxConcurrentAgents":8.0)"),
      with_required(R"("maxConcurrentAgents":4294967296)"),
      with_required(R"("maxConcurrentAgents":1e1)"),
      with_required(R"("maxConcurrentAgents":"8")"),
      with_required(R"("theme":null)"),
      with_required(R"("theme":"dark")"),  // theme twice
      with_required(R"("onboardingDone":0)"),
      with_required(R"("allowedTools":[1])"),
      with_required(R"("allowedTools":"x")"),
      with_required(R"("closeToTray":null)"),
      std::string("\xEF\xBB\xBF") + with_required(),
      with_required() + " x",
      "",
      "  ",
      "\"text\"",
      R"({"theme":"system","locale":"system","sessionDataMode":"independent","permissionPolicy":"ask","onboardingDone":false,"setupSkipped":false})",
  };
  for (const auto& text : bad) EXPECT_FALSE(deserialize_app_settings(text).has_value()) << text;
  auto max = deserialize_app_settings(with_required(R"("maxConcurrentAgents":4294967295)"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->maxConcurrentAgents, 4294967295u);
  // For optional fields null means unset, the same as leaving the key out.
  auto nulls = deserialize_app_settings(with_required(R"("proxyUrl":null,"effort":null,"maxAgentTurns":null)"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->proxyUrl.has_value());
  EXPECT_FALSE(nulls->effort.has_value());
  EXPECT_NE(serialize_app_settings(*nulls).find("\"effort\": null"), std::string::npos);
}

// An array is read by position, in the order the keys are written. The first ten elements must be
// present, even where the value is null; later ones may be missing and take the same values as
// missing object keys.
TEST(SettingsModel, ArrayFormIsPositional) {
  // The closing bracket is left off so that each check below can end the array or append to it.
  const std::string ten = R"(["dark","zh","shared",null,"deny","m",null,"plan",true,false)";
  auto s = deserialize_app_settings(ten + "]");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->theme, "dark");
  EXPECT_EQ(s->sessionDataMode, "shared");
  EXPECT_EQ(s->modelId, "m");
  EXPECT_FALSE(s->effort.has_value());
  EXPECT_TRUE(s->onboardingDone);
  // Nothing was given after the tenth element, so the marker reads as false and the pool size as
  // its default of 8.
  EXPECT_FALSE(s->poolSizeMigrated);
  EXPECT_EQ(s->maxConcurrentAgents, 8u);
  // Three more elements make thirteen, and the last of them lands in defaultOpenTarget.
  auto more = deserialize_app_settings(ten + R"(,true,false,"code")" + "]");
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->defaultOpenTarget, "code");
  // Nine elements are one short of the ten that must be there.
  EXPECT_FALSE(deserialize_app_settings(R"(["dark","zh","shared",null,"deny","m",null,"plan",true])").has_value());
  Json arr = Json::array();
  // Seventy elements read; seventy-one do not.
  AppSettings full;
  // The ten keys that vanish when unset are all filled. If one were missing from the object, each
  // value after it would move up a place and be read into the wrong field.
  full.acpServerAddr = "a";
  full.maxAgentTurns = 1;
  full.lastSessionId = "l";
  full.lastProjectId = "p";
  full.proxyUrl = "u";
  full.proxyNoProxy = "n";
  full.lastCliChecksumVerified = true;
  full.disallowedTools = {"d"};
  full.allowedTools = {"a"};
  full.sidebarCollapsedProjectIds = {"s"};
  const Json full_json = full;
  // The items come in written order, so pushing only the values produces the positional form.
  for (const auto& [k, v] : full_json.items()) arr.push_back(v);
  ASSERT_EQ(arr.size(), 70u);
  EXPECT_EQ(deserialize_app_settings(arr.dump()).value(), full);
  arr.push_back(1);
  EXPECT_FALSE(deserialize_app_settings(arr.dump()).has_value());
}

class SettingsLoad : public HomeTest {
 protected:
  fs::path settings() const { return home_.app_home() / "settings.json"; }
  fs::path secrets() const { return home_.app_home() / "secrets.json"; }
};

// With nothing to migrate or take over from the secrets, a load only reads; it does not write the
// defaults out.
TEST_F(SettingsLoad, NoFilesGiveDefaultsAndCreateNothing) {
  EXPECT_EQ(load_settings(), default_app_settings());
  EXPECT_FALSE(fs::exists(settings()));
}

// The flag in the secrets file alone makes the load switch the setting on and write a full record,
// even though no settings file existed before.
TEST_F(SettingsLoad, KeychainFlagInSecretsTurnsTheSettingOn) {
  write_file(secrets(), R"({"keychainHasRelay": true})");
  AppSettings want = default_app_settings();
  want.storeApiKeysInKeychain = true;
  EXPECT_EQ(load_settings(), want);
  EXPECT_EQ(Json::parse(read_file(settings())).size(), 60u);
  EXPECT_TRUE(Json::parse(read_file(settings()))["storeApiKeysInKeychain"].get<bool>());
}

// All five markers are missing and so count as false, but only two migrations find a value to
// change: reopenLastSession is true and effort is unset. The other three values already match the
// new defaults, so only their markers are set and nothing is logged for them.
TEST_F(SettingsLoad, RequiredKeysOnlyMigrateOnceAndLog) {
  write_file(settings(), with_required(R"("reopenLastSession":true)"));
  LogCapture logs;
  const AppSettings s = load_settings();
  AppSettings want = default_app_settings();
  EXPECT_EQ(s, want);
  EXPECT_TRUE(logs.contains("settings migration: reopenLastSession \u2192 false (start on new chat)"));
  EXPECT_TRUE(logs.contains("settings migration: effort None \u2192 high (Morvet 1.0 default)"));
  EXPECT_FALSE(logs.contains("maxConcurrentAgents"));
  EXPECT_FALSE(logs.contains("streamStallSeconds"));
  EXPECT_FALSE(logs.contains("workflowsEnabled"));
  EXPECT_EQ(deserialize_app_settings(read_file(settings())).value(), want);
  // The first load wrote the markers to the file, so the second must find nothing left to migrate.
  LogCapture again;
  EXPECT_EQ(load_settings(), want);
  EXPECT_FALSE(again.contains("settings migration"));
}

TEST_F(SettingsLoad, MigrationTable) {
  struct Case {
    // Members placed after the required keys in the settings file.
    std::string extra;
    // Changes the default record, with its markers set, into the one the load must return.
    std::function<void(AppSettings&)> expect;
    const char* log;  // a line that must be logged, or nullptr
  };
  // Effort is spelled out because a missing one reads as unset, and with its marker already set
  // the load would not raise it to "high".
  const std::string marked =
      R"("poolSizeMigrated":true,"streamStallDefaultMigrated":true,"startupNewChatDefaultMigrated":true,"effortDefaultMigrated":true,"workflowsDefaultMigrated":true,"effort":"high")";
  // Turns one marker back to false. The replaced length is the name plus seven characters: two
  // quotes, the colon and "true". The name must occur in the text, or replace throws on the failed
  // find.
  auto unmark = [&](const std::string& marker) {
    std::string m = marked;
    m.replace(m.find("\"" + marker + "\":true"), marker.size() + 7, "\"" + marker + "\":false");
    return m;
  };
  // A migration changes a value only if its marker is false and the value is an old default: 3
  // becomes 8 but 4 stays, 120 and 180 become 600 but 300 stays. Effort is compared with
  // surrounding whitespace trimmed but case kept, so " medium " moves to "high" and "Medium"
  // stays. The length 15 covers the whole "effort":"high" member.
  const Case cases[] = {
      {unmark("poolSizeMigrated") + R"(,"maxConcurrentAgents":3)", [](AppSettings& s) { s.maxConcurrentAgents = 8; },
       "settings migration: maxConcurrentAgents 3 \u2192 8"},
      {marked + R"(,"maxConcurrentAgents":3)", [](AppSettings& s) { s.maxConcurrentAgents = 3; }, nullptr},
      {unmark("poolSizeMigrated") + R"(,"maxConcurrentAgents":4)", [](AppSettings& s) { s.maxConcurrentAgents = 4; },
       nullptr},
      {unmark("streamStallDefaultMigrated") + R"(,"streamStallSeconds":180)",
       [](AppSettings& s) { s.streamStallSeconds = 600; }, "settings migration: streamStallSeconds 180 \u2192 600"},
      {unmark("streamStallDefaultMigrated") + R"(,"streamStallSeconds":120)",
       [](AppSettings& s) { s.streamStallSeconds = 600; }, "settings migration: streamStallSeconds 120 \u2192 600"},
      {unmark("streamStallDefaultMigrated") + R"(,"streamStallSeconds":300)",
       [](AppSettings& s) { s.streamStallSeconds = 300; }, nullptr},
      {marked + R"(,"streamStallSeconds":180)", [](AppSettings& s) { s.streamStallSeconds = 180; }, nullptr},
      {unmark("effortDefaultMigrated").replace(unmark("effortDefaultMigrated").find("\"effort\":\"high\""), 15,
                                               "\"effort\":\" medium \""),
       [](AppSettings& s) { s.effort = "high"; },
       "settings migration: effort Some(\" medium \") \u2192 high (Morvet 1.0 default)"},
      {unmark("effortDefaultMigrated").replace(unmark("effortDefaultMigrated").find("\"effort\":\"high\""), 15,
                                               "\"effort\":\"Medium\""),
       [](AppSettings& s) { s.effort = "Medium"; }, nullptr},
      {unmark("effortDefaultMigrated").replace(unmark("effortDefaultMigrated").find("\"effort\":\"high\""), 15,
                                               "\"effort\":\"low\""),
       [](AppSettings& s) { s.effort = "low"; }, nullptr},
      {unmark("effortDefaultMigrated").replace(unmark("effortDefaultMigrated").find("\"effort\":\"high\""), 15,
                                               "\"effort\":null"),
       [](AppSettings& s) { s.effort = "high"; }, "settings migration: effort None \u2192 high (Morvet 1.0 default)"},
      {unmark("effortDefaultMigrated").replace(unmark("effortDefaultMigrated").find("\"effort\":\"high\""), 15,
                                               "\"effort\":\"\\tmedium\\n\""),
       [](AppSettings& s) { s.effort = "high"; }, "effort Some(\"\\tmedium\\n\") \u2192 high"},
      {unmark("workflowsDefaultMigrated") + R"(,"workflowsEnabled":false)",
       [](AppSettings& s) { s.workflowsEnabled = true; },
       "settings migration: workflowsEnabled false \u2192 true (CLI default)"},
      {marked + R"(,"workflowsEnabled":false)", [](AppSettings& s) { s.workflowsEnabled = false; }, nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = with_required(c.extra);
    write_file(settings(), text);
    // Removed for each case, so that finding the file later proves this load wrote it. Removing a
    // file that does not exist is not an error.
    fs::remove(home_.app_home() / "agent-home" / "config.toml");
    LogCapture logs;
    // The markers are expected to be set even in rows whose value stays, since a migration that
    // changes nothing still counts as done.
    AppSettings want = all_migrated(default_app_settings());
    c.expect(want);
    EXPECT_EQ(load_settings(), want) << text;
    EXPECT_EQ(deserialize_app_settings(read_file(settings())).value(), want) << text;
    if (c.log) EXPECT_TRUE(logs.contains(c.log)) << text;
    else EXPECT_FALSE(logs.contains("settings migration")) << text;
    // The agent's config file is written only when the workflows migration was due; the other
    // migrations leave it alone.
    const bool synced = fs::exists(home_.app_home() / "agent-home" / "config.toml");
    EXPECT_EQ(synced, c.extra.find("\"workflowsDefaultMigrated\":false") != std::string::npos) << text;
    if (synced) {
      EXPECT_EQ(read_file(home_.app_home() / "agent-home" / "config.toml"), "workflows_enabled = true\n");
    }
  }
}

TEST_F(SettingsLoad, UnreadableFileGivesDefaultsAndIsKeptAsideBeforeAnyWrite) {
  // Text that is not JSON, a stray closing brace, a byte order mark before a good record, and
  // bytes that are not UTF-8.
  const std::string junk[] = {"not json {", with_required() + "}", "\xEF\xBB\xBF" + with_required(), "\xff\xfe"};
  for (const auto& text : junk) {
    (void)store_take_quarantine();
    write_file(settings(), text);
    EXPECT_EQ(load_settings(), default_app_settings());
    EXPECT_EQ(read_file(settings()), text) << "a plain load leaves the file alone";
    AppSettings changed = default_app_settings();
    changed.theme = "dark";
    // The save is the first write, so it is the step that moves the unreadable file aside. The
    // notice taken below is the path of that kept copy.
    ASSERT_TRUE(save_settings(changed).has_value());
    EXPECT_EQ(load_settings().theme, "dark");
    const Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string()) << text;
    EXPECT_EQ(read_file(notice.get<std::string>()), text);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(fs::path(notice.get<std::string>()).filename().string().rfind("settings.corrupt-", 0), 0u);
    fs::remove(notice.get<std::string>());
  }
  // The keychain write-back of a load keeps the unreadable file too.
  write_file(settings(), "garbage");
  write_file(secrets(), R"({"keychainHasOfficial": true})");
  // Here the load itself writes, because the flag in the secrets changes the setting, so the old
  // file must be set aside without any call to save_settings.
  EXPECT_TRUE(load_settings().storeApiKeysInKeychain);
  const Json notice = store_take_quarantine();
  ASSERT_TRUE(notice.is_string());
  EXPECT_EQ(read_file(notice.get<std::string>()), "garbage");
}

TEST_F(SettingsLoad, UnwritableFolderMigratesEveryLoad) {
  // Permission bits do not hold root back, so the body goes through run_unprivileged for the
  // read-only folder to have an effect.
  test::run_unprivileged(home_.root(), [&] {
    // Only the pool size marker is false, so each load has exactly one migration to do.
    const std::string text = with_required(
        R"("effort":"high","poolSizeMigrated":false,"streamStallDefaultMigrated":true,"startupNewChatDefaultMigrated":true,"workflowsDefaultMigrated":true,"effortDefaultMigrated":true,"maxConcurrentAgents":3)");
    write_file(settings(), text);
    (void)load_settings();  // let the first load create the home's folders; its write-back is undone below
    write_file(settings(), text);
    // Read and execute still allow files in the folder to be opened, but none can be created or
    // renamed there. The mode of settings.json is not changed, so the unchanged text at the end
    // also shows that a save does not write it in place.
    fs::permissions(home_.app_home(), fs::perms::owner_read | fs::perms::owner_exec);
    // The failed write does not fail the load: the caller still gets 8. As the marker never
    // reaches the disk, the second load migrates and logs again.
    for (int i = 0; i < 2; ++i) {
      LogCapture logs;
      EXPECT_EQ(load_settings().maxConcurrentAgents, 8u);
      EXPECT_TRUE(logs.contains("settings migration: maxConcurrentAgents 3 \u2192 8"));
    }
    // Write access is given back so that the folder can be cleaned up afterwards.
    fs::permissions(home_.app_home(), fs::perms::owner_all);
    EXPECT_EQ(read_file(settings()), text);
  });
}

// Each update must read, change and write as one step. If two threads started from the same
// record, the later write would drop the other's entry and fewer than eight would remain.
TEST_F(SettingsLoad, UpdatesAreNotLostUnderConcurrency) {
  ASSERT_TRUE(save_settings(default_app_settings()).has_value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      auto r = update_settings([i](AppSettings& s) -> Status {
        s.allowedTools.push_back("t" + std::to_string(i));
        return {};
      });
      ASSERT_TRUE(r.has_value()) << r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_settings().allowedTools.size(), 8u);
  // The callback changes the record before it fails. The change must be thrown away and the
  // callback's own error handed back to the caller.
  auto refused = update_settings([](AppSettings& s) -> Status {
    s.theme = "dark";
    return fail("no");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(load_settings().theme, "system");
}

}  // namespace
}  // namespace morvet
