// The plan bar store: reading, limits on writing, id checks and the merges of plans and agent exits.
#include <gtest/gtest.h>

#include "session_manager/plan_chrome.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
namespace fs = std::filesystem;

// Tests plant raw text and compare stored bytes through file(), which spells the path out itself
// and so also pins where the store keeps a session's record.
struct PlanChromeTest : test::HomeTest {
  fs::path file(const std::string& sid) { return app_home_dir() / "sessions" / sid / "plan_chrome.json"; }
};

TEST_F(PlanChromeTest, ReadingGivesNoneOrDefaults) {
  EXPECT_FALSE(load_plan_chrome("s1"));
  // Empty and blank text, cut JSON, an array, a wrongly typed field and text after a complete
  // object must all read as no record, not as a record of defaults.
  for (const char* text : {"", "   \n", "{broken", "[1,2]", R"({"visible":"yes"})", R"({"visible":true} x)"}) {
    test::write_file(file("s1"), text);
    EXPECT_FALSE(load_plan_chrome("s1")) << text;
  }
  test::write_file(file("s1"), R"({"visible":true,"extra":1})");
  auto rec = load_plan_chrome("s1");
  ASSERT_TRUE(rec);
  PlanChromeStored want;
  want.visible = true;
  EXPECT_EQ(*rec, want);
  // Loading and saving drops the unknown key, while fields the file lacked are now written out, an
  // unset optional as null.
  ASSERT_TRUE(save_plan_chrome("s1", *rec));
  Json stored = Json::parse(test::read_file(file("s1")));
  EXPECT_FALSE(stored.contains("extra"));
  EXPECT_EQ(stored.size(), 14u);
  EXPECT_TRUE(stored["rpcId"].is_null());
  // "rpcId" sorts before "title", so "title" coming first shows that the keys keep the order they
  // are written in.
  EXPECT_EQ(stored.begin().key(), "title");
}

TEST_F(PlanChromeTest, WriteLimits) {
  PlanChromeStored rec;
  // Both values are past their limits of 200000 bytes and 200 entries. The ellipsis goes on after
  // the cut, so this body is stored three bytes over the limit. updatedAt is left empty for the
  // store to fill in.
  rec.body = std::string(250000, 'a');
  rec.entries = Json::array();
  for (int i = 0; i < 250; ++i) rec.entries.push_back(i);
  ASSERT_TRUE(save_plan_chrome("s1", rec));
  auto back = load_plan_chrome("s1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, std::string(200000, 'a') + "\u2026");
  EXPECT_EQ(back->entries.size(), 200u);
  EXPECT_FALSE(back->updatedAt.empty());

  // The explicit length carries the NUL into the string; a plain literal would end at it.
  rec.body = std::string("a\0b", 3);
  // Entries that are an object and not an array come back as given, and an updatedAt that is
  // already set is kept.
  rec.entries = Json{{"k", 1}};
  rec.updatedAt = "2024-01-02T03:04:05Z";
  ASSERT_TRUE(save_plan_chrome("s1", rec));
  back = load_plan_chrome("s1");
  EXPECT_EQ(back->body, "ab");
  EXPECT_EQ(back->entries, (Json{{"k", 1}}));
  EXPECT_EQ(back->updatedAt, "2024-01-02T03:04:05Z");

  // A cut never splits a character.
  std::string body(199999, 'x');
  body += "\u00e9";  // two bytes across the limit
  // 199999 + 2 bytes is 200001, one over. Cutting at 200000 would leave half of the last
  // character, so the cut falls back to 199999.
  EXPECT_EQ(sanitize_plan_body(body), std::string(199999, 'x') + "\u2026");
}

TEST_F(PlanChromeTest, InvalidIdsAreRefused) {
  for (const char* id : {"", "   ", "../x", "a/b", "a\\b", ".", ".."}) {
    auto st = save_plan_chrome(id, PlanChromeStored{});
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error(), "empty session id");
    EXPECT_FALSE(load_plan_chrome(id));
  }
  // "../x" joined below sessions would land in the home directory, and with its dots dropped in
  // sessions/x.
  EXPECT_FALSE(fs::exists(app_home_dir() / "x"));
  EXPECT_FALSE(fs::exists(app_home_dir() / "sessions" / "x"));
}

TEST_F(PlanChromeTest, ApplyPlanAndUserClosedBar) {
  Json entries = Json::array();
  for (int i = 0; i < 250; ++i) entries.push_back(Json{{"content", i}});
  // Each step from here on works on the record the one before it stored, so the order of the calls
  // matters. Without a gate the plan is waiting, and the body and tool call id are trimmed.
  plan_bar_apply_plan("s1", entries, std::string("  the plan "), false, 0, std::string(" T "));
  auto rec = load_plan_chrome("s1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->entries.size(), 200u);
  EXPECT_EQ(rec->body, "the plan");
  EXPECT_TRUE(rec->waiting);
  EXPECT_TRUE(rec->visible);
  EXPECT_EQ(rec->toolCallId, "T");

  // An approval gate takes over from waiting, and its id is stored.
  plan_bar_apply_plan("s1", Json(), std::nullopt, true, 7, std::nullopt);
  rec = load_plan_chrome("s1");
  EXPECT_EQ(rec->rpcId, 7u);
  EXPECT_TRUE(rec->awaitingAgentApproval);
  EXPECT_FALSE(rec->waiting);
  EXPECT_EQ(rec->entries.size(), 200u);  // no new entries: kept

  // Closed by the user for gate 7: gate 7 changes nothing, gate 8 reopens.
  rec->userClosed = true;
  rec->closedRpcId = 7;
  rec->visible = false;
  ASSERT_TRUE(save_plan_chrome("s1", *rec));
  // The whole file is compared, so a rewrite that changed just one field would show too.
  const std::string before = test::read_file(file("s1"));
  plan_bar_apply_plan("s1", Json::array({1}), std::nullopt, true, 7, std::nullopt);
  EXPECT_EQ(test::read_file(file("s1")), before);
  plan_bar_apply_plan("s1", Json::array({1}), std::nullopt, true, 8, std::nullopt);
  rec = load_plan_chrome("s1");
  EXPECT_FALSE(rec->userClosed);
  EXPECT_FALSE(rec->closedRpcId);
  EXPECT_EQ(rec->rpcId, 8u);
  EXPECT_TRUE(rec->visible);

  // Closed for tool call T (no gate): T and no id keep it closed, U reopens.
  rec->userClosed = true;
  // Gate 8 cleared closedRpcId, so the tool call id alone now says what the bar was closed for.
  rec->closedToolCallId = "T";
  ASSERT_TRUE(save_plan_chrome("s1", *rec));
  plan_bar_apply_plan("s1", Json::array({2}), std::nullopt, false, 0, std::string("T"));
  plan_bar_apply_plan("s1", Json::array({2}), std::nullopt, false, 0, std::nullopt);
  EXPECT_TRUE(load_plan_chrome("s1")->userClosed);
  // Gate 8's rpcId is still stored, which is why waiting stays false after U reopens the bar.
  plan_bar_apply_plan("s1", Json::array({2}), std::nullopt, false, 0, std::string("U"));
  rec = load_plan_chrome("s1");
  EXPECT_FALSE(rec->userClosed);
  EXPECT_EQ(rec->toolCallId, "U");
  EXPECT_FALSE(rec->waiting);  // a request is still pending

  plan_bar_apply_plan("  ", Json::array({1}), std::nullopt, false, 0, std::nullopt);
  EXPECT_FALSE(fs::exists(app_home_dir() / "sessions" / "  "));
}

TEST_F(PlanChromeTest, AgentExitMarksAPendingApprovalStale) {
  // An exit for a session with no record must not create one.
  clear_plan_chrome_flags("s1");
  EXPECT_FALSE(fs::exists(file("s1")));
  PlanChromeStored idle;
  idle.visible = true;
  idle.updatedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(save_plan_chrome("s1", idle));
  clear_plan_chrome_flags("s1");
  EXPECT_EQ(load_plan_chrome("s1")->updatedAt, "2024-01-01T00:00:00Z");  // untouched

  plan_bar_apply_plan("s1", Json(), std::string("p"), true, 3, std::nullopt);
  // The exit drops the gate's id and sets gateStale but leaves awaitingAgentApproval on, so that
  // flag alone does not tell a live approval from a dead one.
  clear_plan_chrome_flags("s1");
  auto rec = load_plan_chrome("s1");
  EXPECT_FALSE(rec->rpcId);
  EXPECT_TRUE(rec->gateStale);
  EXPECT_FALSE(rec->waiting);
  EXPECT_TRUE(rec->awaitingAgentApproval);
}

}  // namespace
}  // namespace morvet
