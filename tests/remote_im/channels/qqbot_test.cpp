// The QQ Bot access token, replies and gateway channel, against the fake platform.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/qqbot_gateway.hpp"
#include "remote_im/channels/qqbot_token.hpp"
#include "remote_im/outbound.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

// Follows a bot connector from its access token to its gateway socket, with the fake platform
// answering HTTP calls from scripts and recording them for later checks. Scripted replies are used
// in order and the last one repeats. Sending a reply fetches a token and then posts to a user or a
// group. The gateway channel fetches a token, asks for the socket address and connects, and starts
// again from the token after each loss. Its wait function is replaced by one that records the
// delay and returns at once, so back-off costs no time.
constexpr const char* kQbSecret = "qqbot-client-secret";

class QqbotToken : public test::HomeTest {
 protected:
  FakePlatform platform_;
};

TEST_F(QqbotToken, EveryCallAsksThePlatformAndOnlyAStringTokenCounts) {
  struct Case {
    CannedReply reply;
    std::string token;  // empty with `error` set: a failure
    std::string error;
  };
  // The HTTP status is not looked at: a 401 that carries a token succeeds. An empty string still
  // counts as a token, while a missing, numeric or null one fails with the whole body quoted in
  // the error.
  const std::vector<Case> cases = {
      {{401, R"({"access_token":"t-401","expires_in":"7200"})"}, "t-401", ""},
      {{200, R"({"access_token":""})"}, "", ""},
      {{200, R"({"code":11,"message":"bad secret"})"}, "", R"(qqbot token: {"code":11,"message":"bad secret"})"},
      {{200, R"({"access_token":5})"}, "", R"(qqbot token: {"access_token":5})"},
      {{200, R"({"access_token":null})"}, "", R"(qqbot token: {"access_token":null})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Scripting the same path again replaces the earlier reply, so each case sees its own.
    platform_.reply("POST", "/app/getAppAccessToken", {cases[i].reply});
    auto r = qqbot_access_token("app-1", kQbSecret);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, cases[i].token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), cases[i].error);
    }
  }
  const auto sent = platform_.requests("/app/getAppAccessToken");
  // One request per call shows that no token is kept between calls.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(*parse_json(sent[0].body), (Json{{"appId", "app-1"}, {"clientSecret", kQbSecret}}));

  platform_.reply("POST", "/app/getAppAccessToken", {CannedReply{200, "<html>"}});
  auto garbage = qqbot_access_token("", "");
  ASSERT_FALSE(garbage);
  // A body that is not JSON fails in parsing, so its error lacks the prefix of a refused token.
  EXPECT_FALSE(garbage.error().starts_with("qqbot token"));
  EXPECT_EQ(*parse_json(platform_.requests("/app/getAppAccessToken").back().body),
            (Json{{"appId", ""}, {"clientSecret", ""}}));
}

class QqbotReply : public test::HomeTest {
 protected:
  // Sends one fixed text through the general dispatcher, which finds the credentials by the
  // instance id "qb". Tests pass their own config to leave a setting out.
  Status send(const std::string& chat_id, std::map<std::string, std::string> config = {{"app_id", "app-1"},
                                                                                        {"app_secret", kQbSecret}}) {
    OutboundCreds creds{"qqbot", Json::object(), std::move(config)};
    return dispatch_outbound({{"qb", creds}}, "qb", chat_id, "answer", std::nullopt);
  }
  FakePlatform platform_;
};

TEST_F(QqbotReply, TriesTheUserThenTheGroupWithAFreshTokenEachTime) {
  // One token per send, not per post: the three sends below make five posts, and the group attempt
  // reuses the token of the user attempt before it.
  platform_.reply("POST", "/app/getAppAccessToken",
                  {CannedReply{200, R"({"access_token":"tok-1"})"}, CannedReply{200, R"({"access_token":"tok-2"})"},
                   CannedReply{200, R"({"access_token":"tok-3"})"}});
  platform_.reply("POST", "/v2/users/G1/messages", {CannedReply{400, R"({"code":11255})"}});
  platform_.reply("POST", "/v2/groups/G1/messages", {CannedReply{200, "{}"}});
  platform_.reply("POST", "/v2/users/U1/messages", {CannedReply{200, "{}"}});
  // When both attempts are refused, the error reports the group's 403, not the user's 404.
  platform_.reply("POST", "/v2/users/X/messages", {CannedReply{404, "{}"}});
  platform_.reply("POST", "/v2/groups/X/messages", {CannedReply{403, "{}"}});

  EXPECT_TRUE(send("G1"));
  EXPECT_TRUE(send("U1"));
  EXPECT_EQ(send("X").error(), "qqbot send: 403 Forbidden");

  EXPECT_EQ(platform_.requests("/app/getAppAccessToken").size(), 3u);
  const auto sent = platform_.requests("/messages");
  // Two posts for G1, one for U1, whose user attempt succeeds and ends the send, and two for X.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].target, "/v2/users/G1/messages");
  EXPECT_EQ(sent[1].target, "/v2/groups/G1/messages");
  EXPECT_EQ(sent[2].target, "/v2/users/U1/messages");
  EXPECT_EQ(sent[0].header("authorization"), "QQBot tok-1");
  EXPECT_EQ(sent[2].header("authorization"), "QQBot tok-2");
  EXPECT_EQ(*parse_json(sent[0].body), (Json{{"content", "answer"}, {"msg_type", 0}}));

  // A chat id stays one path segment.
  platform_.reply("POST", "/v2/users/", {CannedReply{200, "{}"}});
  // The slash and the question mark are encoded, so the id can neither climb to another path nor
  // start a query.
  EXPECT_TRUE(send("../x?y"));
  EXPECT_EQ(platform_.requests("/messages").back().target, "/v2/users/..%2Fx%3Fy/messages");
}

TEST_F(QqbotReply, MissingCredentialsAndTokenFailuresSendNothing) {
  // Both settings are checked before any request; no token reply is scripted yet at this point.
  EXPECT_EQ(send("U", {{"app_secret", "s"}}).error(), "missing app_id");
  EXPECT_EQ(send("U", {{"app_id", "a"}}).error(), "missing app_secret");
  platform_.reply("POST", "/app/getAppAccessToken", {CannedReply{200, R"({"code":1})"}});
  EXPECT_EQ(send("U").error(), R"(qqbot token: {"code":1})");
  EXPECT_TRUE(platform_.requests("/messages").empty());
}

TEST(QqbotEvent, ChatFollowsTheGroupThenTheChannelThenTheAuthor) {
  ChannelInstanceConfig inst;
  inst.id = "qb";
  inst.channel = "qqbot";
  struct Case {
    const char* name;
    Json d;
    const char* chat_id;  // nullptr: no message
    const char* chat_type;
  };
  const Json author = {{"id", "A"}};
  // A group_id key decides the type even when null: the "null group" case is typed "group", yet
  // its chat falls to the author and skips channel C. A channel alone gives its id with type
  // "p2p". Empty content still makes a message; missing or non-text content does not.
  const std::vector<Case> cases = {
      {"group", {{"content", "hi"}, {"group_id", "G"}, {"author", author}, {"id", "m"}}, "G", "group"},
      {"null group", {{"content", "hi"}, {"group_id", nullptr}, {"channel_id", "C"}, {"author", author}}, "A", "group"},
      {"guild channel", {{"content", "hi"}, {"channel_id", "C"}, {"author", author}}, "C", "p2p"},
      {"direct", {{"content", ""}, {"author", author}}, "A", "p2p"},
      {"no content", {{"author", author}}, nullptr, nullptr},
      {"content not text", {{"content", 1}, {"author", author}}, nullptr, nullptr},
      {"empty payload", Json::object(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = qqbot_event_to_message(inst, c.d);
    ASSERT_EQ(m.has_value(), c.chat_id != nullptr);
    if (!m) continue;
    EXPECT_EQ(m->chat_id, c.chat_id);
    EXPECT_EQ(m->chat_type, c.chat_type);
    EXPECT_EQ(m->sender_id, "A");
    EXPECT_TRUE(m->mentioned);
    EXPECT_EQ(m->channel, "qqbot");
  }
  EXPECT_EQ(qqbot_event_to_message(inst, cases[0].d)->message_id, "m");
}

// The frames a fake gateway received, per connection.
struct QbGatewayLog {
  // Shared by the connection handlers, which add frames, and the test thread, which reads them.
  std::mutex mu;
  std::vector<std::vector<Json>> connections;
  void add(size_t conn, Json frame) {
    std::lock_guard<std::mutex> g(mu);
    // Grows to the connection's index, leaving empty lists for any lower one that has logged
    // nothing.
    if (connections.size() <= conn) connections.resize(conn + 1);
    connections[conn].push_back(std::move(frame));
  }
  std::vector<Json> of(size_t conn) {
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy, so callers can use it without the lock; an unknown connection gives an empty
    // list.
    return conn < connections.size() ? connections[conn] : std::vector<Json>{};
  }
};

class QqbotChannel : public test::HomeTest {
 protected:
  FakePlatform platform_;
};

TEST_F(QqbotChannel, IdentifiesHeartbeatsDeliversAndReconnectsWithANewToken) {
  platform_.reply("POST", "/app/getAppAccessToken",
                  {CannedReply{200, R"({"access_token":"tok-1"})"}, CannedReply{200, R"({"access_token":"tok-2"})"}});
  platform_.reply("GET", "/gateway", {CannedReply{200, Json{{"url", platform_.ws_base() + "/websocket"}}.dump()}});
  QbGatewayLog log;
  // Numbers the connections from 0, which picks the script each one follows.
  std::atomic<int> connection_count{0};
  std::promise<void> second_beats;
  platform_.on_ws([&](const test::UpstreamRequest&, test::UpstreamWsPeer& peer) {
    const int conn = connection_count++;
    // Every heartbeat is acknowledged, as the gateway does.
    auto next = [&] {
      // Reads one client frame, logs it and answers op 1 with op 11. Returns false once the
      // connection has ended, which stops the loops below.
      auto f = peer.read();
      if (f) log.add(conn, *parse_json(f->data));
      if (f && log.of(conn).back().value("op", -1) == 1) peer.send_text(R"({"op":11})");
      return f.has_value();
    };
    if (conn == 0) {
      if (!next()) return;  // the first heartbeat, before any Hello
      // A zero period is unusable: the current one stays.
      peer.send_text(R"({"op":10,"d":{"heartbeat_interval":0}})");
      if (!next()) return;  // Identify
      peer.send_text(R"({"op":0,"s":3,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"m1","content":" hi","group_id":"G1","author":{"id":"A1"}}})");
      // This has content too, so only its event type keeps it from becoming a message.
      peer.send_text(R"({"op":0,"t":"INTERACTION_CREATE","d":{"content":"press"}})");
      // Op 7 makes the connector drop this connection and come back with a new token; the loop
      // after it reads until the client has gone.
      peer.send_text(R"({"op":7})");
      while (next()) {
      }
      return;
    }
    if (!next()) return;
    // A period of 100 ms lets timed heartbeats arrive quickly.
    peer.send_text(R"({"op":10,"d":{"heartbeat_interval":100}})");
    int beats = 0;
    while (next()) {
      // Counts only heartbeats after the Hello: one sent at once, then the timed ones. The test
      // for exactly 3 matters because setting a promise twice throws.
      if (log.of(conn).back().value("op", -1) == 1 && ++beats == 3) second_beats.set_value();
    }
  });
  std::vector<long> waits;
  QqbotGatewayTimings timings;
  timings.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(static_cast<long>(d.count()));
    // False means no shutdown came, so the connector reconnects immediately. The list needs no
    // lock, as the test reads it only after the task has finished.
    return false;
  };
  ChannelInstanceConfig inst;
  inst.id = "qb";
  inst.channel = "qqbot";
  inst.secrets = {{"app_id", "app-1"}, {"app_secret", kQbSecret}};
  auto queue = InboundQueue::create();
  auto shutdown = std::make_shared<ShutdownSignal>();
  // The sender is created on the test thread, before the task starts.
  auto task = std::async(std::launch::async, [&, tx = queue->sender()] {
    return run_qqbot_channel_with(inst, tx, shutdown, timings);
  });

  bool timed_out = false;
  // The time limit turns a lost message into a failed test instead of a hang.
  auto m = queue->receive_for(std::chrono::seconds(10), &timed_out);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (InboundMessage{"qqbot", "qb", "m1", "G1", "group", "A1", " hi", true}));
  // Heartbeats at once, after a Hello and then every period.
  ASSERT_EQ(second_beats.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  shutdown->trigger();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(task.get());
  EXPECT_EQ(queue->size(), 0u);  // the interaction was not a message

  const Json heartbeat = {{"op", 1}, {"d", nullptr}};
  const auto first = log.of(0);
  // Exactly two frames: the Hello with a zero period is answered by Identify alone, without the
  // extra heartbeat that a usable period brings on the second connection.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], heartbeat);
  EXPECT_EQ(first[1], (Json{{"op", 2},
                            {"d", {{"token", "QQBot tok-1"}, {"intents", 1174405120}, {"shard", Json::array({0, 1})}}}}));
  const auto second = log.of(1);
  ASSERT_GE(second.size(), 4u);
  // The data is null here as well: the sequence number 3 seen on the first connection is not
  // carried over.
  EXPECT_EQ(second[0], heartbeat);
  EXPECT_EQ(second[1], heartbeat);
  EXPECT_EQ(second[2]["d"]["token"], "QQBot tok-2");
  // One wait after the Reconnect, from the start value: it is never reset.
  EXPECT_EQ(waits, std::vector<long>{2000});
  // The address lookup is repeated for the second connection and already uses the new token.
  EXPECT_EQ(platform_.requests("/gateway").at(1).header("authorization"), "QQBot tok-2");
}

TEST_F(QqbotChannel, FailedAttemptsAreLoggedAndBackedOffAndMissingSettingsEndTheStart) {
  platform_.reply("POST", "/app/getAppAccessToken", {CannedReply{200, R"({"access_token":"tok"})"}});
  // Valid JSON without a url, so each attempt gets its token and then fails before any socket is
  // opened.
  platform_.reply("GET", "/gateway", {CannedReply{200, R"({"no":"url"})"}});
  auto shutdown = std::make_shared<ShutdownSignal>();
  std::vector<long> waits;
  QqbotGatewayTimings timings;
  timings.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(static_cast<long>(d.count()));
    // Returning true is the only way out of the retry loop here, as the shutdown signal itself is
    // never triggered.
    return waits.size() == 6;  // the shutdown came during the sixth wait
  };
  ChannelInstanceConfig inst;
  inst.id = "qb";
  inst.channel = "qqbot";
  inst.secrets = {{"app_id", "app-1"}, {"app_secret", kQbSecret}};
  test::LogCapture logs;
  EXPECT_TRUE(run_qqbot_channel_with(inst, InboundQueue::create()->sender(), shutdown, timings));
  // The delay doubles from 2 s and is capped at 60 s: after 32000 comes 60000, not 64000.
  EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 60000}));
  EXPECT_TRUE(logs.contains("qqbot: qqbot: no gateway url"));
  // Six attempts for six waits, each beginning with a new token.
  EXPECT_EQ(platform_.requests("/app/getAppAccessToken").size(), 6u);

  inst.secrets = {{"app_secret", kQbSecret}};
  // A missing setting is returned as an error without retrying, unlike the failed attempts above.
  // The call would not come back if it entered the loop, since nothing has triggered the shutdown.
  EXPECT_EQ(run_qqbot_channel(inst, {}, shutdown).error(), "qqbot: missing app_id");
  inst.secrets = {{"app_id", "a"}};
  EXPECT_EQ(run_qqbot_channel(inst, {}, shutdown).error(), "qqbot: missing app_secret");
}

}  // namespace
}  // namespace morvet
