// The bot thread commands against a bot API on 127.0.0.1: paths, limits, error texts and the readers
// of the replies.
#include <gtest/gtest.h>

#include "device_link/bot_link.hpp"
#include "device_link/link_fixture.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using test::MembershipReply;
using test::ScopedEnv;

// Drives the bot commands through call() and checks both sides of each exchange: the request that
// svc_ recorded, and the Json or error text the command returned. svc_ serves the replies set with
// route() and keeps the requests, so a test sets its route before the call and reads requests()
// after it. A command that is to reach the service also needs sign_in() first, since the token is
// read from the session file.
class BotCommands : public test::CommandBodiesTest {
 protected:
  // The spaces and the double slash around the base are there on purpose. The tests expect exact
  // targets such as /bot/v1/conversations, which come out only if the base is trimmed at both ends
  // first.
  BotCommands() : bot_env_("MORVET_BOT_API_BASE", " " + svc_.base() + "/bot// ") {}
  void sign_in() {
    MembershipSession s;
    s.sessionToken = "tok-B";
    test::write_file(membership_session_path(), membership_session_json(s).dump());
  }
  // Declared before bot_env_, because members are built in this order and the initialiser of
  // bot_env_ reads svc_.base().
  test::FakeMembership svc_;
  ScopedEnv bot_env_;
};

TEST(BotApiBase, EnvironmentOrTheWebSite) {
  for (auto [value, want] : {std::pair{std::optional<std::string>(" https://bots.example/x/ "), "https://bots.example/x"},
                             std::pair{std::optional<std::string>("  / "), "https://morvet.ai/api/morvet-bot"},
                             std::pair{std::optional<std::string>(), "https://morvet.ai/api/morvet-bot"}}) {
    // The value "  / " has nothing left once spaces and slashes are stripped, so it counts as not
    // set and gives the same default as nullopt.
    ScopedEnv e("MORVET_BOT_API_BASE", value);
    EXPECT_EQ(bot_api_base(), want);
  }
}

TEST_F(BotCommands, SendPostsTheTrimmedTextToTheEncodedBot) {
  // U+3000 is the ideographic space, so the blank check has to know more than ASCII white space.
  auto blank = call("bot_thread_send", {{"args", {{"botId", "b"}, {"threadId", "t"}, {"text", " \u3000\n"}}}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "empty") << "before the session is looked at";
  auto signed_out = call("bot_thread_send", {{"args", {{"botId", "b"}, {"threadId", "t"}, {"text", "hi"}}}});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "signed_out");
  EXPECT_TRUE(svc_.requests().empty());

  sign_in();
  // The bot id must stay one path segment: the space becomes %20, the slash %2F and the two UTF-8
  // bytes of the accented letter %C3%A9. The body is no Json, which shows that sending goes by the
  // status alone.
  svc_.route("/bot/v1/bots/a%20b%2F%C3%A9/chat", {{200, "not json"}});
  auto sent = call("bot_thread_send", {{"args", {{"botId", "a b/\u00e9"}, {"threadId", "t 1"}, {"text", "  hi  "}}}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_null());
  const auto r = svc_.requests().at(0);
  EXPECT_EQ(r.target, "/bot/v1/bots/a%20b%2F%C3%A9/chat");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-B");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"text":"hi","threadId":"t 1","stream":false})"));

  auto bad = call("bot_thread_send", {{"args", {{"botId", "b"}, {"text", "x"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `args` for command `bot_thread_send`: missing field `threadId`");
}

TEST_F(BotCommands, StatusTexts) {
  sign_in();
  // 239 letters, one two-byte letter and 60 more make 300 characters. The error keeps the first
  // 240 characters, which are 241 bytes; a cut at 240 bytes would split the accented letter.
  const std::string body300 = std::string(239, 'e') + "\u00e9" + std::string(60, 'z');
  struct Case {
    MembershipReply reply;
    std::string want;
  } cases[] = {
      {{401, "{}"}, "signed_out"},
      {{500, body300}, "bot HTTP 500: " + std::string(239, 'e') + "\u00e9"},
      {{404, ""}, "bot HTTP 404: "},
  };
  // A 401 gives the same text as having no session. Other failures keep the status and the start
  // of the body, so an empty body leaves the text ending in a space.
  for (const auto& c : cases) {
    svc_.route("/bot/v1/conversations", {c.reply});
    auto r = call("bot_threads_list");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(BotCommands, ListClampsTheLimitAndReadsThreads) {
  sign_in();
  // Only the first two of the five elements survive: an entry needs both ids, and the number is no
  // entry at all.
  svc_.route("/bot/v1/conversations",
             {{200, R"({"conversations":[{"botId":"b","threadId":"t","title":"  Hi  ","preview":" p ","lastMessageAt":"x"},
                {"botId":"b","threadId":"u","title":"   "},{"botId":"b"},{"threadId":"t"},3]})"}});
  // The limit is held between 1 and 50: 0 becomes 1, 500 becomes 50 and 7 stays. The null stands
  // for a call with no limit key, which asks for 50.
  for (auto [limit, want] : {std::pair{Json(0), "1"}, std::pair{Json(500), "50"}, std::pair{Json(7), "7"},
                             std::pair{Json(), "50"}}) {
    auto r = call("bot_threads_list", limit.is_null() ? Json::object() : Json{{"limit", limit}});
    ASSERT_TRUE(r) << r.error();
    // The second literal needs its own delimiter, since the text after "(untitled)" holds a
    // bracket and quote that would end a plain raw string.
    EXPECT_EQ(r->dump(), R"([{"botId":"b","threadId":"t","title":"Hi","preview":" p ","lastMessageAt":"x"},)"
                         R"js({"botId":"b","threadId":"u","title":"(untitled)","preview":null,"lastMessageAt":null}])js");
    EXPECT_EQ(svc_.requests().back().target, std::string("/bot/v1/conversations?limit=") + want);
  }
  // Unlike sending, listing needs the body, so a 200 that does not parse is an error.
  svc_.route("/bot/v1/conversations", {{200, "{oops"}});
  EXPECT_FALSE(call("bot_threads_list"));
}

TEST_F(BotCommands, ReadKeepsTheFirst200ElementsAndSkipsTextless) {
  sign_in();
  // A text that is not a string gives way to content, but a blank string does not: the second
  // message is dropped although it has content.
  Json messages = Json::array({Json{{"text", 42}, {"content", "hello"}, {"id", "m1"}, {"createdAt", "c"}},
                               Json{{"text", "  "}, {"content", "hidden"}}, Json{{"text", " kept "}, {"role", "user"}}});
  // These make 250 messages. The first 200 are the three above and n0 to n196; the blank one is
  // examined but not returned, which leaves 199.
  for (int i = 0; i < 247; ++i) messages.push_back(Json{{"text", "n" + std::to_string(i)}});
  svc_.route("/bot/v1/bots/b/messages", {{200, Json{{"messages", messages}}.dump()}});
  auto r = call("bot_thread_read", {{"args", {{"botId", "b"}, {"threadId", "t&1"}}}});
  ASSERT_TRUE(r) << r.error();
  // An unescaped & would end the threadId value and start another parameter. The answer gives the
  // id back as the caller wrote it.
  EXPECT_EQ(svc_.requests().back().target, "/bot/v1/bots/b/messages?threadId=t%261");
  EXPECT_EQ((*r)["botId"], "b");
  EXPECT_EQ((*r)["threadId"], "t&1");
  const Json& got = (*r)["messages"];
  ASSERT_EQ(got.size(), 199u) << "200 examined, one skipped";
  EXPECT_EQ(got[0].dump(), R"({"id":"m1","role":"assistant","text":"hello","createdAt":"c"})");
  EXPECT_EQ(got[1].dump(), R"({"id":"","role":"user","text":" kept ","createdAt":null})");
  EXPECT_EQ(got.back()["text"], "n196");
  // A bare list without the messages key reads as no messages, not as an error.
  EXPECT_TRUE(bot_messages_from_reply(Json::array({Json{{"text", "x"}}})).empty());
  Json plenty = Json::array();
  for (int i = 0; i < 250; ++i) plenty.push_back(Json{{"text", "m"}});
  EXPECT_EQ(bot_messages_from_reply(Json{{"messages", plenty}}).size(), 200u);
}

}  // namespace
}  // namespace morvet
