// Slash commands, picks, buttons, menus and the account switch of chat scopes.
#include <gtest/gtest.h>

#include <thread>

#include "remote_im/account_chat.hpp"
#include "remote_im/engine_fixture.hpp"
#include "remote_im/menus.hpp"
#include "remote_im/test_seam.hpp"
#include "stores/sessions_index.hpp"
#include "support/fake_agent.hpp"

namespace morvet {
namespace {

using std::chrono::milliseconds;

class ChatCommandsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_ = make_engine();
  }
  // The texts sent for one message handled in line.
  std::vector<std::string> say(const InboundMessage& m) {
    out_.clear();
    handle_on_pump(engine_, m);
    return out_.texts();
  }
  std::vector<std::string> say(const std::string& text) { return say(message(text)); }
  ScopeBinding binding_of(const InboundMessage& m) { return *find_scope_binding(*engine_->bindings, scope_key_of(m)); }

  std::shared_ptr<ImEngine> engine_;
};

TEST_F(ChatCommandsTest, StatusNewAndUnknown) {
  auto texts = say("/status");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "**Status**\n- project: `-`\n- work_dir: `Alpha`\n- agent_session: `-`\n- mode: New\n- turns: 0\n"
                      "- zivo: `morvet-v1`\n- channel: `telegram`");
  const std::string before = binding_of(message("x")).localSessionId;
  texts = say("/new");
  const ScopeBinding fresh = binding_of(message("x"));
  EXPECT_NE(fresh.localSessionId, before);
  EXPECT_EQ(texts, (std::vector<std::string>{"New session: `" + fresh.localSessionId + "`"}));
  EXPECT_EQ(say("/frobnicate"), (std::vector<std::string>{"Unknown command `/frobnicate`. Send `/help`."}));
}

TEST_F(ChatCommandsTest, ContextReportsTheAgentsCount) {
  ScopeBinding b = new_scope_binding(alpha_.string());
  b.agentSessionId = "a1";
  b.contextUsage = ContextUsageSnapshot{12345, 10000, std::nullopt, {}, {}, {}, "usage"};
  save_scope_binding(*engine_->bindings, scope_key_of(message("x")), b);
  auto texts = say("/context");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "**Current session context**\n- used: **12,345 tokens** (agent-reported)\n"
                      "- input / output: 10,000 / -\n- agent session: `a1`");
}

TEST_F(ChatCommandsTest, ProjectCardAndCancelledPick) {
  InboundMessage feishu = message("/p");
  feishu.channel = "feishu";
  say(feishu);
  auto sent = out_.sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].menu);
  const Json& buttons = sent[0].menu_json["elements"][1]["actions"];
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]["value"]["action"], "project:p1");
  EXPECT_EQ(buttons[0]["text"]["content"], "1. Alpha");
  EXPECT_EQ(buttons[1]["value"]["action"], "cancel");
  InboundMessage zero = feishu;
  zero.text = "0";
  EXPECT_EQ(say(zero), (std::vector<std::string>{"Cancelled."}));
  EXPECT_FALSE(lookup_pending_pick(*engine_, scope_key_of(zero), sender_key_of(zero)));
}

TEST_F(ChatCommandsTest, ProjectPickByTextBindsBothKeysWithoutShowingPaths) {
  auto texts = say(message("/p", "g1", "u1", "group"));
  InboundMessage other = message("/p", "g1", "u1", "group");
  other.channel = "discord";
  texts = say(other);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "**Trusted projects** — reply with number or name:\n1. Alpha\n0 — cancel");
  other.text = "1";
  texts = say(other);
  EXPECT_EQ(texts, (std::vector<std::string>{"Bound **Alpha**\nNext message starts a **new** session."}));
  EXPECT_EQ(find_scope_binding(*engine_->bindings, scope_key_of(other))->projectId, "p1");
  EXPECT_EQ(find_scope_binding(*engine_->bindings, sender_key_of(other))->projectId, "p1");
}

TEST_F(ChatCommandsTest, SessionCardShowsTwentyWhileThePickKeepsThirty) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(create_session_record(std::string("p1"), "s" + std::to_string(i), false));
  const auto sessions = list_project_sessions(std::string("p1"));
  ASSERT_EQ(sessions.size(), 30u);
  InboundMessage m = message("/p p1");
  m.channel = "dingtalk";
  say(m);
  m.text = "/r";
  say(m);
  auto sent = out_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].menu_json["contents"][1]["actions"].size(), 21u);
  m.text = "25";
  auto texts = say(m);
  EXPECT_EQ(binding_of(m).localSessionId, sessions[24].id);
  EXPECT_EQ(texts, (std::vector<std::string>{"Resumed session `" + sessions[24].id + "`. Continue chatting."}));
}

TEST_F(ChatCommandsTest, TelegramPageFlipEditsInPlaceElseSendsANewMenu) {
  auto ctx = std::make_shared<OutboundContext>();
  (*ctx)["i1"] = OutboundCreds{"telegram", Json::object(), {{"bot_token", "t"}}};
  engine_->outbound = ctx;
  std::vector<Json> edits;
  bool refuse = false;
  engine_->seams.telegram_call = [&](const OutboundCreds&, const std::string& method, const Json& body) -> Status {
    EXPECT_EQ(method, "editMessageText");
    edits.push_back(body);
    return refuse ? fail("refused") : Status{};
  };
  InboundMessage page = message("__card_action__:page:project:0");
  page.message_id = "42";
  EXPECT_TRUE(say(page).empty());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["message_id"], 42);
  EXPECT_TRUE(out_.sent().empty());
  refuse = true;
  say(page);
  auto sent = out_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].menu);
  EXPECT_FALSE(sent[0].reply_to);
}

TEST_F(ChatCommandsTest, ButtonFromASenderNotAllowedIsRefused) {
  EXPECT_EQ(say(message("__card_action__:project:p1", "u9", "u9")),
            (std::vector<std::string>{"You are not on the allow_from list."}));
  EXPECT_FALSE(find_scope_binding(*engine_->bindings, scope_key_of(message("x", "u9", "u9"))));
}

TEST_F(ChatCommandsTest, CompactSendsTheNoteAndRecordsIt) {
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p /compact keep notes *", {{"stdout", "done\n"}}}}}});
  ScopeBinding b = new_scope_binding(alpha_.string());
  b.agentSessionId = "a1";
  b.contextUsage = ContextUsageSnapshot{50000, {}, {}, {}, {}, {}, "usage"};
  const InboundMessage m = message("/compact keep notes");
  save_scope_binding(*engine_->bindings, scope_key_of(m), b);
  handle_on_pump(engine_, m);
  ASSERT_TRUE(out_.wait_count(2));
  auto texts = out_.texts();
  EXPECT_EQ(texts[0], "Compacting current session…");
  EXPECT_EQ(texts[1], "/compact was sent.\n- before: 50,000 tokens\nThis CLI did not emit a compaction event; use /context "
                      "to inspect the latest available size.");
  EXPECT_EQ(fake->start_record()["argv"][0], "-p");
  EXPECT_EQ(fake->start_record()["argv"][1], "/compact keep notes");
  const ScopeBinding after = binding_of(m);
  ASSERT_TRUE(after.lastCompact);
  EXPECT_EQ(after.lastCompact->trigger, "manual");
  EXPECT_EQ(after.lastCompact->note, "keep notes");
  EXPECT_FALSE(after.contextUsage);
  EXPECT_EQ(after.turnCount, 1u);
}

// With no turn running the stop still answers and leaves the scope's flag up, until the next turn begins;
// a stop while a turn runs ends that turn, which says it stopped.
TEST_F(ChatCommandsTest, StopRaisesTheFlagUntilATurnBeginsAndEndsTheRunningTurn) {
  const std::string scope = scope_key_of(message("/stop"));
  EXPECT_EQ(say("/stop"), (std::vector<std::string>{"Stop signal sent (best-effort)."}));
  EXPECT_TRUE(engine_->turns.stop_raised(scope));
  EXPECT_FALSE(engine_->turns.stop_raised(scope_key_of(message("/stop", "another chat"))));
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  out_.clear();
  handle_on_pump(engine_, message("long job"));  // queued for the scope's worker
  Json started;
  for (int i = 0; i < 1000 && started.is_null(); ++i) {
    started = fake->start_record();
    if (started.is_null()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(started.is_null());
  EXPECT_FALSE(engine_->turns.stop_raised(scope)) << "the turn's beginning left the flag up";
  handle_on_pump(engine_, message("/stop"));
  // "Working…", the stop's answer and the stopped turn's own reply.
  ASSERT_TRUE(out_.wait_count(3));
  for (int i = 0; i < 500 && ::kill(started["pid"].get<int>(), 0) == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(::kill(started["pid"].get<int>(), 0), 0);
  auto texts = out_.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Stop signal sent (best-effort)."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Error: remote turn stopped"), texts.end());
}

TEST_F(ChatCommandsTest, AccountSwitchNeedsAnAdminAndAConfirmation) {
  const fs::path login = home_.home() / ".morvet" / "auth.json";
  test::write_file(login, R"({"z":{"key":"ta","email":"a@x"}})");
  auto a = save_account_snapshot(std::nullopt);
  test::write_file(login, R"({"z":{"key":"tb","email":"b@x"}})");
  auto b = save_account_snapshot(std::nullopt);
  ASSERT_TRUE(a && b);
  std::vector<std::string> recycled;
  engine_->seams.recycle_agents = [&](const std::string& reason) { recycled.push_back(reason); };
  engine_->seams.account_status = [] { return AccountStatus{}; };
  engine_->seams.premium_quota = [](const std::string&) {
    PremiumQuota q;
    q.source = "membership";
    q.remaining_percent = 80;
    q.used_percent = 20;
    return q;
  };
  const InboundMessage m = message("/account 1");
  handle_on_pump(engine_, m);
  ASSERT_TRUE(out_.wait_count(1));
  EXPECT_EQ(out_.texts()[0], "Switching this machine's account from chat is not allowed for you (not on adminFrom).");

  RemoteImSeam::edit_instance(engine_->instances, "i1", [](ChannelInstanceConfig& c) { c.acl["adminFrom"] = "u1"; });
  out_.clear();
  handle_on_pump(engine_, m);
  ASSERT_TRUE(out_.wait_count(1));
  EXPECT_EQ(out_.texts()[0], "Switch this machine's account to **a@x**? Reply `yes` to confirm, `0` to cancel.");
  EXPECT_TRUE(recycled.empty());
  out_.clear();
  handle_on_pump(engine_, message("yes"));
  ASSERT_TRUE(out_.wait_count(1));
  EXPECT_EQ(out_.texts()[0].rfind("Switched to **a@x**\nQuota: unavailable (no data)", 0), 0u) << out_.texts()[0];
  EXPECT_EQ(recycled, (std::vector<std::string>{"account_auth"}));
  auto changed = events_->named("account://changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["source"], "remote_im");
  EXPECT_EQ(load_accounts_index().activeId, a->id);
}

TEST(Menus, AccountRowsAndEmptyLists) {
  AccountRow r;
  r.account.id = "x";
  r.account.label = " Work ";
  r.account.email = "w@x";
  r.remaining = 80;
  r.used = 20;
  r.active = true;
  EXPECT_EQ(account_menu_text({r}, "en"),
            "**Morvet accounts & Morvet quota**\n\n1. ★ Work · w@x — remaining **80%** · used 20%\n\n"
            "Reply with a number to switch · `0` cancel · or `/account <n>`");
  EXPECT_EQ(session_menu_text({}, "EN"), "该项目下没有可恢复会话。直接发送消息将开启新会话。");
}

}  // namespace
}  // namespace morvet
