// Terminal sessions: the live table, the start of a login shell on a pseudo-terminal, the reader and waiter
// threads, and input, resize and close of a session.
#include "terminal/pty_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/child_start.hpp"
#include "core/descendants.hpp"
#include "core/env_flag.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/path_scope.hpp"
#include "terminal/pty_decoder.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// How long a write waits for a terminal whose program does not read its input.
constexpr auto kPtyWriteWait = std::chrono::seconds(3);
// How long a closed session's programs get after SIGHUP before SIGKILL.
constexpr auto kPtyKillGrace = std::chrono::milliseconds(500);
constexpr size_t kPtyReadBlock = 8192;

// One live session, shared by the table, its reader, its waiter and a pending close.
struct PtySession {
  std::string id;
  pid_t pid = -1;

  // The master as writer and for resizing; -1 once released. Held per session so that one terminal
  // whose program stops reading never holds up the others.
  std::mutex io_mu;
  int master = -1;

  // Closed sessions emit no more data.
  std::mutex emit_mu;
  bool closed = false;

  // Set by the waiter before it reaps, so signals never reach a reused process id.
  std::mutex child_mu;
  std::condition_variable child_cv;
  bool reaped = false;

  // Wakes the reader of a closed session so that it gives up the master. The flag is set first: a reader
  // that finds output waiting reads on without polling, and looks at the flag before every read.
  int wake = -1;
  std::atomic<bool> woken{false};

  ~PtySession() {
    if (master >= 0) ::close(master);
    if (wake >= 0) ::close(wake);
  }
};

struct PtyTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
};

PtyTable& pty_table() {
  static PtyTable* table = new PtyTable;
  return *table;
}

std::shared_ptr<PtySession> find_session(const std::string& id) {
  auto& t = pty_table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.sessions.find(id);
  return it == t.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<PtySession> take_session(const std::string& id, const PtySession* only = nullptr) {
  auto& t = pty_table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.sessions.find(id);
  if (it == t.sessions.end() || (only && it->second.get() != only)) return nullptr;
  auto s = std::move(it->second);
  t.sessions.erase(it);
  return s;
}

// The wait runs from the last byte taken: a long paste into a program that reads slowly goes through,
// one that stopped reading fails.
Status write_all_bounded(int fd, std::string_view data) {
  auto deadline = std::chrono::steady_clock::now() + kPtyWriteWait;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      deadline = std::chrono::steady_clock::now() + kPtyWriteWait;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("terminal input is full (its program is not reading)");
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return fail(errno_text(n < 0 ? errno : EIO));
  }
  return {};
}

// Line feed and the terminal's end-of-file character, then the master closes. Caller holds io_mu.
void release_locked(PtySession& s) {
  if (s.master < 0) return;
  std::string bye = "\n";
  termios t{};
  if (::tcgetattr(s.master, &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) bye.push_back(static_cast<char>(t.c_cc[VEOF]));
  (void)::write(s.master, bye.data(), bye.size());
  ::close(s.master);
  s.master = -1;
}

void release_session(PtySession& s) {
  std::lock_guard<std::mutex> g(s.io_mu);
  release_locked(s);
}

// Signals the shell's process group and the terminal's foreground group while the shell is not reaped.
void signal_session(PtySession& s, int sig, pid_t foreground) {
  std::lock_guard<std::mutex> g(s.child_mu);
  if (s.reaped) return;
  ::kill(-s.pid, sig);
  if (foreground > 0 && foreground != s.pid && ::getsid(foreground) == s.pid) ::kill(-foreground, sig);
}

// The processes whose session is `sid`, zombies included (none where /proc is missing).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& [pid, facts] : process_table()) {
    if (facts.session == sid) out.push_back(pid);
  }
  return out;
}

// After the grace, what is left of the session goes, whether the shell has been reaped or not (a
// program that ignores SIGHUP outlives it): the shell's group and the terminal's foreground group. A
// group whose leader is gone can only be the session's own, since its number is not handed out again
// while a member lives; a live leader must still belong to the shell's session.
// With `reaped` false the caller holds the session's child_mu, so the shell is not reaped meanwhile.
void kill_leftovers(pid_t shell, bool reaped, pid_t foreground) {
  const auto leader_gone = [](pid_t group) { return ::getsid(group) < 0 && errno == ESRCH; };
  const bool ours = !reaped || leader_gone(shell);
  if (ours) ::kill(-shell, SIGKILL);
  if (foreground > 0 && foreground != shell && (::getsid(foreground) == shell || leader_gone(foreground))) {
    ::kill(-foreground, SIGKILL);
  }
  // Background jobs that ignore SIGHUP sit in groups of their own, still in the shell's session.
  if (ours) {
    for (pid_t member : session_members(shell)) ::kill(member, SIGKILL);
  }
}

void kill_session_groups(PtySession& s, pid_t foreground) {
  std::lock_guard<std::mutex> g(s.child_mu);
  kill_leftovers(s.pid, s.reaped, foreground);
}

void wake_reader(PtySession& s) {
  s.woken.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(s.wake, &one, sizeof one);
}

void emit_terminal_data(platform::EventEmitter& events, PtySession& s, std::string text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(s.emit_mu);
  if (s.closed) return;
  // Built key by key so the text is moved in, not copied as an initializer list would.
  Json payload = Json::object();
  payload["sessionId"] = s.id;
  payload["data"] = std::move(text);
  events.emit("terminal://data", payload);
}

void pty_reader_loop(const std::shared_ptr<platform::EventEmitter>& events, const std::shared_ptr<PtySession>& s,
                     int fd) {
  PtyTextDecoder decoder;
  std::string buf(kPtyReadBlock, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
  // Reads come first and the reader polls only once the terminal has nothing for it: a program that
  // writes fast costs one system call per block instead of two.
  short hung_up = 0;
  for (;;) {
    if (s->woken.load(std::memory_order_acquire)) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      hung_up = 0;
      emit_terminal_data(*events, *s, decoder.feed(std::string_view(buf.data(), static_cast<size_t>(n))));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (hung_up) break;
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && fds[1].revents != 0) break;
      if (r > 0) hung_up = static_cast<short>(fds[0].revents & (POLLHUP | POLLERR));
      continue;
    }
    break;
  }
  emit_terminal_data(*events, *s, decoder.finish());
  ::close(fd);
  if (auto mine = take_session(s->id, s.get())) release_session(*mine);
  events->emit("terminal://exit", Json{{"sessionId", s->id}, {"code", nullptr}});
}

void wait_pty_child(const std::shared_ptr<PtySession>& s) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> g(s->child_mu);
    s->reaped = true;
    while (::waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  own_child_reaped(s->pid);
  s->child_cv.notify_all();
}

std::string trimmed_env(const char* name) {
  auto v = env_text(name);
  return v ? std::string(trim_unicode(*v)) : std::string();
}

}  // namespace

PtySize pty_size_floor(uint16_t cols, uint16_t rows) {
  return {std::max<uint16_t>(cols, 20), std::max<uint16_t>(rows, 5)};
}

Json PtySpawnResult::to_json() const {
  Json j = Json::object();
  j["sessionId"] = session_id;
  j["shell"] = shell;
  j["cwd"] = cwd;
  j["cols"] = cols;
  j["rows"] = rows;
  return j;
}

std::string choose_terminal_shell() {
  std::string shell = trimmed_env("SHELL");
  if (!shell.empty()) return shell;
  struct stat st{};
  if (::stat("/bin/zsh", &st) == 0) return "/bin/zsh";
  return "/bin/bash";
}

std::string choose_terminal_cwd(const std::optional<std::string>& project_path) {
  if (project_path) {
    std::string p(trim_unicode(*project_path));
    std::error_code ec;
    if (!p.empty() && fs::is_directory(p, ec)) return p;
  }
  if (auto home = env_text("HOME")) return std::string(*home);
  if (auto profile = env_text("USERPROFILE")) return std::string(*profile);
  return ".";
}

std::vector<std::string> terminal_shell_args(std::string_view shell) {
  std::string lower = ascii_lower(shell);
  if (lower.find("powershell") != std::string::npos || ends_with(lower, "cmd.exe")) return {};
  return {"-l", "-i"};
}

std::vector<std::pair<std::string, std::string>> terminal_env(const std::string& shell, std::string_view app_version) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "morvet-gui"},
      {"TERM_PROGRAM_VERSION", std::string(app_version)},
      {"SHELL", shell},
  };
  std::string lang = trimmed_env("LANG").empty() ? std::string("en_US.UTF-8") : std::string(*env_text("LANG"));
  env.emplace_back("LANG", lang);
  if (trimmed_env("LC_ALL").empty()) env.emplace_back("LC_ALL", lang);
  if (trimmed_env("LC_CTYPE").empty()) env.emplace_back("LC_CTYPE", lang);
  env.emplace_back("CLICOLOR", "1");
  env.emplace_back("CLICOLOR_FORCE", "1");
  return env;
}

Result<PtySpawnResult> spawn_pty_session(std::shared_ptr<platform::EventEmitter> events,
                                         const std::optional<std::string>& project_path, uint16_t cols,
                                         uint16_t rows, std::string_view app_version) {
  PtySpawnResult out;
  out.session_id = "pty_" + make_uuid_v4();
  out.shell = choose_terminal_shell();
  out.cwd = choose_terminal_cwd(project_path);
  const PtySize size = pty_size_floor(cols, rows);
  out.cols = size.cols;
  out.rows = size.rows;

  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) return fail("openpty: " + errno_text(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  // The shell leads a session of its own with the terminal as its controlling one, every signal at its
  // default, in its folder.
  ChildStart plan;
  plan.argv.push_back(out.shell);
  for (auto& a : terminal_shell_args(out.shell)) plan.argv.push_back(a);
  auto env = current_environment();
  for (auto& [k, v] : terminal_env(out.shell, app_version)) env[k] = v;
  for (auto& [k, v] : env) plan.env.push_back(k + "=" + v);
  // A bare name is looked up as execvp would: in PATH, else in the system's folders.
  auto program = lookup_program(out.shell, env.count("PATH") ? env["PATH"] : "/bin:/usr/bin");
  if (!program) {
    ::close(master);
    ::close(slave);
    return fail("spawn shell: " + errno_text(ENOENT));
  }
  plan.path = program->string();
  plan.new_session = true;
  plan.fds.push_back({ChildFd::Kind::Terminal, slave, -1, 0});
  plan.cwd = out.cwd;
  ::sigfillset(&plan.default_signals);
  pid_t pid = -1;
  int start_err = 0;
  {
    OwnChildStart own;
    auto started = start_child(plan);
    if (started) {
      pid = *started;
      own.note(pid);
      // The shell and the jobs the user starts in it are the user's, and outlive the application as
      // they outlive a terminal window (the shell gets the hang-up).
      keep_after_exit(pid);
    } else {
      start_err = started.error();
    }
  }
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    return fail("spawn shell: " + errno_text(start_err));
  }

  auto s = std::make_shared<PtySession>();
  s->id = out.session_id;
  s->pid = pid;
  s->master = master;
  // Until the waiter runs, a failure below hangs the shell up by closing the session's descriptors, and
  // the waiter (or this function) reaps it.
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    int e = errno;
    s->master = -1;
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    own_child_reaped(pid);
    return fail("clone reader: " + errno_text(e));
  }
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) {
    int e = errno;
    ::close(reader);
    s->master = -1;
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    own_child_reaped(pid);
    return fail("take writer: " + errno_text(e));
  }
  // Writes never block the command path; the reader waits with poll.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  if (auto st = spawn_named_thread("pty-child-" + s->id, [s] { wait_pty_child(s); }); !st) {
    ::close(reader);
    release_session(*s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    own_child_reaped(pid);
    return fail("spawn child waiter: " + st.error());
  }
  {
    auto& t = pty_table();
    std::lock_guard<std::mutex> g(t.mu);
    t.sessions[s->id] = s;
  }
  if (auto st = spawn_named_thread("pty-read-" + s->id, [events, s, reader] { pty_reader_loop(events, s, reader); });
      !st) {
    ::close(reader);
    if (auto mine = take_session(s->id, s.get())) release_session(*mine);
    signal_session(*s, SIGKILL, -1);
    return fail("spawn reader: " + st.error());
  }
  return out;
}

Status pty_write(const std::string& session_id, std::string_view data) {
  auto s = find_session(session_id);
  if (!s) return fail("pty session not found: " + session_id);
  std::lock_guard<std::mutex> g(s->io_mu);
  if (s->master < 0) return fail("pty session not found: " + session_id);
  if (auto st = write_all_bounded(s->master, data); !st) return fail("pty write: " + st.error());
  return {};
}

Status pty_resize(const std::string& session_id, uint16_t cols, uint16_t rows) {
  auto s = find_session(session_id);
  if (!s) return fail("pty session not found: " + session_id);
  const PtySize size = pty_size_floor(cols, rows);
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  std::lock_guard<std::mutex> g(s->io_mu);
  if (s->master < 0) return fail("pty session not found: " + session_id);
  if (::ioctl(s->master, TIOCSWINSZ, &ws) < 0) return fail("pty resize: " + errno_text(errno));
  return {};
}

namespace {

// Marks the session closed, hangs it up and returns the terminal's foreground group of that moment.
pid_t hang_up_session(PtySession& s) {
  {
    std::lock_guard<std::mutex> g(s.emit_mu);
    s.closed = true;
  }
  pid_t foreground = -1;
  {
    std::lock_guard<std::mutex> g(s.io_mu);
    if (s.master >= 0) foreground = ::tcgetpgrp(s.master);
    release_locked(s);
  }
  signal_session(s, SIGHUP, foreground);
  return foreground;
}

}  // namespace

void pty_kill(const std::string& session_id) {
  auto s = take_session(session_id);
  if (!s) return;
  const pid_t foreground = hang_up_session(*s);
  std::string name = "pty-kill-" + s->id;
  spawn_named_thread(std::move(name), [s = std::move(s), foreground]() mutable {
    const auto until = std::chrono::steady_clock::now() + kPtyKillGrace;
    bool reaped;
    {
      std::unique_lock<std::mutex> g(s->child_mu);
      reaped = s->child_cv.wait_until(g, until, [&] { return s->reaped; });
    }
    if (!reaped) {
      kill_session_groups(*s, foreground);
      wake_reader(*s);
      return;
    }
    // The reader lets go of the terminal as soon as the shell is gone, and the session goes with it;
    // what the shell left behind gets the rest of the grace.
    wake_reader(*s);
    const pid_t shell = s->pid;
    s.reset();
    std::this_thread::sleep_until(until);
    kill_leftovers(shell, true, foreground);
  });
}

void pty_close_all() {
  std::vector<std::shared_ptr<PtySession>> all;
  {
    auto& t = pty_table();
    std::lock_guard<std::mutex> g(t.mu);
    for (auto& [id, s] : t.sessions) all.push_back(std::move(s));
    t.sessions.clear();
  }
  if (all.empty()) return;
  // Hung up as a closed terminal window is: the shell and what it passes the hang-up to end, a job
  // the user made immune to it (nohup, setsid) runs on, as it does when the application is killed.
  for (auto& s : all) {
    (void)hang_up_session(*s);
    wake_reader(*s);
  }
}

bool pty_session_live(const std::string& session_id) { return find_session(session_id) != nullptr; }

size_t pty_session_count() {
  auto& t = pty_table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.sessions.size();
}

Json path_exists_many(const std::vector<std::string>& paths) {
  Json existing = Json::array();
  size_t denied = 0;
  std::string first_denied;
  for (const auto& text : paths) {
    std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) continue;
    auto found = resolve_scoped_path_unlogged(trimmed);
    if (found) {
      existing.push_back(text);
    } else if (found.error().starts_with("path not allowed")) {
      if (denied++ == 0) first_denied = std::string(trimmed);
    }
  }
  // The terminal probes every path-like word it shows: one line a probe, not one a word.
  if (denied > 0) {
    log_emit(LogLevel::Warn, "morvet_gui_lib::path_scope", "path_scope: denied paths outside allowlisted roots",
             {{"count", std::to_string(denied)}, {"first", first_denied}});
  }
  return Json{{"existing", existing}};
}

}  // namespace morvet
