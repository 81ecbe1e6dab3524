// The Matrix sync loop against the fake homeserver, and picking messages out of a sync.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/matrix_sync.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

// Feeds hand-built sync bodies to matrix_sync_messages and runs the whole Matrix channel against a
// FakePlatform whose canned replies play the homeserver. text_event and sync_body build the JSON
// that goes in, matrix_msg the InboundMessage expected out, so the channel name and instance id in
// matrix_instance and matrix_msg have to agree. The channel tests register replies before the
// ChannelTask starts, wait until a given number of requests has arrived, then stop the task and
// read the recorded targets. A held reply leaves a sync pending, which gives the tests a fixed
// point at which to stop.
constexpr const char* kMatrixToken = "syt_matrix+token/1";
// The + becomes %2B and the / becomes %2F; a bare + in a query is widely read as a space, which
// would alter the token.
constexpr const char* kMatrixTokenInQuery = "syt_matrix%2Btoken%2F1";

// homeserver is written after options is moved in, so it replaces a homeserver key the caller may
// have put there; options has to be an object for the key to be set.
ChannelInstanceConfig matrix_instance(const std::string& homeserver, Json options = Json::object()) {
  ChannelInstanceConfig c;
  c.id = "mx1";
  c.channel = "matrix";
  c.options = std::move(options);
  c.options["homeserver"] = homeserver;
  c.secrets = {{"access_token", kMatrixToken}, {"_instance_id", "mx1"}};
  return c;
}

// The defaulted msgtype lets a test turn the same event into a notice, which the channel must not
// pass on.
Json text_event(const std::string& id, const std::string& sender, const std::string& body,
                const std::string& msgtype = "m.text") {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"content", {{"msgtype", msgtype}, {"body", body}}}};
}

Json sync_body(const std::string& next, Json join) {
  // The doubled braces around join make an object with one key; a single pair would make an array
  // of two elements.
  return {{"next_batch", next}, {"rooms", {{"join", std::move(join)}}}};
}

// Fields are filled by position, so a new or moved member of InboundMessage has to be followed
// here.
InboundMessage matrix_msg(std::string id, std::string room, std::string sender, std::string text) {
  return {"matrix", "mx1", std::move(id), std::move(room), "group", std::move(sender), std::move(text), true};
}

// Of the six events in !a:hs only two come out: the notice, the empty body, the bot's own message
// and the membership event are dropped. !b:hs is written first yet its message comes last, as the
// order follows the room ids. !c:hs has no timeline and adds nothing.
TEST(MatrixSyncMessages, TextMessagesOfJoinedRoomsInRoomOrderWithoutTheBotsOwn) {
  const Json body = sync_body(
      "s2", {{"!b:hs", {{"timeline", {{"events", Json::array({text_event("$3", "@u:hs", "in b")})}}}}},
             {"!a:hs",
              {{"timeline",
                {{"events", Json::array({text_event("$1", "@u:hs", "first"), text_event("$n", "@u:hs", "n", "m.notice"),
                                         text_event("$e", "@u:hs", ""), text_event("$own", "@bot:hs", "my reply"),
                                         Json{{"type", "m.room.member"}, {"content", {{"body", "x"}}}},
                                         Json{{"type", "m.room.message"},
                                              {"content", {{"msgtype", "m.text"}, {"body", "anon"}}}}})}}}}},
             {"!c:hs", {{"state", Json::object()}}}});
  const auto got = matrix_sync_messages(matrix_instance("h"), body, "@bot:hs");
  // The event with neither event_id nor sender is still delivered, with both fields empty, so code
  // that uses the id must cope with an empty one.
  EXPECT_EQ(got, (std::vector<InboundMessage>{matrix_msg("$1", "!a:hs", "@u:hs", "first"),
                                              matrix_msg("", "!a:hs", "", "anon"),
                                              matrix_msg("$3", "!b:hs", "@u:hs", "in b")}));
  // A join that is a number instead of an object gives an empty list, not an exception.
  EXPECT_TRUE(matrix_sync_messages(matrix_instance("h"), Json{{"rooms", {{"join", 1}}}}, "").empty());
}

class MatrixChannelTest : public test::HomeTest {
 protected:
  // Declared before task_ and so destroyed after it: the server outlives the connector that talks
  // to it.
  FakePlatform platform_;
  test::ChannelTask task_;
};

TEST_F(MatrixChannelTest, SyncsFromTheLastBatchSkipsItsOwnRepliesAndStopsDuringAPendingSync) {
  // The lookup supplies the id that marks $2 below as the bot's own message.
  platform_.reply("GET", "/account/whoami", {CannedReply{200, R"({"user_id":"@bot:hs"})"}});
  const Json first = sync_body(
      "s1",
      {{"!r:hs",
        {{"timeline",
          {{"events", Json::array({text_event("$1", "@u:hs", "hi"), text_event("$2", "@bot:hs", "answer")})}}}}}});
  // The second reply is held open, so the loop sits in its second sync when the stop comes.
  platform_.reply("GET", "/sync?", {CannedReply{200, first.dump()}, CannedReply{200, "", true}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    // The two trailing slashes must go, or the targets checked below would start with more than
    // one.
    return run_matrix_channel_with(matrix_instance(platform_.base() + "//"), tx, stop, {});
  });
  const auto got = task_.receive(1);
  EXPECT_EQ(got, (std::vector<InboundMessage>{matrix_msg("$1", "!r:hs", "@u:hs", "hi")}));
  // Stopping before the second request is out would not test a pending sync. That sync asks for a
  // timeout of 30000 ms, so ending within a second means the stop cuts it short.
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", 2));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  EXPECT_EQ(task_.queue().size(), 0u);
  const auto syncs = platform_.requests("/sync?");
  EXPECT_EQ(syncs[0].target, std::string("/_matrix/client/v3/sync?timeout=30000&access_token=") + kMatrixTokenInQuery);
  // The first sync has no since; the next_batch of its reply, s1, is appended to the second.
  EXPECT_EQ(syncs[1].target, syncs[0].target + "&since=s1");
  EXPECT_EQ(platform_.requests("/account/whoami").size(), 1u);
}

// A later run of the instance (a reload, a restart of the bridge's pump) syncs from the batch the run
// before reached, so what was sent between the two runs comes in its first sync; a sync whose message
// the bridge's closed queue could not take is not passed: its events come again.
TEST_F(MatrixChannelTest, ALaterRunSyncsFromTheBatchTheRunBeforeHandedOn) {
  platform_.reply("GET", "/account/whoami", {CannedReply{200, R"({"user_id":"@bot:hs"})"}});
  // The id doubles as the message text, so one argument tells the batches apart.
  const auto sync_of = [](const std::string& next, const std::string& id) {
    return sync_body(next, {{"!r:hs", {{"timeline", {{"events", Json::array({text_event(id, "@u:hs", id)})}}}}}})
        .dump();
  };
  platform_.reply("GET", "/sync?", {CannedReply{200, sync_of("s1", "$1")}, CannedReply{200, "", true}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_matrix_channel_with(matrix_instance(platform_.base()), tx, stop, {});
  });
  ASSERT_EQ(task_.receive(1).size(), 1u);
  // The second sync goes out only after the first batch has been worked through, so s1 has been
  // reached by the time of the stop.
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", 2));
  task_.stop();
  // Released after the stop, so the first run is already told to end when its held request gets a
  // reply.
  platform_.release_holds();

  platform_.reply("GET", "/sync?", {CannedReply{200, sync_of("s2", "$2")}, CannedReply{200, sync_of("s3", "$3")}});
  // Recorded requests add up over both runs; this count is the index of the second run's first
  // sync.
  const size_t before = platform_.requests("/sync?").size();
  // Its receiver is closed before the run starts, so the very first message, $2, cannot be handed
  // on.
  test::ChannelTask second;
  (void)second.queue().close_receiver();
  second.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_matrix_channel_with(matrix_instance(platform_.base()), tx, stop, {});
  });
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", before + 2));
  second.stop();
  const auto syncs = platform_.requests("/sync?");
  EXPECT_TRUE(syncs[before].target.ends_with("&since=s1")) << syncs[before].target;
  // Had the failed batch been passed, this target would end in since=s2. The repeated s1 shows
  // that the batch moves on only after its messages are queued.
  EXPECT_TRUE(syncs[before + 1].target.ends_with("&since=s1")) << syncs[before + 1].target;
}

TEST_F(MatrixChannelTest, AnErrorStatusWaitsBeforeTheNextSyncAndAConfiguredUserIdNeedsNoLookup) {
  const Json later = sync_body(
      "s9",
      {{"!r:hs",
        {{"timeline",
          {{"events", Json::array({text_event("$1", "@me:hs", "mine"), text_event("$2", "@u:hs", "yours")})}}}}}});
  platform_.reply("GET", "/sync?",
                  {CannedReply{401, R"({"errcode":"M_UNKNOWN_TOKEN"})"}, CannedReply{200, later.dump()},
                   CannedReply{200, "", true}});
  test::LogCapture logs;
  MatrixTimings timings;
  // Long enough to tell the pause after an error status from an immediate retry.
  timings.pauses.error_status.delay = std::chrono::milliseconds(300);
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_matrix_channel_with(matrix_instance(platform_.base(), Json{{"user_id", "@me:hs"}}), tx, stop, timings);
  });
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", 1));
  const auto refused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", 2));
  // The clock starts when the test notices the first request, a little after it arrived, so 50 ms
  // of the 300 ms pause are given as slack.
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, std::chrono::milliseconds(250));
  // $1 comes from the configured user_id and is dropped, which shows that the setting takes the
  // place of the whoami answer.
  EXPECT_EQ(task_.receive(1), (std::vector<InboundMessage>{matrix_msg("$2", "!r:hs", "@u:hs", "yours")}));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(platform_.requests("/account/whoami").empty());
  EXPECT_TRUE(logs.contains("matrix sync: 401 Unauthorized"));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("matrix+token"), std::string::npos) << m;
}

// The signal is never triggered, so the run has to return by itself. With both settings absent the
// homeserver is reported, so it is checked before the token.
TEST(MatrixStart, MissingSettingsEndAtOnce) {
  ChannelInstanceConfig c;
  c.channel = "matrix";
  auto shutdown = std::make_shared<ShutdownSignal>();
  EXPECT_EQ(run_matrix_channel(c, InboundQueue::create()->sender(), shutdown).error(), "matrix: missing homeserver");
  c.options = Json{{"homeserver", "https://hs"}};
  EXPECT_EQ(run_matrix_channel(c, InboundQueue::create()->sender(), shutdown).error(), "matrix: missing access_token");
}

}  // namespace
}  // namespace morvet
