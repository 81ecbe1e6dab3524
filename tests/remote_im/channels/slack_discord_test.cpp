// The Slack Socket Mode and Discord gateway connectors against the fake platform, and their events.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/discord_gateway.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/slack_socket.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;
using test::UpstreamRequest;
using test::UpstreamWsPeer;

// Both connectors run on these timings. The tests that wait for a second connection depend on the
// reconnect pause being short.
WsChannelTimings quick_gateway_socket() { return {test::quick_reconnect(), std::chrono::milliseconds(20)}; }

// Frames the client wrote, shared between the fake's connection thread and the test.
class SeenFrames {
 public:
  void add(std::string f) {
    std::lock_guard<std::mutex> g(mu_);
    frames_.push_back(std::move(f));
  }
  // Hands out a copy made under the lock, so a test can walk the frames while the connection
  // thread goes on adding to them.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
};

TEST(SlackEvents, UserMessagesPassAndBotMessagesEditsAndEmptyTextsDoNot) {
  const auto slack = test::channel_instance("slack", {});
  // The parser takes an envelope's payload, the object that holds "event", so the bare event is
  // wrapped once here.
  auto event = [](Json e) { return Json{{"event", std::move(e)}}; };
  // A channel_type of "im" becomes "p2p", and a direct message counts as mentioned although its
  // text names nobody.
  EXPECT_EQ(slack_event_to_message(slack, event({{"type", "message"}, {"text", "hi"}, {"channel", "D1"},
                                                 {"user", "U1"}, {"ts", "1.2"}, {"channel_type", "im"}})),
            (InboundMessage{"slack", "slack1", "1.2", "D1", "p2p", "U1", "hi", true}));
  EXPECT_EQ(slack_event_to_message(slack, event({{"type", "message"}, {"text", "hi all"}, {"channel", "C1"}}))->mentioned,
            false);
  // No bot id is configured here, yet "<@U9>" counts as a mention: the test expects the form of
  // the text to decide. Without a channel_type the chat is taken as a group.
  const auto mention = slack_event_to_message(slack, event({{"type", "message"}, {"text", "<@U9> hi"}, {"channel", "C1"}}));
  EXPECT_EQ(mention->chat_type, "group");
  EXPECT_TRUE(mention->mentioned);
  // Each entry has one reason to be dropped: a bot_id key, which counts even when its value is
  // null, a subtype, an empty text, and a type other than "message".
  for (const Json& dropped : {Json{{"type", "message"}, {"text", "x"}, {"bot_id", nullptr}},
                              Json{{"type", "message"}, {"text", "x"}, {"subtype", "message_changed"}},
                              Json{{"type", "message"}, {"text", ""}}, Json{{"type", "app_mention"}, {"text", "x"}}}) {
    EXPECT_EQ(slack_event_to_message(slack, event(dropped)), std::nullopt) << dropped.dump();
  }
}

// Members are destroyed in reverse order, so task_ goes first, while the platform its connector
// talks to still exists. Keep platform_ declared above it.
class GatewayChannels : public test::HomeTest {
 protected:
  FakePlatform platform_;
  test::ChannelTask task_;
};

// The id is what the client has to echo in its acknowledgement, so giving each envelope its own id
// lets a test tell which ones were answered.
std::string slack_envelope(const std::string& id, Json event) {
  return Json{{"type", "events_api"}, {"envelope_id", id}, {"payload", {{"event", std::move(event)}}}}.dump();
}

TEST_F(GatewayChannels, SlackAcknowledgesEveryEnvelopeAndHandsOnOnlyUserMessages) {
  // The socket address comes from this reply, which is how the connector is led to the fake's own
  // WebSocket handler.
  platform_.reply("POST", "/api/apps.connections.open",
                  {CannedReply{200, Json{{"ok", true}, {"url", platform_.ws_base() + "/link"}}.dump()}});
  SeenFrames acks;
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    // The hello has no envelope_id and must draw no acknowledgement; the exact list of
    // acknowledgements compared below would show one.
    peer.send_text(R"({"type":"hello"})");
    // Sent ahead of the user message on purpose: if the bot's echo were handed on, it would be the
    // first message received and the comparison with ts 9.1 would fail.
    peer.send_text(slack_envelope("e1", {{"type", "message"}, {"text", "echo"}, {"bot_id", "B1"}, {"channel", "C1"}}));
    peer.send_text(slack_envelope("e2", {{"type", "message"}, {"text", "<@U0> run"}, {"user", "U1"},
                                         {"channel", "C1"}, {"ts", "9.1"}}));
    while (auto f = peer.read()) acks.add(f->data);
  });
  // The secrets are stored here as token and app_level_token, while the tests below use bot_token
  // and app_token. The connector has to accept both spellings.
  auto slack = test::channel_instance("slack", {{"token", "xoxb-bot"}, {"app_level_token", "xapp-level"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_slack_channel_with(slack, tx, stop, {quick_gateway_socket()});
  });
  const auto got = task_.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"slack", "slack1", "9.1", "C1", "group", "U1", "<@U0> run", true}));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  // Looked at only after the task has stopped, when no late message can still be added.
  EXPECT_EQ(task_.queue().size(), 0u);
  // Compared as exact text, so an acknowledgement holds the envelope_id and nothing else, and they
  // come in the order the envelopes were sent.
  EXPECT_EQ(acks.all(), (std::vector<std::string>{R"({"envelope_id":"e1"})", R"({"envelope_id":"e2"})"}));
  ASSERT_EQ(platform_.requests("/api/apps.connections.open").size(), 1u);
  // Opening a socket takes the app-level token; sending the bot token here would be the likely
  // mix-up.
  EXPECT_EQ(platform_.requests("/api/apps.connections.open")[0].header("authorization"), "Bearer xapp-level");
}

TEST_F(GatewayChannels, SlackRefusedSocketsAreLoggedAndRetriedAndWithoutAppTokenOnlyCredentialsAreChecked) {
  // The refusal comes with HTTP status 200, so it can be recognised only by "ok" being false in
  // the body.
  platform_.reply("POST", "/api/apps.connections.open", {CannedReply{200, R"({"ok":false,"error":"invalid_auth"})"}});
  {
    // This half has its own log capture and task, both gone before the second half makes its own,
    // so the messages checked there cannot come from the refused sockets.
    test::LogCapture logs;
    test::ChannelTask task;
    auto slack = test::channel_instance("slack", {{"bot_token", "xoxb-bot"}, {"app_token", "xapp-level"}});
    task.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
      return run_slack_channel_with(slack, tx, stop, {quick_gateway_socket()});
    });
    // The second request is the proof of the retry: one refusal must not end the channel.
    EXPECT_TRUE(platform_.wait_for_requests("/api/apps.connections.open", 2));
    EXPECT_TRUE(task.stop_within(std::chrono::seconds(1)));
    EXPECT_TRUE(logs.contains("slack socket: apps.connections.open: invalid_auth"));
  }
  platform_.reply("GET", "/api/auth.test", {CannedReply{200, R"({"ok":true})"}});
  test::LogCapture logs;
  auto checks_only = test::channel_instance("slack", {{"bot_token", "xoxb-bot"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_slack_channel_with(checks_only, tx, stop, {});
  });
  ASSERT_TRUE(platform_.wait_for_requests("/api/auth.test", 1));
  EXPECT_EQ(platform_.requests("/api/auth.test")[0].header("authorization"), "Bearer xoxb-bot");
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  // A missing app token is no failure. The run checks the bot token, logs that the socket is off
  // and still ends with success.
  EXPECT_TRUE(task_.outcome());
  EXPECT_TRUE(logs.contains("Socket Mode disabled"));
  // Called directly on the test's thread with a signal nobody triggers, so the missing bot token
  // has to be reported before the channel starts to wait for anything; otherwise the test would
  // hang.
  EXPECT_EQ(run_slack_channel(test::channel_instance("slack", {{"app_token", "xapp"}}), InboundQueue::create()->sender(),
                              std::make_shared<ShutdownSignal>())
                .error(),
            "missing bot_token");
}

TEST_F(GatewayChannels, SlackOpensANewSocketAfterADisconnectEnvelopeWithoutAnError) {
  platform_.reply("POST", "/api/apps.connections.open",
                  {CannedReply{200, Json{{"ok", true}, {"url", platform_.ws_base() + "/link"}}.dump()}});
  // Both values are atomic because connection handlers write them while the test's thread reads
  // them.
  std::atomic<int> connections{0};
  std::atomic<bool> second_up{false};
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    // The increment and the comparison are one step, so only the first connection is told to
    // disconnect and each later one gets the "up" envelope. Its empty text means it is
    // acknowledged but not handed on.
    if (++connections == 1) {
      peer.send_text(R"({"type":"disconnect","reason":"refresh_requested"})");
    } else {
      // Its acknowledgement shows the new socket is up at the client's end too.
      peer.send_text(slack_envelope("up", {{"type", "message"}, {"text", ""}}));
    }
    while (auto f = peer.read()) {
      if (connections > 1 && f->data.find("\"up\"") != std::string::npos) second_up = true;
    }
  });
  test::LogCapture logs;
  auto slack = test::channel_instance("slack", {{"bot_token", "xoxb-bot"}, {"app_token", "xapp-level"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_slack_channel_with(slack, tx, stop, {quick_gateway_socket()});
  });
  EXPECT_TRUE(platform_.wait_for_requests("/api/apps.connections.open", 2));
  // Stopped once the new socket is up: a stop that cuts its connect short is reported, and is not what
  // this test is about.
  for (int i = 0; i < 500 && !second_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // False here means that the loop above used up its 500 pauses of 10 ms, about 5 seconds, without
  // seeing the acknowledgement.
  EXPECT_TRUE(second_up);
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  // A refused socket is logged with this prefix, as the test above checks. A disconnect the server
  // asks for is routine and must not look like one.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("slack socket:"), std::string::npos) << m;
}

TEST(DiscordMessages, GuildMentionsBotAuthorsAndEmptyContents) {
  const auto discord = test::channel_instance("discord", {});
  // Takes the "d" object of a MESSAGE_CREATE frame, not the whole frame. The parse result is
  // dereferenced unchecked, so each literal must be valid JSON.
  auto parse = [&](const char* d) { return parse_discord_message(discord, *parse_json(d)); };
  // "<@&5>" counts as a mention although the mentions list is empty; two lines down the reverse
  // holds, with the list alone deciding.
  EXPECT_EQ(parse(R"({"id":"m1","channel_id":"c1","guild_id":"g1","author":{"id":"u1"},"content":"hi <@&5>","mentions":[]})"),
            (InboundMessage{"discord", "discord1", "m1", "c1", "group", "u1", "hi <@&5>", true}));
  EXPECT_FALSE(parse(R"({"guild_id":"g1","content":"hi","mentions":[]})")->mentioned);
  EXPECT_TRUE(parse(R"({"guild_id":"g1","content":"hi","mentions":[{"id":"u2"}]})")->mentioned);
  // A null guild_id is read like a missing one, as a direct message, which is mentioned by
  // definition. An explicit "bot": false does not drop it, and a text of blanks is kept, since
  // only an empty one is dropped.
  const auto direct = parse(R"({"guild_id":null,"author":{"id":"u1","bot":false},"content":"  "})");
  EXPECT_EQ(direct->chat_type, "p2p");
  EXPECT_TRUE(direct->mentioned);
  EXPECT_EQ(direct->text, "  ");
  EXPECT_EQ(parse(R"({"author":{"bot":true},"content":"echo"})"), std::nullopt);
  EXPECT_EQ(parse(R"({"content":""})"), std::nullopt);
  // A missing content is treated like an empty one, and a value that is not an object gives no
  // message instead of an error.
  EXPECT_EQ(parse(R"({"author":{"id":"u1"}})"), std::nullopt);
  EXPECT_EQ(parse(R"([1])"), std::nullopt);
}

Json frame_of(const std::string& text) { return *parse_json(text); }

TEST_F(GatewayChannels, DiscordHeartbeatsCarryTheLastSequenceIdentifiesAndHandsOnMessages) {
  platform_.reply("GET", "/api/v10/gateway", {CannedReply{200, Json{{"url", platform_.ws_base() + "/gw"}}.dump()}});
  SeenFrames seen;
  // Guards target, which the connection thread writes and the test reads near the end.
  std::mutex mu;
  std::string target;
  platform_.on_ws([&](const UpstreamRequest& r, UpstreamWsPeer& peer) {
    {
      std::lock_guard<std::mutex> g(mu);
      target = r.target;
    }
    // Every heartbeat is acknowledged, as the gateway does.
    auto next = [&] {
      auto f = peer.read();
      if (f) seen.add(f->data);
      if (f && frame_of(f->data)["op"] == 1) peer.send_text(R"({"op":11})");
      return f;
    };
    if (!next()) return;  // the heartbeat that opens the connection
    peer.send_text(R"({"op":10,"d":{"heartbeat_interval":100}})");
    // The heartbeat timer runs independently of the Identify, so heartbeats may arrive first; they
    // are answered and skipped until op 2 comes.
    for (;;) {
      auto f = next();
      if (!f) return;
      if (frame_of(f->data)["op"] == 2) break;
    }
    // Not a message, but its sequence number 4 still has to be taken over. The same goes for 5
    // below, which belongs to a bot message that is dropped.
    peer.send_text(R"({"op":0,"t":"GUILD_CREATE","s":4,"d":{}})");
    peer.send_text(R"({"op":0,"t":"MESSAGE_CREATE","s":5,"d":{"id":"m1","channel_id":"c1","author":{"id":"u1","bot":true},"content":"echo"}})");
    peer.send_text(R"({"op":0,"t":"MESSAGE_CREATE","s":6,"d":{"id":"m2","channel_id":"c1","guild_id":"g1","author":{"id":"u1"},"content":"<@1> go"}})");
    peer.send_text(R"({"op":11,"s":null})");
    // Heartbeats go on: wait for two carrying the last sequence number, then keep reading until closed.
    int with_six = 0;
    while (auto f = next()) {
      const Json j = frame_of(f->data);
      // The counter rises only for heartbeats carrying 6, because the conditions before it are
      // evaluated first; the second such heartbeat ends the loop.
      if (j["op"] == 1 && j["d"] == 6 && ++with_six == 2) break;
    }
    // Returning earlier would end the handler while the client is still beating. This way later
    // heartbeats are answered until the stop closes the connection.
    while (next()) {
    }
  });
  auto discord = test::channel_instance("discord", {{"token", "discord-bot-token"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_discord_channel_with(discord, tx, stop, {quick_gateway_socket()});
  });
  const auto got = task_.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"discord", "discord1", "m2", "c1", "group", "u1", "<@1> go", true}));
  // Waits up to about 5 seconds for two heartbeats with 6 before stopping; a stop right after the
  // message arrived could come before the first of them.
  for (int i = 0; i < 500; ++i) {
    int with_six = 0;
    for (const auto& f : seen.all()) with_six += frame_of(f)["d"] == 6;
    if (with_six >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  EXPECT_EQ(task_.queue().size(), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    // The address in the reply ends in "/gw"; the connector adds the slash and the query itself.
    EXPECT_EQ(target, "/gw/?v=10&encoding=json");
  }
  const auto frames = seen.all();
  // Four is the least a good run leaves: the opening heartbeat, the Identify and two heartbeats
  // carrying 6.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frame_of(frames[0]), (Json{{"op", 1}, {"d", nullptr}}));
  Json identify;
  std::vector<Json> beats;
  for (const auto& f : frames) {
    const Json j = frame_of(f);
    if (j["op"] == 2) identify = j;
    if (j["op"] == 1) beats.push_back(j["d"]);
  }
  EXPECT_EQ(identify["d"]["token"], "discord-bot-token");
  EXPECT_EQ(identify["d"]["intents"], 33280);
  EXPECT_EQ(identify["d"]["properties"], (Json{{"os", "macos"}, {"browser", "morvet-gui"}, {"device", "morvet-gui"}}));
  // null until the first sequence number, then never older than one seen, and 6 kept past "s": null.
  ASSERT_GE(beats.size(), 3u);
  // Stays true once a number was seen, so null, 4, 6, 6 passes while null, 4, null fails. 4 and 5
  // are allowed but not required, since a heartbeat may or may not fall between two dispatches.
  bool numbered = false;
  for (const Json& d : beats) {
    if (!d.is_null()) numbered = true;
    if (numbered) EXPECT_TRUE(d == 4 || d == 5 || d == 6) << d.dump();
    else EXPECT_TRUE(d.is_null());
  }
  EXPECT_EQ(beats.back(), 6);
}

TEST_F(GatewayChannels, DiscordZeroIntervalKeepsThePeriodAndInvalidSessionReconnects) {
  platform_.reply("GET", "/api/v10/gateway", {CannedReply{200, Json{{"url", platform_.ws_base()}}.dump()}});
  SeenFrames first_connection;
  std::atomic<int> connections{0};
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    // Later connections are only held open and read, so the recorded frames come from the first
    // one alone.
    if (++connections > 1) {
      while (peer.read()) {
      }
      return;
    }
    auto f = peer.read();
    if (!f) return;
    first_connection.add(f->data);
    peer.send_text(R"({"op":10,"d":{"heartbeat_interval":0}})");
    f = peer.read();
    if (!f) return;
    first_connection.add(f->data);
    peer.send_text(R"({"op":9,"d":false})");
    while (peer.read()) {
    }
  });
  test::LogCapture logs;
  auto discord = test::channel_instance("discord", {{"bot_token", "discord-bot-token"}});
  DiscordTimings timings{quick_gateway_socket()};
  // With ten minutes between heartbeats, a second heartbeat within this test could only be caused
  // by the interval of 0.
  timings.first_heartbeat_period = std::chrono::minutes(10);
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_discord_channel_with(discord, tx, stop, timings);
  });
  // The gateway address is requested anew for each connection, so a second request shows that the
  // invalid session led to a reconnect.
  ASSERT_TRUE(platform_.wait_for_requests("/api/v10/gateway", 2));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  // The Hello with 0 neither beat at once nor started a timer without pause: the Identify came next.
  const auto frames = first_connection.all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_of(frames[0])["op"], 1);
  EXPECT_EQ(frame_of(frames[1])["op"], 2);
  EXPECT_TRUE(logs.contains("discord: discord invalid session"));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("discord-bot-token"), std::string::npos) << m;
}

}  // namespace
}  // namespace morvet
