// The bridge's limits with the real bridge on a socket: events only for clients that presented the
// key, the output queue, the room before the key, accepting at the file-handle limit, and a start past
// anything at the socket's temporary name.
#include <thread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "platform/bridge.hpp"
#include "shell/real_binary.hpp"
#include "support/probes.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

const std::string kTestKey(64, 'k');

// One raw client connection, read line by line with a deadline.
class SocketPeer {
 public:
  explicit SocketPeer(const std::filesystem::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SocketPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send_raw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send(const Json& j) { return send_raw(j.dump() + "\n"); }
  // The next line, or nullopt at the deadline or when the bridge closed the connection.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill(until)) return std::nullopt;
    }
  }
  std::optional<Json> message(std::chrono::milliseconds timeout = 5s) {
    auto l = line(timeout);
    if (!l) return std::nullopt;
    return Json::parse(*l);
  }
  // Reads until the bridge closes the connection; false when it is still open at the deadline.
  bool closed_within(std::chrono::milliseconds timeout, size_t* lines_read = nullptr) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!fill(until) && !eof_) return false;
    }
    if (lines_read) *lines_read += static_cast<size_t>(std::count(buf_.begin(), buf_.end(), '\n'));
    return true;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

class BridgeLimitsTest : public test::ShellTest {
 protected:
  void start(platform::BridgeLimits limits = {}, CommandBodies bodies = {}) {
    auto d = std::make_shared<Dispatcher>(app_, std::move(bodies));
    auto b = platform::start_bridge(sock_, kTestKey, shell_, d, [](std::function<void()> task) { task(); }, limits);
    ASSERT_TRUE(b) << b.error();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    if (bridge_) bridge_->stop(100);
    test::ShellTest::TearDown();
  }
  // Presents the key alone and waits for the acknowledgement.
  static void subscribe(SocketPeer& p, int id = 0) {
    ASSERT_TRUE(p.send({{"id", id}, {"key", kTestKey}}));
    auto ack = p.message();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Json{{"id", id}, {"result", nullptr}}));
  }

  std::filesystem::path sock_ = home_.app_home() / "bridge.sock";
  std::unique_ptr<platform::Bridge> bridge_;
};

TEST_F(BridgeLimitsTest, EventsReachOnlyConnectionsThatPresentedTheKey) {
  start();
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool answered;    // one reply comes before any event
    bool gets_events;
  };
  const std::string wrong_key = std::string(63, 'k') + "j";
  std::vector<Case> cases = {
      {"silent", {}, false, false},
      {"missing key", {R"({"id":1,"invoke":"no_such_command"})"}, false, false},
      {"wrong key", {R"({"id":1,"invoke":"no_such_command","key":")" + wrong_key + R"("})"}, false, false},
      {"key of another type", {R"({"id":1,"key":7})"}, false, false},
      {"not JSON", {R"({"key":")" + kTestKey + R"(")"}, false, false},
      {"key alone", {R"({"id":1,"key":")" + kTestKey + R"("})"}, true, true},
      {"key alone without an id", {R"({"key":")" + kTestKey + R"("})"}, false, true},
      {"key with a command", {R"({"id":1,"invoke":"no_such_command","key":")" + kTestKey + R"("})"}, true, true},
  };
  std::vector<std::unique_ptr<SocketPeer>> peers;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<SocketPeer>(sock_));
    ASSERT_TRUE(peers.back()->connected()) << c.name;
    for (const auto& l : c.lines) ASSERT_TRUE(peers.back()->send_raw(l + "\n")) << c.name;
    if (c.answered) {
      auto reply = peers.back()->message();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ((*reply)["id"], 1) << c.name;
    }
  }
  // The lines that get no answer are read on their own connections meanwhile.
  std::this_thread::sleep_for(200ms);
  SocketPeer probe(sock_);
  subscribe(probe, 9);
  shell_->emit("test://ping", Json{{"secret", "prompt text"}});
  auto seen = probe.message();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["event"], "test://ping");
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = peers[i]->message(cases[i].gets_events ? 5000ms : 300ms);
    EXPECT_EQ(got.has_value(), cases[i].gets_events) << cases[i].name;
    if (got) {
      EXPECT_EQ(*got, (Json{{"event", "test://ping"}, {"window", nullptr}, {"payload", {{"secret", "prompt text"}}}}));
    }
  }
}

TEST_F(BridgeLimitsTest, AClientThatDoesNotReadIsClosedAndOneThatReadsGetsALargeLine) {
  platform::BridgeLimits limits;
  limits.max_queue = 256u << 10;
  limits.queue_stall = 500ms;
  start(limits);
  test::LogCapture logs;
  {
    SocketPeer reader(sock_);
    subscribe(reader);
    const std::string big(1u << 20, 'b');
    shell_->emit("test://big", Json(big));
    auto got = reader.message();
    ASSERT_TRUE(got) << "a line larger than the queue limit reaches a client that reads";
    EXPECT_EQ((*got)["payload"], big);
  }
  SocketPeer idle(sock_);
  subscribe(idle);
  const size_t sent = 64;
  for (size_t i = 0; i < sent; ++i) shell_->emit("test://chunk", Json(std::string(64u << 10, 'c')));
  // The client reads nothing until the bridge has closed it. Its first write then never ends, and the lines handed
  // over behind it are judged by the queue's limits all the same, not kept aside for that write's end.
  EXPECT_TRUE(test::wait_for([&] { return logs.contains("closed a connection that does not read"); }, 5s))
      << "the bridge keeps queueing for a client that never reads";
  size_t received = 0;
  EXPECT_TRUE(idle.closed_within(5s, &received)) << "the bridge told it closed a client it kept open";
  EXPECT_LT(received, sent);
}

// A client that keeps reading, however far behind, is never cut off in the middle of a long stream.
TEST_F(BridgeLimitsTest, AClientThatReadsSlowlyKeepsItsConnection) {
  platform::BridgeLimits limits;
  limits.max_queue = 256u << 10;
  limits.queue_stall = 500ms;
  start(limits);
  SocketPeer slow(sock_);
  subscribe(slow);
  // Over the queue limit, under the hard limit (8 times it).
  const size_t sent = 24;
  for (size_t i = 0; i < sent; ++i) shell_->emit("test://chunk", Json(std::string(64u << 10, 'c')));
  size_t received = 0;
  for (size_t i = 0; i < sent; ++i) {
    std::this_thread::sleep_for(20ms);
    if (!slow.message()) break;
    ++received;
  }
  EXPECT_EQ(received, sent) << "a reading client lost its connection";
}

TEST_F(BridgeLimitsTest, BeforeTheKeyALineHasLittleRoom) {
  platform::BridgeLimits limits;
  limits.max_line_before_key = 1024;
  start(limits);
  test::LogCapture logs;
  SocketPeer stranger(sock_);
  ASSERT_TRUE(stranger.send_raw(std::string(2048, 'x')));
  EXPECT_TRUE(stranger.closed_within(5s));
  EXPECT_TRUE(logs.contains("closed a connection whose line passed 1024 bytes before the key"));

  SocketPeer client(sock_);
  subscribe(client);
  ASSERT_TRUE(client.send(
      {{"id", 2}, {"invoke", "no_such_command"}, {"args", {{"pad", std::string(4096, 'p')}}}, {"key", kTestKey}}));
  auto reply = client.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"id", 2}, {"error", "Command no_such_command not found"}}));
}

// Whatever is in the way at the socket's temporary name: the bridge still starts, serves its socket
// with its narrow mode, and leaves a user's folder or file as it was; only a socket a killed run left
// there goes.
TEST_F(BridgeLimitsTest, TheBridgeStartsPastAnythingAtItsTemporaryName) {
  namespace fs = std::filesystem;
  const fs::path temporary = sock_.string() + ".new";
  struct Case {
    const char* what;
    std::function<void()> place;
    bool kept;
    fs::path mine;  // a user's file that keeps its bytes, if any
  };
  const Case cases[] = {
      {"a folder with a file", [&] { test::write_file(temporary / "notes.txt", "mine"); }, true,
       temporary / "notes.txt"},
      {"an empty folder", [&] { fs::create_directories(temporary); }, true, {}},
      {"a file", [&] { test::write_file(temporary, "mine"); }, true, temporary},
      {"a socket a killed run left",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", temporary.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       },
       false,
       {}},
  };
  for (const auto& c : cases) {
    fs::create_directories(sock_.parent_path());
    c.place();
    const auto type = fs::symlink_status(temporary).type();
    start();
    ASSERT_TRUE(bridge_) << c.what;
    const auto st = fs::symlink_status(sock_);
    EXPECT_EQ(st.type(), fs::file_type::socket) << c.what;
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << c.what;
    SocketPeer peer(sock_);
    subscribe(peer);
    bridge_->stop(100);
    bridge_.reset();
    EXPECT_EQ(fs::symlink_status(temporary).type(), c.kept ? type : fs::file_type::not_found) << c.what;
    if (!c.mine.empty()) {
      EXPECT_EQ(test::read_file(c.mine), "mine") << c.what;
    }
    fs::remove_all(temporary);
  }
}

TEST_F(BridgeLimitsTest, ConnectionsWithoutTheKeyAreCapped) {
  platform::BridgeLimits limits;
  limits.max_connections_before_key = 3;
  start(limits);
  std::vector<std::unique_ptr<SocketPeer>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<SocketPeer>(sock_));
  SocketPeer one_too_many(sock_);
  EXPECT_TRUE(one_too_many.closed_within(5s));
  // A connection that presents the key leaves room for another.
  subscribe(*waiting[0]);
  SocketPeer next(sock_);
  subscribe(next);
  for (int i = 1; i < 3; ++i) EXPECT_FALSE(waiting[i]->closed_within(100ms)) << i;
}

TEST_F(BridgeLimitsTest, ConnectionsWithoutTheKeyTimeOut) {
  platform::BridgeLimits limits;
  limits.key_deadline = 300ms;
  start(limits);
  SocketPeer stranger(sock_);
  SocketPeer client(sock_);
  subscribe(client);
  EXPECT_TRUE(stranger.closed_within(5s));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(client.send({{"id", 3}, {"invoke", "no_such_command"}, {"key", kTestKey}}));
  auto reply = client.message();
  ASSERT_TRUE(reply) << "a connection that presented the key has no deadline";
  EXPECT_EQ((*reply)["id"], 3);
}

int highest_open_fd() {
  int high = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    high = std::max(high, std::stoi(e.path().filename().string()));
  }
  return high;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(BridgeLimitsTest, AcceptWaitsWhileTheProcessIsOutOfFileHandles) {
  if (test::kSanitizersNeedDescriptors) GTEST_SKIP() << test::kSanitizersNeedDescriptorsWhy;
  start();
  test::LogCapture logs;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The handles are the whole process's: a thread of the runtime that opens a file of its own as it
  // starts (glibc reads the CPU list at a thread's first allocation) may take the one left for the
  // client, or give one back in time for the bridge's accept. Then the case did not happen, and it is
  // set up again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 32);
    ASSERT_LE(low.rlim_cur, old.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    // The client takes the last handle; the bridge has none left to accept it with.
    auto peer = std::make_unique<SocketPeer>(sock_);
    const bool connected = peer->connected();
    std::this_thread::sleep_for(100ms);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(500ms);
    const double spent = cpu_seconds() - before;
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (!connected || !logs.contains("accept failed: Too many open files")) continue;
    EXPECT_LT(spent, 0.15) << "the accept loop spins at the file-handle limit";
    subscribe(*peer);
    return;
  }
  FAIL() << "the bridge never met the file-handle limit in five attempts";
}

}  // namespace
}  // namespace morvet
