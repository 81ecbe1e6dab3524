// CC Switch import: locating the database, reading it read-only, mapping profiles, scan and import.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "providers/cc_switch.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// A profile is TOML text held in the "config" field of a JSON object. dump() escapes its quotes
// and line breaks.
std::string settings_for(const std::string& config) { return Json{{"config", config}}.dump(); }

class CcSwitchTest : public test::HomeTest {
 protected:
  fs::path dir() const { return home_.home() / ".cc-switch"; }
  // The tuple is id, name, sort index, settings, category, which isn't the column order; the
  // insert puts the values in place. The database closes when the function returns, so a scan
  // opens a finished file.
  void make_db(const std::vector<std::tuple<std::string, std::string, std::optional<int>, std::string,
                                            std::optional<std::string>>>& rows) {
    fs::create_directories(dir());
    SQLite::Database db((dir() / "cc-switch.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE providers (id TEXT, name TEXT, website_url TEXT, category TEXT, settings_config TEXT, "
            "is_current INTEGER, app_type TEXT, sort_index INTEGER)");
    for (const auto& [id, name, sort, settings, category] : rows) {
      SQLite::Statement ins(db, "INSERT INTO providers VALUES (?, ?, NULL, ?, ?, NULL, 'zivobuild', ?)");
      ins.bind(1, id);
      ins.bind(2, name);
      // bind with an index alone binds NULL, so a row can lack a category or a sort index as
      // opposed to holding an empty one.
      if (category) ins.bind(3, *category);
      else ins.bind(3);
      ins.bind(4, settings);
      if (sort) ins.bind(5, *sort);
      else ins.bind(5);
      ins.exec();
    }
    // A row of another app with sort index 0. It would land near the top of the list if the scan
    // didn't filter by app_type.
    db.exec("INSERT INTO providers VALUES ('other', 'Other app', NULL, NULL, '{}', 1, 'claude', 0)");
  }
  // Two models with the second as default, a quoted table name, a comment after a value and an
  // escaped quote in the key: taking the first table or cutting at the wrong quote gives wrong
  // fields.
  std::string good(const std::string& host) {
    return settings_for("[models]\ndefault = \"b\"\n[model.a]\nbase_url = \"https://a\"\n[model.'b']\nmodel = \"mb\" # c\n"
                        "base_url = \"https://" + host + "\"\napi_key = \"sk-\\\"12345\"\n");
  }
};

TEST_F(CcSwitchTest, NotFoundWithoutItsFolder) {
  auto r = cc_switch_scan_job();
  EXPECT_EQ(r.status, "not_found");
  EXPECT_EQ(r.error, "CC Switch database not found");
  // The paths tried are reported even on failure, so the user can be told where the database was
  // expected.
  EXPECT_EQ(r.tried_paths, std::vector<std::string>{path_text(dir() / "cc-switch.db")});
  Json j = cc_switch_scan_json(r);
  // The path is left out when there is no database, while items is still an empty array, so a
  // reader can loop over it without a check.
  EXPECT_FALSE(j.contains("dbPath"));
  EXPECT_EQ(j["items"], Json::array());
}

TEST_F(CcSwitchTest, EnvironmentFoldersAreTriedOnceEach) {
  // Both variables name the same folder, one with a slash at the end. They count as one place,
  // which together with the default folder makes the two tried paths.
  test::ScopedEnv a("ZIVO_APP_CC_SWITCH_DIR", (home_.root() / "x").string());
  test::ScopedEnv b("CC_SWITCH_HOME", (home_.root() / "x/").string());
  auto loc = cc_switch_locate();
  ASSERT_EQ(loc.tried.size(), 2u);
  EXPECT_EQ(loc.tried[0], path_text(home_.root() / "x" / "cc-switch.db"));
}

TEST_F(CcSwitchTest, ScanListsRowsBySortIndexThenName) {
  make_db({{"r1", "Zed", 2, good("z.test"), std::nullopt},
           {"r2", "beta", std::nullopt, good("b.test"), std::nullopt},
           {"r3", "Alpha", 2, good("a.test"), std::nullopt},
           {"r4", "First", 1, "not json", std::nullopt},
           {"r5", "Login", 0, "{}", std::string("official")},
           {"r6", "Local", 3, settings_for("[model.l]\nbase_url = \"http://LocalHost:8080\"\napi_key = \"k\"\n"), std::nullopt},
           {"r7", "NoKey", 4, settings_for("[model.n]\nbase_url = \"https://n\"\napi_key = \"  \"\n"), std::nullopt}});
  auto r = cc_switch_scan_job();
  ASSERT_EQ(r.status, "ok") << r.error.value_or("");
  std::vector<std::string> order;
  for (const auto& it : r.items) order.push_back(it.source_id);
  // Sort index first, then name: 0 is r5, 1 is r4, then Alpha before Zed at 2, followed by 3 and
  // 4. The row without an index comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"r5", "r4", "r3", "r1", "r6", "r7", "r2"}));
  EXPECT_EQ(r.items[0].status, "official");
  // One unreadable profile doesn't end the scan; it is listed with its reason, and the rows after
  // it are still mapped.
  EXPECT_EQ(r.items[1].status, "invalid");
  EXPECT_TRUE(r.items[1].status_detail->starts_with("settings_config json: "));
  EXPECT_EQ(r.items[2].status, "importable");
  EXPECT_EQ(r.items[2].model, "mb");
  EXPECT_EQ(r.items[2].base_url, "https://a.test");
  // An ellipsis and the last four characters, so the key ending in 12345 shows 2345.
  EXPECT_EQ(r.items[2].key_hint, "\u20262345");
  // The host is compared without regard to case: LocalHost counts as this machine, and the row
  // isn't importable although it has a key.
  EXPECT_EQ(r.items[4].status, "proxy_managed");
  // A key of blanks is noted as present, but it can't be used: the status says missing and no hint
  // is built from it.
  EXPECT_EQ(r.items[5].status, "missing_key");
  EXPECT_TRUE(r.items[5].has_api_key);
  EXPECT_FALSE(r.items[5].key_hint);
}

TEST_F(CcSwitchTest, ImportPoliciesAndActivation) {
  make_db({{"r1", "Acme", 1, good("acme.test"), std::nullopt}});
  EXPECT_EQ(cc_switch_import_job({}).error(), "no providers selected");

  // The unknown id goes into the failed list and doesn't stop the import of r1. The id to activate
  // is trimmed before it is matched.
  auto first = cc_switch_import_job({{"r1", "missing"}, std::nullopt, std::string(" acme ")});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->imported, 1u);
  ASSERT_EQ(first->failed.size(), 1u);
  EXPECT_EQ(first->failed[0], (std::pair<std::string, std::string>{"missing", "provider not found in CC Switch database"}));
  ASSERT_TRUE(first->providers);
  EXPECT_EQ(first->providers->active_provider_id, "acme");

  // The policy is trimmed and read without regard to case. r1 was imported above as acme, so this
  // time it is skipped.
  auto skip = cc_switch_import_job({{"r1"}, std::string(" SKIP "), std::nullopt});
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->skipped, 1u);
  EXPECT_EQ(skip->imported, 0u);

  // The same row is asked for twice, and each time gets the next free number. The failed
  // activation of "ghost" doesn't undo the two imports; it is reported beside them.
  auto renamed = cc_switch_import_job({{"r1", "r1"}, std::string("rename"), std::string("ghost")});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->imported, 2u);
  std::vector<std::string> ids;
  for (const auto& p : renamed->providers->providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"acme", "acme-2", "acme-3"}));
  ASSERT_EQ(renamed->failed.size(), 1u);
  EXPECT_EQ(renamed->failed[0].first, "ghost");
  EXPECT_TRUE(renamed->failed[0].second.starts_with("imported but activate failed: "));
}

TEST(CcSwitchMapping, Cases) {
  // The default names a table that isn't there, so the one that is gets used. Its missing fields
  // are filled in: model from the id, name from the row.
  auto m = map_cc_switch_settings(settings_for("[models]\ndefault = \"gone\"\n[model.a]\nbase_url = \"u\"\n"), "Row");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(m->model, "a");
  EXPECT_EQ(m->name, "Row");
  EXPECT_EQ(m->api_backend, "responses");
  // Values and ids read as TOML reads them: every escape decoded, literal strings as written.
  auto esc =
      map_cc_switch_settings(settings_for("[model.\"a\\u0062\"]\nbase_url = 'C:\\u'\nname = \"t\\tn \\\"q\\\"\" # c\n"
                                          "api_key = \"\\u0041\\U00000042\\\\\"\nmodel = \"\"\"m\\\n  x\"\"\"\n"),
                             "Row");
  ASSERT_TRUE(esc) << esc.error();
  EXPECT_EQ(esc->id, "ab");
  EXPECT_EQ(esc->base_url, "C:\\u");
  EXPECT_EQ(esc->name, "t\tn \"q\"");
  EXPECT_EQ(esc->api_key, "AB\\");
  // A backslash at the end of a line in a multi-line string removes the break and the blanks after
  // it, so m and x join up.
  EXPECT_EQ(esc->model, "mx");
  // Three different failures: TOML without a model table, JSON that isn't an object with a config
  // string, and a config of blanks.
  EXPECT_EQ(map_cc_switch_settings(settings_for("[x]\n"), "r").error(), "no [model.<id>] table found");
  EXPECT_EQ(map_cc_switch_settings("[]", "r").error(), "settings_config missing config string");
  EXPECT_EQ(map_cc_switch_settings(settings_for("  "), "r").error(), "empty config.toml");
  // The space and the bracket each become a hyphen and the pair isn't merged, while the hyphen
  // that the closing bracket would leave at the end is dropped.
  EXPECT_EQ(suggest_provider_id("My Provider (EU)", ""), "my-provider--eu");
  // Nothing usable is left of the name and the second argument is empty, so a fixed id steps in.
  // Long names are cut at 48 characters.
  EXPECT_EQ(suggest_provider_id("___", ""), "imported");
  EXPECT_EQ(suggest_provider_id(std::string(60, 'a'), "").size(), 48u);
}

}  // namespace
}  // namespace morvet
