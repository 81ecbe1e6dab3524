// The mirror's WebSocket: admission, the hello, framing of requests, the broadcast and its ends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/status.hpp"
#include "fixture.hpp"
#include "mirror/host_start.hpp"
#include "mirror/http.hpp"
#include "mirror/ws.hpp"
#include "support/raw_ws_client.hpp"
#include "support/recording_emitter.hpp"

namespace morvet {
namespace {

using test::LogCapture;
using test::mirror_http;
using test::RawWsClient;
using test::WsTestClient;

constexpr const char* kNoAccountHello =
    R"({"name":"mirror://hello","payload":{"account":{"displayName":null,"signedIn":false},)"
    R"("connection":{"clients":1,"tunnel":false},"hostVersion":"0.2.6","protocol":1},"type":"event"})";

// Waits for the count of connected clients to reach `n` (sessions end on their own strands), for up to
// `bound`: far above what a session's end takes on a loaded machine.
bool clients_reach(MirrorHost& host, size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (host.shared->clients.load() == n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits for `count` log lines starting with `prefix` (a session logs its end after its count drops); true
// when exactly that many came first, false when more did or too few within `bound`.
bool log_lines_reach(const LogCapture& logs, const std::string& prefix, size_t count,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    size_t n = 0;
    for (const auto& m : logs.messages()) n += m.starts_with(prefix) ? 1 : 0;
    if (n >= count) return n == count;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class MirrorWsTest : public test::MirrorHostTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(MirrorWsTest, HelloWithoutContext) {
  LogCapture logs;
  auto c = ws();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), kNoAccountHello);
  EXPECT_TRUE(logs.contains("mirror ws: no host context (attach not called); RPC will be limited"));
  EXPECT_TRUE(logs.contains("mirror: websocket upgrade accepted ua=-"));
  EXPECT_TRUE(logs.contains("mirror: websocket client connected clients=1"));
}

TEST_F(MirrorWsTest, FramesAndResponsesInOrder) {
  auto c = ws();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read_text());
  LogCapture logs;
  const std::string bad_json = R"({"code":"BAD_REQUEST","error":"invalid JSON","id":null,"ok":false,"type":"res"})";
  ASSERT_TRUE(c->send_text("hello"));
  EXPECT_EQ(c->read_text(), bad_json);
  EXPECT_TRUE(logs.contains("mirror ws: invalid JSON error="));

  // Not requests: no answer, so the next frame read is the answer to the request after them.
  for (const char* ignored : {R"({"type":"res"})", R"({"type":"event"})", "[1,2]", "{}", R"({"type":"REQ"})"})
    ASSERT_TRUE(c->send_text(ignored));
  ASSERT_TRUE(c->send_binary("bin"));
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":"a1","method":"path_open","params":null})"));
  EXPECT_EQ(c->read_text(),
            R"({"code":"UNSUPPORTED","error":"unsupported method: path_open","id":"a1","ok":false,"type":"res"})");

  ASSERT_TRUE(c->send_text(R"({"type":"req"})"));
  ASSERT_TRUE(c->send_text("nope"));
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":7,"method":"session.send"})"));
  EXPECT_EQ(c->read_text(), R"({"code":"UNSUPPORTED","error":"unsupported method: ","id":null,"ok":false,"type":"res"})");
  EXPECT_EQ(c->read_text(), bad_json);
  EXPECT_EQ(c->read_text(),
            R"({"code":"UNSUPPORTED","error":"unsupported method: mirror is in read-only mode","id":7,"ok":false,"type":"res"})");

  mirror_set_read_only(*host_, false);
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":{"k":[1]},"method":"session.delete"})"));
  EXPECT_EQ(c->read_text(),
            R"({"code":"UNSUPPORTED","error":"unsupported method: session.delete","id":{"k":[1]},"ok":false,"type":"res"})");

  EXPECT_EQ(c->ping("p-42"), std::optional<std::string>("p-42"));
}

TEST_F(MirrorWsTest, AdmissionChecks) {
  LogCapture logs;
  WsTestClient::Refusal refusal;
  EXPECT_FALSE(ws("?token=" + token().substr(0, 10), &refusal));
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.body, "Unauthorized");
  EXPECT_TRUE(logs.contains("mirror ws: query token mismatch"));
  EXPECT_FALSE(ws("?token=", &refusal));
  EXPECT_EQ(refusal.status, 401);
  EXPECT_FALSE(ws("?token=a&token=b", &refusal));
  EXPECT_EQ(refusal.status, 400);
  EXPECT_FALSE(WsTestClient::connect(port(), "/t/wrong/ws", &refusal));
  EXPECT_EQ(refusal.status, 401);

  // A plain GET of the socket path is refused by the upgrade handling, never served as a file.
  test::write_file(dist() / "ws", "file");
  auto plain = mirror_http(port(), "GET", token_path("ws"));
  EXPECT_NE(plain.status, 200);
  EXPECT_NE(plain.body, "file");

  std::vector<std::unique_ptr<WsTestClient>> clients;
  clients.push_back(ws("?token=" + token() + "&other=1"));
  for (int i = 0; i < 3; ++i) clients.push_back(ws());
  for (auto& c : clients) {
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_text());
  }
  EXPECT_FALSE(ws("", &refusal));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, "Mirror client limit reached");
  EXPECT_TRUE(logs.contains("mirror ws: rejected — client limit reached clients=4 max_clients=4"));
  EXPECT_EQ(mirror_status_snapshot(*host_).clients, 4u);

  clients.pop_back();
  ASSERT_TRUE(clients_reach(*host_, 3));
  auto again = ws();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->read_text());
}

TEST_F(MirrorWsTest, HelloShowsTheTunnelWhileItIsBeingOpened) {
  stop_mirror_host(*host_);
  host_->options.no_tunnel = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  host_->tunnel_starter = [released](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> {
    released.wait();
    return fail("gave up");
  };
  auto starting = std::async(std::launch::async, [this] { return start_mirror_host(host_); });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = mirror_status_snapshot(*host_).phase == MirrorPhase::WaitingTunnel;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  auto c = ws();
  ASSERT_TRUE(c);
  auto hello = c->read_text();
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(*hello)["payload"]["connection"]["tunnel"], true);
  release.set_value();
  EXPECT_EQ(starting.get()->phase, MirrorPhase::Error);
}

TEST_F(MirrorWsTest, FanoutReachesEveryClientAndTheWindows) {
  auto a = ws();
  auto b = ws();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->read_text() && b->read_text());
  auto emitter = std::make_shared<test::RecordingEmitter>();
  mirror_fanout(nullptr, host_.get(), "create", "ignored");  // no application handle: nothing at all
  mirror_fanout(emitter, host_.get(), "rename", "s-\"1\"é");
  const std::string want =
      R"({"name":"sessions://changed","payload":{"reason":"rename","sessionId":"s-\"1\"é"},"type":"event"})";
  EXPECT_EQ(a->read_text(), want);
  EXPECT_EQ(b->read_text(), want);
  ASSERT_EQ(emitter->named("sessions://changed").size(), 1u);
  EXPECT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->named("sessions://changed")[0].payload, (Json{{"reason", "rename"}, {"sessionId", "s-\"1\"é"}}));
}

TEST_F(MirrorWsTest, RotationAndStopEndEverySession) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ws());
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->read_text());
  }
  LogCapture logs;
  ASSERT_TRUE(mirror_rotate_token(*host_));
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed());
  ASSERT_TRUE(clients_reach(*host_, 0));
  EXPECT_TRUE(log_lines_reach(logs, "mirror: websocket client disconnected", 3));

  // A client of the new token does not see the earlier marker; a stop ends it.
  auto fresh = ws();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->read_text(), kNoAccountHello);
  stop_mirror_host(*host_);
  EXPECT_TRUE(fresh->wait_closed());
}

TEST_F(MirrorWsTest, AStalledClientLagsAloneAndIsWarned) {
  auto slow = ws();
  auto fast = ws();
  ASSERT_TRUE(slow && fast);
  ASSERT_TRUE(slow->read_text() && fast->read_text());
  LogCapture logs;
  const std::string pad(64 * 1024, 'p');
  constexpr int kBatches = 12, kPerBatch = 100;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int i = 0; i < kPerBatch; ++i) mirror_broadcast_send(host_->shared->events, std::to_string(batch * kPerBatch + i) + pad);
    for (int i = 0; i < kPerBatch; ++i) {
      auto m = fast->read_text();
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->starts_with(std::to_string(batch * kPerBatch + i) + "p")) << m->substr(0, 10);
    }
  }
  // The stalled client reads again: what it missed is lost, and the session says how much.
  bool warned = false;
  for (int i = 0; i < kBatches * kPerBatch && !warned; ++i) {
    if (!slow->read_text()) break;
    for (const auto& m : logs.messages()) warned = warned || m.starts_with("mirror ws client lagged; dropped events skipped=");
  }
  EXPECT_TRUE(warned);
}

TEST_F(MirrorWsTest, AMessageOverTheLimitEndsTheSession) {
  auto c = ws();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read_text());
  LogCapture logs;
  (void)c->send_text(std::string((64u << 20) + 1, 'x'));  // the server may cut the write short
  // The server reads up to the limit (64 MiB) before it ends the session: many seconds on a loaded core.
  EXPECT_TRUE(c->wait_closed(std::chrono::seconds(60)));
  ASSERT_TRUE(clients_reach(*host_, 0));
  EXPECT_TRUE(log_lines_reach(logs, "mirror: websocket client disconnected clients=0", 1));
}

// Frames that are not JSON, each answered with a BAD_REQUEST the client may never read.
std::string not_json_frames(int n) {
  const std::string one = test::ws_client_frame("x");
  std::string out;
  out.reserve(one.size() * n);
  for (int i = 0; i < n; ++i) out += one;
  return out;
}

std::unique_ptr<RawWsClient> raw_client(uint16_t port, const std::string& path, int receive_buffer = 0) {
  auto c = RawWsClient::connect(port, path, "dGhlIHNhbXBsZSBub25jZQ==", receive_buffer);
  if (!c || c->status() != 101 || !c->read_message()) return nullptr;
  return c;
}

TEST_F(MirrorWsTest, AClientGoneAfterAFloodOfUnreadAnswersLeavesTheHostServing) {
  LogCapture logs;
  auto flood = raw_client(port(), token_path("ws"), 4096);
  ASSERT_TRUE(flood);
  constexpr size_t kFrames = 100000;
  std::thread writer([&] { (void)flood->write(not_json_frames(kFrames)); });
  // The client goes once the session has taken every frame, or has ended by itself. The bad frames
  // are logged now and then with their count, not one line each.
  size_t logged = 0;
  for (int i = 0; i < 600; ++i) {
    bool all_taken = false, ended = false;
    logged = 0;
    for (const auto& m : logs.messages()) {
      if (!m.starts_with("mirror ws: invalid JSON")) continue;
      ++logged;
      all_taken = all_taken || m.ends_with("count=" + std::to_string(kFrames));
    }
    for (const auto& m : logs.messages()) ended = ended || m.starts_with("mirror: websocket client disconnected");
    if (ended || all_taken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(logged, 10u + kFrames / 1000);
  flood->disconnect();
  writer.join();
  ASSERT_TRUE(clients_reach(*host_, 0));
  auto next = ws();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->read_text(), kNoAccountHello);
}

TEST_F(MirrorWsTest, AFloodingClientThatReadsNothingIsClosedWithPolicyViolationAlone) {
  auto other = ws();
  ASSERT_TRUE(other && other->read_text());
  LogCapture logs;
  auto flood = raw_client(port(), token_path("ws"), 4096);
  ASSERT_TRUE(flood);
  constexpr int kFrames = 300000;
  std::thread writer([&] { (void)flood->write(not_json_frames(kFrames)); });
  // The queue takes a moment to fill.
  EXPECT_TRUE(log_lines_reach(logs, "mirror: websocket client disconnected clients=1", 1));
  ASSERT_TRUE(other->send_text(R"({"type":"req","id":1,"method":"nope"})"));
  EXPECT_EQ(other->read_text(), R"({"code":"UNSUPPORTED","error":"unsupported method: nope","id":1,"ok":false,"type":"res"})");
  // Reading at last, the flooding client finds some answers and then the close.
  std::optional<RawWsClient::Frame> f;
  int answers = 0;
  while ((f = flood->read_message()) && f->opcode == 1) ++answers;
  writer.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8u);
  EXPECT_EQ(f->close_code(), 1008u);
  EXPECT_LT(answers, kFrames);
}

TEST_F(MirrorWsTest, AFrameOver16MiBEndsTheSessionWhileALongerMessageInSmallerFramesIsServed) {
  auto c = raw_client(port(), token_path("ws"));
  ASSERT_TRUE(c);
  const std::string request =
      R"({"type":"req","id":5,"method":"session.send","params":{"text":")" + std::string(20u << 20, 't') + R"("}})";
  ASSERT_TRUE(c->write(test::ws_client_message(request, 1u << 20)));
  auto answer = c->read_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload,
            R"({"code":"UNSUPPORTED","error":"unsupported method: mirror is in read-only mode","id":5,"ok":false,"type":"res"})");
  (void)c->write(test::ws_client_frame(std::string((17u << 20), 'x')));
  EXPECT_FALSE(c->read_message());
  EXPECT_TRUE(clients_reach(*host_, 0));
}

TEST_F(MirrorWsTest, ARequestWhoseTreeWouldOutgrowItsFrameIsRefusedWithItsId) {
  auto c = ws();
  ASSERT_TRUE(c && c->read_text());
  std::string numbers = "[0";
  for (int i = 0; i < 2000000; ++i) numbers += ",0";
  numbers += "]";
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":"n1","method":"sessions.list","params":)" + numbers + "}"));
  ASSERT_TRUE(c->send_text(R"({"params":)" + numbers + R"(,"method":"sessions.list","id":"n2","type":"req"})"));
  ASSERT_TRUE(c->send_text(R"({"type":"event","payload":)" + numbers + "}"));  // not a request: ignored
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":"n3","method":"nope"})"));
  for (const char* id : {"n1", "n2"}) {
    EXPECT_EQ(c->read_text(), std::string(R"({"code":"BAD_PARAMS","error":"request too large","id":")") + id +
                                  R"(","ok":false,"type":"res"})");
  }
  EXPECT_EQ(c->read_text(), R"({"code":"UNSUPPORTED","error":"unsupported method: nope","id":"n3","ok":false,"type":"res"})");
}

TEST_F(MirrorWsTest, AdmissionHoldsASlotUntilTheUpgradeOpensOrIsDropped) {
  mirror_set_max_clients(*host_, 2);
  MirrorHttpState st;
  st.host = host_;
  st.dist_dir = dist().string();
  auto router = build_mirror_router(st);
  net::HttpRequest req;
  req.method = "GET";
  req.path = req.target = token_path("ws");
  req.remote_address = "127.0.0.1";
  req.websocket_upgrade = true;
  std::vector<net::HttpReply> replies;
  for (int i = 0; i < 5; ++i) router(req, [&](net::HttpReply r) { replies.push_back(std::move(r)); });
  ASSERT_EQ(replies.size(), 5u);
  int upgrades = 0;
  for (const auto& r : replies) {
    if (r.upgrade) ++upgrades;
    else EXPECT_EQ(r.response.body, "Mirror client limit reached");
  }
  EXPECT_EQ(upgrades, 2);
  EXPECT_EQ(mirror_status_snapshot(*host_).clients, 2u);
  replies.clear();  // upgrades that never opened
  EXPECT_EQ(mirror_status_snapshot(*host_).clients, 0u);

  // A handshake the transport refuses gives its slot back too.
  mirror_set_max_clients(*host_, 1);
  auto refused = RawWsClient::connect(port(), token_path("ws"), std::string(30, 'k'));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status(), 101);
  ASSERT_TRUE(clients_reach(*host_, 0));
  auto admitted = ws();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->read_text());
}

TEST_F(MirrorWsTest, UpgradesAtTheSameMomentCannotPassTheLimit) {
  mirror_set_max_clients(*host_, 2);
  constexpr int kTries = 16;
  std::vector<std::unique_ptr<WsTestClient>> clients(kTries);
  std::vector<WsTestClient::Refusal> refusals(kTries);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kTries) std::this_thread::yield();
      clients[i] = ws("", &refusals[i]);
    });
  }
  for (auto& t : threads) t.join();
  int admitted = 0;
  for (int i = 0; i < kTries; ++i) {
    if (clients[i]) {
      ++admitted;
    } else {
      EXPECT_EQ(refusals[i].status, 503);
      EXPECT_EQ(refusals[i].body, "Mirror client limit reached");
    }
  }
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(mirror_status_snapshot(*host_).clients, 2u);
}

TEST(MirrorAccountSummary, SignedInAndOut) {
  EXPECT_EQ(mirror_account_summary(std::nullopt).dump(), R"({"displayName":null,"signedIn":false})");
  AccountStatus s;
  s.channel = "official";
  s.profile.signedIn = true;
  s.profile.email = "a@b.c";
  EXPECT_EQ(mirror_account_summary(s).dump(), R"({"channel":"official","displayName":"a@b.c","email":"a@b.c","signedIn":true})");
  s.profile.displayName = "";
  EXPECT_EQ(mirror_account_summary(s)["displayName"], "");
}

}  // namespace
}  // namespace morvet
