// Connections for the agent-connection tests: over hand-made pipes, or to the fake agent program.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acp/client.hpp"
#include "core/process.hpp"
#include "support/fake_agent.hpp"

namespace morvet::test {

// One "second" of the protocol's fixed limits in these tests.
inline constexpr std::chrono::milliseconds kTestSecond{20};

inline AcpTuning test_tuning() {
  AcpTuning t;
  t.second = kTestSecond;
  return t;
}

// A connection whose agent side is the test itself: `feed` writes what the agent says, `sent` reads
// what the client wrote.
struct PipeAgent {
  SpawnedAgent agent;
  int to_client = -1;    // test writes the agent's output here
  int from_client = -1;  // test reads the client's lines here
  int stderr_w = -1;

  explicit PipeAgent(AcpTuning tuning = test_tuning(), bool with_stderr = false) {
    int out[2], in[2], err[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    if (with_stderr) {
      EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    }
    AcpStreams s;
    s.read_fd = out[0];
    s.write_fd = in[1];
    s.stderr_fd = err[0];
    to_client = out[1];
    from_client = in[0];
    stderr_w = err[1];
    AcpAttachOptions o;
    o.program = "pipe";
    o.cwd = "/";
    o.tuning = tuning;
    agent = AcpClient::attach(std::move(s), std::move(o));
  }
  ~PipeAgent() {
    close_output();
    if (from_client >= 0) ::close(from_client);
    if (stderr_w >= 0) ::close(stderr_w);
  }
  AcpClient& client() { return *agent.client; }
  void feed(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(to_client, bytes.data() + off, bytes.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void feed_line(const std::string& line) { feed(line + "\n"); }
  void feed_stderr(const std::string& bytes) {
    ssize_t w = ::write(stderr_w, bytes.data(), bytes.size());
    (void)w;
  }
  void close_output() {
    if (to_client >= 0) ::close(to_client);
    to_client = -1;
  }
  // The next line the client wrote (waits up to `timeout`).
  std::string sent_line(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fl = ::fcntl(from_client, F_GETFL);
    ::fcntl(from_client, F_SETFL, fl | O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return l;
      }
      char b[4096];
      ssize_t n = ::read(from_client, b, sizeof b);
      if (n > 0) {
        buffered_.append(b, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return {};
  }

 private:
  std::string buffered_;
};

// Collects events until one of type T arrives (or the channel closes / times out).
template <class T>
std::optional<AcpEventItem> wait_event(AcpEventReceiver& rx, std::vector<AcpEventItem>* others = nullptr,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto it = rx.recv_for(std::chrono::milliseconds(20));
    if (!it) {
      if (rx.closed()) return std::nullopt;
      continue;
    }
    if (it->event.is<T>()) return it;
    if (others) others->push_back(std::move(*it));
  }
  return std::nullopt;
}

// The events' consumer of a test: takes every event on its own thread, `per_event` after each, and
// notes how many it had taken when `mark` was called.
class EventDrain {
 public:
  explicit EventDrain(AcpEventReceiver& rx, std::chrono::milliseconds per_event = std::chrono::milliseconds(0))
      : thread_([this, &rx, per_event] {
          while (!stop_) {
            auto it = rx.recv_for(std::chrono::milliseconds(10));
            if (!it) continue;
            {
              std::lock_guard<std::mutex> g(mu_);
              items_.push_back(std::move(*it));
            }
            std::this_thread::sleep_for(per_event);
          }
        }) {}
  ~EventDrain() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t taken() {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  // Stops taking and hands over what was taken.
  std::vector<AcpEventItem> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::move(items_);
  }

 private:
  std::mutex mu_;
  std::vector<AcpEventItem> items_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeChild final : public AcpChild {
 public:
  explicit FakeChild(Child c) : c_(std::move(c)) {}
  ~FakeChild() override {
    if (!c_.reaped()) c_.kill();
  }
  int pid() const override { return c_.pid(); }
  void kill_and_wait() override { (void)c_.kill_and_reap(); }

 private:
  Child c_;
};

// The fake agent program as a connection, without the spawn's settings work.
// Ends the fake agent when the test ends, however it ends: the connection's readers hold the client while
// the agent's output is open, so dropping the last handle alone leaves the agent waiting for its input.
struct AgentEnd {
  std::shared_ptr<AcpClient> client;
  ~AgentEnd() {
    if (client) client->kill_agent_process();
  }
};

inline SpawnedAgent start_fake_agent(AcpTuning tuning = test_tuning()) {
  Command cmd(fake_agent_path().string(), {});
  cmd.stdin_mode = Stdio::Pipe;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  auto child = spawn(cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  AcpStreams s;
  s.write_fd = child->release_stdin();
  s.read_fd = child->release_stdout();
  s.stderr_fd = child->release_stderr();
  s.child = std::make_unique<FakeChild>(std::move(*child));
  AcpAttachOptions o;
  o.program = fake_agent_path().string();
  o.cwd = "/";
  o.tuning = tuning;
  return AcpClient::attach(std::move(s), std::move(o));
}

}  // namespace morvet::test
