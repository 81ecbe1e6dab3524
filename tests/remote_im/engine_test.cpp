// The inbound engine: the pump's in-line table, the keys, admission, the rate-limit reply and reply
// delivery with its fallback.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "remote_im/engine_fixture.hpp"
#include "remote_im/pump.hpp"
#include "remote_im/test_seam.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

using test::EngineTest;

// Feeds messages to the inbound engine and compares what it sends back, with no network behind it.
// The fixture's make_engine builds an engine whose outbound functions write into out_; a message
// goes in through handle_on_pump or send_reply, and the texts are then read from out_. Refusals
// are read as soon as handle_on_pump returns, while the rate-limit reply is waited for. The key,
// mention, splitting and work directory rules are called directly, without an engine.
TEST(MessagePump, InLineOrSpawned) {
  struct Case {
    std::string text;
    bool in_line;
  };
  // The whole text has to match: "0" is taken in line but "00" is not, and "cancel" matches in
  // either case but not with a word after it. The card prefix counts only with its closing "__:".
  const Case cases[] = {
      {"/help", true},  {"help", false},   {"0", true},       {"00", false},
      {"1", false},     {"CANCEL", true},  {"Cancel", true},  {"cancel now", false},
      {"", false},      {"__card_action_", false},             {"__card_action__:{}", true},
      {"project:p1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handled_in_line(c.text), c.in_line) << c.text;
}

TEST(ScopeKeys, IdsHoldingColonsCannotCollide) {
  EXPECT_EQ(format_scope_key("telegram", "i1", "c1", "u1"), "telegram:i1:c1:u1");
  // Joined without escaping, both sides would read "matrix:i:!r:m.org:@u", and two different chats
  // would share one scope.
  EXPECT_NE(format_scope_key("matrix", "i", "!r:m.org", "@u"), format_scope_key("matrix", "i", "!r", "m.org:@u"));
  // The percent sign has to be escaped too, or an id that already holds "%3A" would equal the
  // escaped form of "a:b".
  EXPECT_NE(format_scope_key("m", "i", "a%3Ab", "c"), format_scope_key("m", "i", "a:b", "c"));
  InboundMessage m{"matrix", "i", "", "!r:m.org", "group", "@u:m.org", "x", true};
  // The sender stands in the chat's place as well, so the group id "!r:m.org" leaves no trace in
  // this key.
  EXPECT_EQ(sender_key_of(m), "matrix:i:@u%3Am.org:@u%3Am.org");
}

TEST(RequireMention, OptionsThenAclThenTrue) {
  EXPECT_TRUE(read_require_mention(Json::object(), Json::object()));
  EXPECT_FALSE(read_require_mention(Json{{"require_mention", false}}, Json{{"requireMention", true}}));
  // The string "no" is not a boolean, so it is passed over and the default, true, applies.
  EXPECT_TRUE(read_require_mention(Json{{"require_mention", "no"}}, Json::object()));
  EXPECT_FALSE(read_require_mention(Json::object(), Json{{"requireMention", false}}));
}

TEST_F(EngineTest, AdmissionDropsOrRefuses) {
  auto e = make_engine();
  // Unknown instance, empty text and a group message without a mention: dropped without a word.
  InboundMessage unknown = message("hi");
  unknown.instance_id = "other";
  handle_on_pump(e, unknown);
  handle_on_pump(e, message("   "));
  handle_on_pump(e, message("hi", "g1", "u1", "group", false));
  EXPECT_TRUE(out_.sent().empty());
  // Not on the list.
  handle_on_pump(e, message("hi", "u9", "u9"));
  // No list at all admits nobody.
  RemoteImSeam::edit_instance(e->instances, "i1", [](ChannelInstanceConfig& c) { c.acl = Json::object(); });
  handle_on_pump(e, message("hi"));
  // One refusal is for u9, the other for u1 once the list is gone.
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"You are not on the allow_from list.", "You are not on the allow_from list."}));
  // An unreadable prefixed payload is answered even before the instance check.
  out_.clear();
  unknown.text = "__card_action__:???";
  handle_on_pump(e, unknown);
  EXPECT_EQ(out_.texts(),
            (std::vector<std::string>{"Could not read that card button. Send /p again, or reply with the number."}));
}

TEST_F(EngineTest, RateLimitedTurnGetsAnHonestReply) {
  auto e = make_engine();
  const InboundMessage m = message("hi");
  // Half a token does not pay for a turn, so the first message already meets the limit.
  RemoteImSeam::set_scope_bucket(e->rate, scope_key_of(m), TokenBucket{0.5, e->now()});
  handle_on_pump(e, m);
  ASSERT_TRUE(out_.wait_count(1));
  const auto texts = out_.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Rate limited: too many remote turns. Try again in about ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("s. (Bridge soft-limit; not a silent drop.)"), std::string::npos);
}

TEST_F(EngineTest, FailedGroupReplyIsRetriedToTheSender) {
  auto e = make_engine();
  out_.fail_chat("g1");
  EXPECT_TRUE(send_reply(*e, message("x", "g1", "u1", "group"), "answer"));
  // The recorder notes a text before it refuses it, so the failed try to g1 is counted here too.
  auto sent = out_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].chat, "g1");
  EXPECT_EQ(sent[0].reply_to, "m1");
  EXPECT_EQ(sent[1].chat, "u1");
  // The retry quotes nothing, as m1 was written in the group and not in the private chat.
  EXPECT_FALSE(sent[1].reply_to);
  // A private chat whose id is the sender's is not tried twice.
  out_.clear();
  out_.fail_chat("u1");
  EXPECT_FALSE(send_reply(*e, message("x"), "answer"));
  EXPECT_EQ(out_.sent().size(), 1u);
}

TEST(ReplyPieces, CutAt3500Characters) {
  EXPECT_EQ(split_reply(std::string(3500, 'a')).size(), 1u);
  auto pieces = split_reply(std::string(3501, 'a'));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3500u);
  EXPECT_EQ(pieces[1], "a");
  // Characters, not bytes, and never split.
  pieces = split_reply("éé" "é", 2);
  // Each "é" takes two bytes in UTF-8, so a limit of 2 counted in bytes would give three pieces.
  EXPECT_EQ(pieces, (std::vector<std::string>{"éé", "é"}));
}

TEST_F(EngineTest, DefaultWorkDirFollowsTheWhitelist) {
  const std::filesystem::path beta = home_.root() / "beta";
  test::write_file(home_.app_home() / "projects.json",
             Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", alpha_.string()}, {"trusted", true}},
                          Json{{"id", "p2"}, {"name", "Beta"}, {"path", beta.string()}, {"trusted", true}}})
                 .dump());
  // The unknown id "nope" is skipped and the next listed project is used.
  EXPECT_EQ(default_work_dir(Json{{"mode", "whitelist"}, {"projectIds", {"nope", "p2"}}}), beta.string());
  // With mode "all" the projectIds are ignored and the first project, Alpha, is chosen.
  EXPECT_EQ(default_work_dir(Json{{"mode", "all"}, {"projectIds", {"p2"}}}), alpha_.string());
  EXPECT_EQ(default_work_dir(Json{{"allow", {"p2"}}}), beta.string()) << "the settings page's shape";
  EXPECT_EQ(default_work_dir("all_trusted"), alpha_.string());
  std::filesystem::remove(home_.app_home() / "projects.json");
  // With no project file left, the user's home is the fallback.
  EXPECT_EQ(default_work_dir(Json::object()), home_.home().string());
}

}  // namespace
}  // namespace morvet
