// The built morvet-gui as tests drive it: the process, its launch, a bridge client, and the fixture
// with a temporary home.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_start.hpp"
#include "core/json.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace morvet::test {

using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  Proc() = default;
  Proc(Proc&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Proc& operator=(Proc&&) = delete;
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -1 when the process did not end within the time.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

// Starts `argv` (the program first) with standard error appended to `err_file`, in `cwd` when given, and
// with every descriptor this program has open without close-on-exec. Started from the main thread, the
// child is killed when this program ends, however it ends (an abort included): a test program never
// leaves a running app behind. (From another thread it would be killed when that thread ends, so it is
// not told to.)
inline Proc launch_argv(std::vector<std::string> argv, const std::filesystem::path& err_file,
                        const std::filesystem::path& cwd = {}) {
  ChildStart plan;
  plan.path = argv.at(0);
  plan.argv = std::move(argv);
  for (char** e = environ; *e != nullptr; ++e) plan.env.emplace_back(*e);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(err_fd, 0) << err_file << ": " << std::strerror(errno);
  if (err_fd >= 0) plan.fds.push_back({ChildFd::Kind::Dup, err_fd, 2, 0});
  plan.fds.push_back({ChildFd::Kind::OpenNull, -1, 1, O_WRONLY});
  plan.close_from = -1;
  if (!cwd.empty()) plan.cwd = cwd.string();
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) plan.parent_death_signal = SIGKILL;
  Proc p;
  const auto started = start_child(plan);
  if (err_fd >= 0) ::close(err_fd);
  EXPECT_TRUE(started.has_value()) << plan.path << ": " << std::strerror(started ? 0 : started.error());
  if (started) p.pid = *started;
  return p;
}

inline Proc launch(const TempHome& home, std::vector<std::string> extra, const std::filesystem::path& err_file) {
  (void)home;
  std::vector<std::string> argv = {MORVET_GUI_EXE};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return launch_argv(std::move(argv), err_file);
}

// What every fake agent process answers at once, whichever step it is at: a pre-warmed process and a
// cold one see these requests in different orders.
inline Json handshake_answers() {
  return {{"initialize", Json::object()},
          {"authenticate", Json::object()},
          {"session/new", {{"sessionId", "agent-1"}}},
          {"session/load", Json::object()},
          {"session/set_mode", Json::object()}};
}

// An update of the agent's one chat (`update` holds its sessionUpdate and the rest).
inline Json agent_update(Json update) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", "agent-1"}, {"update", std::move(update)}}}};
}

// A piece of the agent's answer, streamed to its one chat.
inline Json agent_text(const std::string& text) {
  return agent_update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// The step that ends the turn whose prompt's id was saved as `saved`.
inline Json end_turn(const std::string& saved) {
  return {{"send", {{"jsonrpc", "2.0"}, {"id", "$" + saved}, {"result", {{"stopReason", "end_turn"}}}}}};
}

// A prompt (its id saved as `saved`) answered with `text`.
inline std::vector<Json> answered_prompt(const std::string& saved, const std::string& text) {
  return {Json{{"expect", "session/prompt"}, {"save", saved}}, Json{{"send", agent_text(text)}}, end_turn(saved)};
}

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class BridgeClient {
 public:
  explicit BridgeClient(const std::filesystem::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~BridgeClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // Bytes as they are; false when the bridge closed the connection before taking them all.
  bool send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // True once the bridge has closed the connection (what it sent before is skipped).
  bool closed() {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // How long one receive waits before next() gives up.
  void set_patience(std::chrono::seconds s) {
    timeval tv{static_cast<time_t>(s.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The next line, or null when none came in time.
  Json next() {
    for (;;) {
      if (auto nl = buf_.find('\n', read_at_); nl != std::string::npos) {
        Json line = Json::parse(std::string_view(buf_).substr(read_at_, nl - read_at_));
        read_at_ = nl + 1;
        return line;
      }
      buf_.erase(0, std::exchange(read_at_, 0));
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return nullptr;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // The next reply (events in between are kept for next_event).
  Json reply() {
    for (;;) {
      Json j = next();
      if (j.is_null() || j.contains("id")) return j;
      events_.push_back(j);
    }
  }
  Json next_event() {
    if (!events_.empty()) {
      Json e = events_.front();
      events_.pop_front();
      return e;
    }
    for (;;) {
      Json j = next();
      if (j.is_null() || j.contains("event")) return j;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  size_t read_at_ = 0;
  std::deque<Json> events_;
};

// A command answered on a connection and a thread of its own, so the test can act while it waits, timed
// from its send to its answer; the answer is null when the connection closed first.
class CallOnItsOwn {
 public:
  CallOnItsOwn(const std::filesystem::path& sock, const std::string& key, const std::string& name, const Json& args)
      : thread_([this, sock, request = Json{{"id", 1}, {"invoke", name}, {"args", args}, {"key", key}}] {
          BridgeClient c(sock);
          c.set_patience(120s);
          const auto from = std::chrono::steady_clock::now();
          c.send(request);
          reply_ = c.reply();
          took_ = std::chrono::steady_clock::now() - from;
          done_ = true;
        }) {}
  ~CallOnItsOwn() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  Json reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }
  double seconds() {
    (void)reply();
    return std::chrono::duration<double>(took_).count();
  }

 private:
  std::atomic<bool> done_{false};
  Json reply_;
  std::chrono::steady_clock::duration took_{};
  std::thread thread_;
};

class RealBinary : public ::testing::Test {
 protected:
  TempHome home_;
  std::filesystem::path err_ = home_.root() / "stderr.txt";
  std::filesystem::path sock_ = home_.app_home() / "bridge.sock";
  std::filesystem::path key_path_ = home_.app_home() / "bridge.key";

  std::string key() {
    std::string k = read_file(key_path_);
    while (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
  }
  // Launches the binary and waits until its bridge listens (a start takes a second alone, many on a loaded
  // machine). A killed run leaves its socket and key behind: the new run writes a new key once it listens.
  Proc launch_listening(std::vector<std::string> extra = {"--start-in-tray"}) {
    const std::string old_key = std::filesystem::exists(key_path_) ? key() : "";
    Proc p = launch(home_, std::move(extra), err_);
    EXPECT_TRUE(wait_for(
        [&] {
          return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_) && key() != old_key &&
                 BridgeClient(sock_).connected();
        },
        60s))
        << read_file(err_);
    return p;
  }
};

// The settings that have the app start the fake agent, at most `max_agents` at a time.
inline bool use_fake_agent(uint32_t max_agents) {
  return update_settings([&](AppSettings& s) {
           s.manualCliPath = fake_agent_path().string();
           s.maxConcurrentAgents = max_agents;
           return Status{};
         })
      .has_value();
}

// A text of event `e`'s payload, "" where it holds none or another kind: a state event with no chat open names its
// chat as null, which a text default would throw at.
inline std::string payload_text(const Json& e, const char* key) {
  const auto payload = e.find("payload");
  if (payload == e.end() || !payload->is_object()) return "";
  const auto v = payload->find(key);
  return v != payload->end() && v->is_string() ? v->get<std::string>() : "";
}

// A wait's test for a streamed piece of chat `sid`'s answer that holds `needle` (any piece when empty).
inline std::function<bool(const Json&)> streams_in(const std::string& sid, const std::string& needle = "") {
  return [sid, needle](const Json& e) {
    return e["event"] == "session://stream" && payload_text(e, "sessionId") == sid &&
           (needle.empty() || payload_text(e, "text").find(needle) != std::string::npos);
  };
}

// A wait's test for chat `sid` told ready again, its turn over: live (a state) or in the background (a runtime
// snapshot).
inline std::function<bool(const Json&)> told_ready(const std::string& sid) {
  return [sid](const Json& e) {
    return (e["event"] == "session://state" || e["event"] == "session://runtime") &&
           payload_text(e, "sessionId") == sid && payload_text(e, "state") == "ready";
  };
}

// A client that has presented the key: commands by name, and every event it has read, in order.
class KeyedClient {
 public:
  KeyedClient(const std::filesystem::path& sock, std::string key) : c_(sock), key_(std::move(key)) {
    c_.set_patience(1s);
    (void)call("session_get_state");
  }
  bool connected() const { return c_.connected(); }
  // The reply object ({"id","result"} or {"id","error"}); null when none came within `patience`.
  Json call(const std::string& name, Json args = Json::object(), std::chrono::milliseconds patience = 60s) {
    const int id = ++id_;
    c_.send({{"id", id}, {"invoke", name}, {"args", std::move(args)}, {"key", key_}});
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      Json j = c_.next();
      if (j.is_null()) continue;
      if (j.contains("event")) {
        events_.push_back(std::move(j));
        continue;
      }
      if (j.value("id", -1) == id) return j;
    }
    return nullptr;
  }
  // The result of a call that must succeed.
  Json result(const std::string& name, Json args = Json::object()) {
    Json r = call(name, args);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << name << " " << args.dump() << ": " << r.dump();
    return r.is_object() ? r.value("result", Json()) : Json();
  }
  // Reads events until one from index `from` on satisfies `pred`; its index, or -1 when time ran out.
  long wait_event(const std::function<bool(const Json&)>& pred, size_t from = 0,
                  std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (size_t i = from;; ++i) {
      while (i >= events_.size()) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        Json j = c_.next();
        if (j.is_object() && j.contains("event")) events_.push_back(std::move(j));
      }
      if (pred(events_[i])) return static_cast<long>(i);
    }
  }
  const std::vector<Json>& events() const { return events_; }
  size_t mark() const { return events_.size(); }

 private:
  BridgeClient c_;
  std::string key_;
  int id_ = 0;
  std::vector<Json> events_;
};

// Ends the app its client has left with the signal a user's quit sends, and finds that no chat was in no tier then.
inline void quit_with_every_chat_in_a_tier(std::optional<Proc>& app, std::optional<KeyedClient>& client,
                                           const std::filesystem::path& err) {
  client.reset();
  EXPECT_EQ(::kill(app->pid, SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(30s), 0);
  EXPECT_EQ(read_file(err).find("in no tier"), std::string::npos) << read_file(err);
}

// The binary its test starts on a fake agent (the real agent's switch unset), with a client that presented the
// key; ended with the signal a user's quit sends, and a clean exit expected, when the test ends.
class FakeAgentBinary : public RealBinary {
 protected:
  void TearDown() override {
    if (!app_) return;
    client_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(60s), 0);
  }
  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// The binary started in the tray with a client that presented the key, ended with SIGTERM (and a clean
// exit expected) when the test ends.
class StartedBinary : public RealBinary {
 protected:
  void start() {
    app_ = std::make_unique<Proc>(launch_listening());
    client_ = std::make_unique<KeyedClient>(sock_, key());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    if (app_ && app_->pid > 0) {
      ::kill(app_->pid, SIGTERM);
      EXPECT_EQ(app_->wait_exit(10s), 0);
    }
  }

  std::unique_ptr<Proc> app_;
  std::unique_ptr<KeyedClient> client_;
};

}  // namespace morvet::test
