// The Telegram channel and Bot API calls against the fake platform.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/fake_telegram.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/telegram_api.hpp"
#include "remote_im/channels/telegram_poll.hpp"
#include "remote_im/outbound.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

constexpr const char* kToken = "123456:telegram-test-token";

// Wraps updates as a successful getUpdates reply; an empty array is a valid poll that found
// nothing.
std::string batch(const Json& updates) { return Json{{"ok", true}, {"result", updates}}.dump(); }

class TelegramChannel : public test::HomeTest {
 protected:
  // A run calls these methods besides polling, so each gets a standing success. A test that wants
  // another answer replaces it before start().
  void SetUp() override {
    platform_.reply("POST", "/deleteWebhook", {CannedReply{200, R"({"ok":true})"}});
    platform_.reply("POST", "/setMyCommands", {CannedReply{200, R"({"ok":true})"}});
    platform_.reply("POST", "/answerCallbackQuery", {CannedReply{200, R"({"ok":true})"}});
    platform_.reply("POST", "/editMessageReplyMarkup", {CannedReply{200, R"({"ok":true})"}});
  }
  // Runs after a failed ASSERT as well. Without the join, destroying a thread that is still
  // joinable would terminate the whole test program.
  void TearDown() override { stop(); }

  // The first poll answers `first`; later polls wait until the test ends.
  void start(const std::string& first, Json acl = Json::object(), TelegramPollTimings timings = {}) {
    platform_.reply("GET", "/getUpdates", {CannedReply{200, first}, CannedReply{200, "", true}});
    ChannelInstanceConfig c;
    c.id = "tg1";
    c.channel = "telegram";
    c.acl = std::move(acl);
    c.secrets = {{"bot_token", kToken}, {"_instance_id", "tg1"}};
    // The configuration and timings are copied and the sender is taken before the thread begins,
    // so a test that wants another queue must assign queue_ before calling start(). Through `this`
    // the thread also uses shutdown_ and outcome_, which is why it must be joined before the
    // fixture goes.
    task_ = std::thread(
        [this, c, timings, tx = queue_->sender()] { outcome_ = run_telegram_channel_with(c, tx, shutdown_, timings); });
  }
  // May be called twice, by a test and again by TearDown: the second call finds no joinable
  // thread. After the join, outcome_ can be read without a lock.
  void stop() {
    shutdown_->trigger();
    if (task_.joinable()) task_.join();
  }
  // Waits up to 10 seconds for each message and returns fewer than n if one does not come, so
  // callers check the size before indexing.
  std::vector<InboundMessage> receive(size_t n) {
    std::vector<InboundMessage> out;
    bool timed_out = false;
    while (out.size() < n) {
      auto m = queue_->receive_for(std::chrono::seconds(10), &timed_out);
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }
  // Body of the i-th matching request, counted from 0. at() throws if fewer were made, so wait for
  // the request or check the count first.
  Json body_of(const std::string& needle, size_t i = 0) { return *parse_json(platform_.requests(needle).at(i).body); }

  FakePlatform platform_;
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::thread task_;
  Status outcome_;
};

// Records what a queue notes, and how.
class RecordingNoteBook final : public TakenNoteBook {
 public:
  struct Ticket final : TakenNoteTicket {
    void running() const override {}
    void answered() const override {}
  };
  // Single notes and batches are kept in separate lists, so a test can tell which of the two ways
  // a message took.
  TakenNote note(const InboundMessage& m) override {
    std::lock_guard<std::mutex> g(mu_);
    singles_.push_back(m.text);
    return TakenNote{std::make_shared<const Ticket>()};
  }
  // Every message gets its ticket in place, and the texts are stored as one entry per call, so two
  // calls with one message each look different from one call with two.
  void note_all(std::vector<InboundMessage>& batch) override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> texts;
    for (auto& m : batch) {
      texts.push_back(m.text);
      m.note = TakenNote{std::make_shared<const Ticket>()};
    }
    batches_.push_back(std::move(texts));
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard<std::mutex> g(mu_);
    return batches_;
  }
  std::vector<std::string> singles() const {
    std::lock_guard<std::mutex> g(mu_);
    return singles_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> singles_;
};

// A poll's reply is noted whole before its first message reaches the bridge: a kill while the reply is
// handed on leaves every message of it noted (Telegram counts the reply delivered once the next poll
// goes past it). A button press is not among them: it is handed on, and noted, on its own.
TEST_F(TelegramChannel, EveryMessageOfAPollsReplyIsNotedBeforeTheFirstReachesTheBridge) {
  auto book = std::make_shared<RecordingNoteBook>();
  // Has to come before start(), which takes the sender from whatever queue_ holds at that moment.
  queue_ = InboundQueue::create(kInboundQueueCapacity, book);
  const auto text = [](int64_t id, const char* t) {
    return Json{{"update_id", id},
                {"message",
                 {{"message_id", id}, {"chat", {{"id", 7}, {"type", "private"}}}, {"from", {{"id", 7}}}, {"text", t}}}};
  };
  const Json press{{"update_id", 12},
                   {"callback_query",
                    {{"id", "cb1"},
                     {"from", {{"id", 7}}},
                     {"data", "project:1"},
                     {"message", {{"message_id", 3}, {"chat", {{"id", 7}, {"type", "private"}}}}}}}};
  // The sender of the press is 7, the id on the allow list; a refused press would not be forwarded
  // and the last receive would come up short.
  start(batch(Json::array({text(10, "one"), text(11, "two"), press, text(13, "three")})), Json{{"allowFrom", "7"}});
  auto first = receive(1);
  ASSERT_EQ(first.size(), 1u);
  // Checked after only one message was taken: all three texts are already there, in one batch and
  // without the press.
  EXPECT_EQ(book->batches(), (std::vector<std::vector<std::string>>{{"one", "two", "three"}}));
  auto rest = receive(3);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(book->singles(), std::vector<std::string>{"__card_action__:project:1"});
}

TEST_F(TelegramChannel, MessagesReachTheBridgeAndTheOffsetConfirmsTheBatch) {
  // Five updates give four messages: number 102 has a sticker but no text and is dropped. The
  // others cover a command with and without entities, an edit without a sender, and a caption
  // whose mention "@bob" starts at offset 5 with length 4.
  const Json updates = Json::array({
      {{"update_id", 100},
       {"message",
        {{"message_id", 5},
         {"chat", {{"id", -100}, {"type", "supergroup"}}},
         {"from", {{"id", 7}}},
         {"text", "/p@SomeBot 2"},
         {"entities", Json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 10}}})}}}},
      {{"update_id", 101},
       {"message",
        {{"message_id", 6},
         {"chat", {{"id", 7}, {"type", "private"}}},
         {"from", {{"id", 7}}},
         {"text", "/p@SomeBot 2"}}}},
      {{"update_id", 102}, {"message", {{"message_id", 7}, {"chat", {{"id", 7}}}, {"sticker", Json::object()}}}},
      {{"update_id", 103},
       {"edited_message", {{"message_id", 5}, {"chat", {{"id", -100}, {"type", "group"}}}, {"text", "hello"}}}},
      {{"update_id", 104},
       {"message",
        {{"message_id", 8},
         {"chat", {{"id", -100}, {"type", "group"}}},
         {"from", {{"id", 9}}},
         {"caption", "look @bob"},
         {"entities", Json::array({{{"type", "mention"}, {"offset", 5}, {"length", 4}}})}}}},
  });
  start(batch(updates));
  auto got = receive(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (InboundMessage{"telegram", "tg1", "5", "-100", "group", "7", "/p 2", true}));
  EXPECT_EQ(got[1], (InboundMessage{"telegram", "tg1", "6", "7", "p2p", "7", "/p 2", true}));
  // An edited message is handed on like a new one. With no "from" its sender is empty, and in a
  // group without a mention it is not marked as mentioned.
  EXPECT_EQ(got[2], (InboundMessage{"telegram", "tg1", "5", "-100", "group", "", "hello", false}));
  EXPECT_EQ(got[3], (InboundMessage{"telegram", "tg1", "8", "-100", "group", "9", "look @bob", true}));
  ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 2));
  auto polls = platform_.requests("/getUpdates");
  EXPECT_TRUE(polls[0].target.ends_with("/bot" + std::string(kToken) + "/getUpdates?timeout=25&offset=0"));
  // 105 is the highest update_id, 104, plus one. The offset moves past the dropped update too, or
  // Telegram would deliver it again with each poll.
  EXPECT_TRUE(polls[1].target.ends_with("?timeout=25&offset=105"));
  EXPECT_EQ(body_of("/deleteWebhook"), (Json{{"drop_pending_updates", true}}));
  // A stop while the poll is pending ends the task at once.
  stop();
  // The second poll's answer is held back, so stop() could not have returned by now unless the
  // shutdown broke off the pending request; the outcome is still a success.
  EXPECT_TRUE(outcome_);
}

// One run of the Telegram connector of instance "tg1", with a bridge queue of its own.
struct TelegramRun {
  std::shared_ptr<InboundQueue> queue = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::thread task;

  explicit TelegramRun(const std::string& token) {
    ChannelInstanceConfig c;
    c.id = "tg1";
    c.channel = "telegram";
    c.secrets = {{"bot_token", token}, {"_instance_id", "tg1"}};
    // The thread holds copies of the configuration and the shared pointers and nothing of this
    // object itself.
    task = std::thread([c, tx = queue->sender(), sd = shutdown] { (void)run_telegram_channel_with(c, tx, sd, {}); });
  }
  // Leaving the scope ends the run and joins its thread, so in the test below one run is over
  // before the next one starts.
  ~TelegramRun() { stop(); }
  void stop() {
    shutdown->trigger();
    if (task.joinable()) task.join();
  }
  // The texts of up to `n` messages, each waited for at most `wait`.
  std::vector<std::string> texts(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    bool timed_out = false;
    while (out.size() < n) {
      // An empty result, from a timeout or a closed queue, ends the wait early and the texts so
      // far are returned.
      auto m = queue->receive_for(wait, &timed_out);
      if (!m) break;
      out.push_back(m->text);
    }
    return out;
  }
};

// The first run of the process drops what Telegram queued before it; a later run of the instance (a
// reload, a restart of the bridge's pump) goes on from the offset the run before handed on up to: what
// was queued between the two runs, and an update the run before could not hand on because the bridge
// had closed its queue, reach the bridge; another bot token's first run drops its queue again.
TEST_F(TelegramChannel, ALaterRunGoesOnFromTheOffsetTheRunBeforeHandedOnAndDropsNothingQueuedBetween) {
  using Texts = std::vector<std::string>;
  const auto tg = test::TelegramQueue::serve(platform_);
  tg->post("before the app ran");
  {
    TelegramRun first(kToken);
    // "one" may be posted only after the first poll has begun, because the start of a first run
    // drops everything already queued.
    ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 1));
    tg->post("one");
    EXPECT_EQ(first.texts(1), Texts{"one"});
    (void)first.queue->close_receiver();
    tg->post("two");
    const int64_t two = tg->last_id();
    // The run is given it, and cannot hand it on.
    for (int i = 0; i < 1000 && !tg->served(two); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Fails if the update was not served within 1000 pauses of 10 ms, about 10 seconds.
    ASSERT_TRUE(tg->served(two));
    // Served does not yet mean handled: the pause gives the run time to try the closed queue and
    // fail before the end of the scope stops it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  tg->post("three");
  {
    TelegramRun second(kToken);
    // "two" comes again because the failed hand-on did not move the offset past it, "three"
    // because this start drops nothing. "one" does not return, as it was handed on before.
    EXPECT_EQ(second.texts(2), (Texts{"two", "three"}));
  }
  ASSERT_EQ(platform_.requests("/deleteWebhook").size(), 2u);
  EXPECT_EQ(body_of("/deleteWebhook", 0), (Json{{"drop_pending_updates", true}}));
  EXPECT_EQ(body_of("/deleteWebhook", 1), (Json{{"drop_pending_updates", false}}));
  tg->post("for the bot before");
  // The instance id is the same as before, so the different token alone must make this a first
  // run.
  TelegramRun other("654321:another-bot");
  ASSERT_TRUE(platform_.wait_for_requests("/deleteWebhook", 3));
  EXPECT_EQ(body_of("/deleteWebhook", 2), (Json{{"drop_pending_updates", true}}));
  // Expecting nothing costs the full wait, hence 1.5 seconds here in place of the default 10.
  EXPECT_EQ(other.texts(1, std::chrono::milliseconds(1500)), Texts{});
}

TEST_F(TelegramChannel, ButtonPressesAreCheckedAnsweredAndForwarded) {
  auto press = [](int update, const std::string& id, int from, const std::string& data) {
    Json message = {{"message_id", 55}, {"chat", {{"id", -100}, {"type", "group"}}}};
    Json query = {{"id", id}, {"data", data}, {"from", {{"id", from}}}, {"message", message}};
    return Json{{"update_id", update}, {"callback_query", query}};
  };
  // With 7 and 8 allowed, q1 from user 9 is refused, so three presses give two messages. The
  // blanks around the data of q2 are trimmed before it is forwarded.
  start(batch(Json::array(
            {press(1, "q1", 9, "project:3"), press(2, "q2", 7, " project:3 "), press(3, "q3", 7, "page:2")})),
        Json{{"allowFrom", "7, 8"}});
  auto got = receive(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (InboundMessage{"telegram", "tg1", "55", "-100", "group", "7", "__card_action__:project:3", true}));
  EXPECT_EQ(got[1].text, "__card_action__:page:2");
  // The next poll starts only after the whole batch was worked through, so the request counts
  // below are final.
  ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 2));
  // A refused press is answered as well, with an alert, because Telegram shows a button as busy
  // until its query is answered.
  ASSERT_EQ(platform_.requests("/answerCallbackQuery").size(), 3u);
  EXPECT_EQ(body_of("/answerCallbackQuery", 0),
            (Json{{"callback_query_id", "q1"}, {"text", "Not allowed."}, {"show_alert", true}}));
  EXPECT_EQ(body_of("/answerCallbackQuery", 1), (Json{{"callback_query_id", "q2"}}));
  // Only the chosen project clears its keyboard; a page turn keeps it.
  ASSERT_EQ(platform_.requests("/editMessageReplyMarkup").size(), 1u);
  // Sending an empty inline_keyboard is what removes the buttons. The chat id travels as a string,
  // the message id as a number.
  EXPECT_EQ(body_of("/editMessageReplyMarkup"),
            (Json{{"chat_id", "-100"}, {"message_id", 55}, {"reply_markup", {{"inline_keyboard", Json::array()}}}}));
}

TEST_F(TelegramChannel, StartRegistersTheCommandMenuInBothLanguages) {
  start(batch(Json::array()));
  ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 1));
  // Both menus are registered before the first poll goes out, so waiting for that poll is enough.
  // The one without a language_code is the default for other languages.
  ASSERT_EQ(platform_.requests("/setMyCommands").size(), 2u);
  const Json english = body_of("/setMyCommands", 0);
  const Json chinese = body_of("/setMyCommands", 1);
  EXPECT_FALSE(english.contains("language_code"));
  ASSERT_EQ(english["commands"].size(), 16u);
  EXPECT_EQ(english["commands"][0], (Json{{"command", "start"}, {"description", "Welcome & help"}}));
  EXPECT_EQ(chinese["language_code"], "zh");
  EXPECT_EQ(chinese["commands"][15], (Json{{"command", "quota"}, {"description", "查看 Morvet 剩余额度"}}));
}

TEST_F(TelegramChannel, AnUnusablePollWaitsBeforeTheNextOne) {
  TelegramPollTimings timings;
  // With an hour's pause, a second poll within the 200 ms below can only mean that the pause was
  // skipped.
  timings.pauses.refused.delay = std::chrono::hours(1);
  // The status is 200 but the body is no JSON; this must count as a refused poll and not as an
  // empty batch, which would be followed by another poll at once.
  start("<html>busy</html>", Json::object(), timings);
  ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(platform_.requests("/getUpdates").size(), 1u);
  stop();
  // Getting here also shows that the shutdown interrupts the hour's pause, since stop() joins the
  // thread.
  EXPECT_TRUE(outcome_);
}

TEST(TelegramCommands, LeadingCommandLosesTheBotName) {
  // Length 10 covers exactly "/p@SomeBot".
  const Json cmd10 = Json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 10}}});
  struct Case {
    std::string text;
    Json entities;
    std::string want;
  };
  // Entities may be missing or wrong. "/p@SomeBot 2" gives "/p 2" with length 10, with none, and
  // with 99, which runs past the end. In the emoji case 1 + 2 + 4 units make 7, where counting
  // UTF-8 bytes would give 9 and cut the name short. Text without a leading slash stays as it is,
  // and blanks before the slash are removed.
  const std::vector<Case> cases = {
      {"/p@SomeBot 2", cmd10, "/p 2"},
      {"/p@SomeBot 2", Json(), "/p 2"},
      {"/p@SomeBot \xF0\x9F\x98\x80 x", cmd10, "/p \xF0\x9F\x98\x80 x"},
      // An emoji inside the command counts two UTF-16 units, as Telegram counts.
      {"/\xF0\x9F\x98\x80@Bot rest", Json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 7}}}),
       "/\xF0\x9F\x98\x80 rest"},
      {"/p@SomeBot 2", Json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 99}}}), "/p 2"},
      {"  /start@Bot now", Json(), "/start now"},
      {"hello@SomeBot", Json(), "hello@SomeBot"},
      {"/status", Json(), "/status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_telegram_command(c.text, c.entities), c.want) << c.text;
  }
}

// These tests call the Bot API functions directly, or start a channel themselves, so they need the
// home directory but not the polling fixture above.
class TelegramCalls : public test::HomeTest {};

TEST_F(TelegramCalls, RefusalsNameMethodStatusAndDescription) {
  FakePlatform platform;
  platform.reply("POST", "/sendMessage",
                 {CannedReply{200, R"({"ok":false,"description":"Bad Request: chat not found"})"}});
  // Valid JSON that is no object has neither "ok" nor a description, so the error falls back to a
  // fixed text.
  platform.reply("POST", "/getMe", {CannedReply{200, "[1]"}});
  platform.reply("POST", "/getChat", {CannedReply{502, "<html>bad gateway</html>"}});
  auto client = *im_http_client();
  auto r = telegram_api_call(*client, kToken, "sendMessage", Json{{"chat_id", "1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "telegram sendMessage 200 OK: Bad Request: chat not found");
  EXPECT_EQ(telegram_api_call(*client, kToken, "getMe", Json::object()).error(),
            "telegram getMe 200 OK: Telegram Bot API request failed");
  auto html = telegram_api_call(*client, kToken, "getChat", Json::object());
  ASSERT_FALSE(html);
  // A body that is not JSON fails at an earlier step, so its error lacks the method prefix the two
  // above have.
  EXPECT_EQ(html.error().find("telegram getChat"), std::string::npos);
}

TEST_F(TelegramCalls, AMarkdownRejectionIsRetriedOnceAsPlainText) {
  FakePlatform platform;
  // Replies are used in order: the first send is refused, the second accepted.
  platform.reply(
      "POST", "/sendMessage",
      {CannedReply{400, R"({"ok":false,"description":"can't parse entities"})"}, CannedReply{200, R"({"ok":true})"}});
  OutboundContext ctx{{"tg", OutboundCreds{"telegram", Json::object(), {{"bot_token", kToken}}}}};
  ASSERT_TRUE(dispatch_outbound(ctx, "tg", "42", "a *b", std::nullopt));
  auto sends = platform.requests("/sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ((*parse_json(sends[0].body))["parse_mode"], "Markdown");
  // The whole body is compared, so the retry must leave parse_mode out altogether and send the
  // text unchanged.
  EXPECT_EQ(*parse_json(sends[1].body), (Json{{"chat_id", "42"}, {"text", "a *b"}}));

  // Here neither description mentions parsing, yet a second send follows: the retry does not
  // depend on the reason given. If it fails too, its error is the one reported.
  platform.reply("POST", "/sendMessage",
                 {CannedReply{400, R"({"ok":false,"description":"first"})"},
                  CannedReply{400, R"({"ok":false,"description":"second"})"}});
  auto st = dispatch_outbound(ctx, "tg", "42", "x", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "telegram sendMessage 400 Bad Request: second");
}

TEST_F(TelegramCalls, CommandMenuStopsAtTheFirstRefusal) {
  FakePlatform platform;
  platform.reply("POST", "/setMyCommands", {CannedReply{401, R"({"ok":false,"description":"Unauthorized"})"}});
  auto client = *im_http_client();
  auto st = telegram_set_my_commands(*client, kToken);
  ASSERT_FALSE(st);
  // This call quotes the raw body and has no "telegram" prefix, unlike telegram_api_call, so the
  // two error formats must not be mixed up.
  EXPECT_EQ(st.error(), R"(setMyCommands 401 Unauthorized: {"ok":false,"description":"Unauthorized"})");
  // One request means the menu for the second language was not tried after the first was refused.
  EXPECT_EQ(platform.requests("/setMyCommands").size(), 1u);
}

TEST_F(TelegramCalls, NoLogLineOrErrorCarriesTheToken) {
  // Opened only to obtain a port number; once it is closed, connections to that port are refused.
  test::LoopbackListener closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port);
  ::close(closed.fd);
  // The number was closed by hand and the system may give it out again, so the listener must not
  // keep it.
  closed.fd = -1;
  test::write_file(home_.root() / "dead.json", Json{{"telegram", dead}}.dump());
  test::ScopedEnv env(kImEndpointsFileEnv, (home_.root() / "dead.json").string());
  // Keeps a proxy set in the environment from taking the call, which would change the error being
  // tested.
  test::ScopedEnv np("no_proxy", std::string("127.0.0.1"));
  test::LogCapture logs;
  auto shutdown = std::make_shared<ShutdownSignal>();
  ChannelInstanceConfig c;
  c.id = "tg";
  c.channel = "telegram";
  c.secrets = {{"token", kToken}};
  TelegramPollTimings timings;
  // After the first failed poll the run rests for an hour, so the log stays short; triggering the
  // shutdown below has to wake it.
  timings.pauses.failed.delay = std::chrono::hours(1);
  auto queue = InboundQueue::create();
  // Captures locals by reference, so the thread must be joined before this function ends.
  std::thread task([&] { (void)run_telegram_channel_with(c, queue->sender(), shutdown, timings); });
  for (int i = 0; i < 1000 && !logs.contains("telegram poll error"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  shutdown->trigger();
  task.join();
  EXPECT_TRUE(logs.contains("telegram poll error"));
  // The failed menu did not stop the run, which went on to poll and log the poll error too.
  EXPECT_TRUE(logs.contains("telegram setMyCommands failed"));
  // Only the part after the colon is searched for, so the token is found even where the colon was
  // written in an encoded form.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("telegram-test-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace morvet
