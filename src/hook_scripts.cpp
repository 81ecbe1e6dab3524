// Hook folders, the guarded hook runner and the cleaning of its output.
#include "hook_scripts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

// Runs a user or project hook script under a time limit and returns its cleaned output.
// run_hook_script checks the input, and the path against the hook folders, then hands a spec to
// run_guarded_child, which spawns the child in its own process group and alternates between
// feeding stdin, draining both outputs, reaping and watching the clock. The captured text goes
// through sanitize_hook_output, which redacts line by line before it shortens, and the end state
// is mapped to a reason and a message.
extern char** environ;

#include "paths.hpp"
#include "redact.hpp"
#include "text_util.hpp"

namespace morvet {

namespace {

constexpr std::array<std::string_view, 16> kSecretKeys = {
    "api_key", "apikey", "api-key", "secret", "password", "passwd", "token", "authorization",
    "bearer", "private_key", "private-key", "access_key", "secret_key", "client_secret", "zod_api_key",
    "openai_api_key"};

// OpenAI-style secret and restricted keys, the product's keys, GitHub, Slack and AWS access-key ids.
constexpr std::array<std::string_view, 13> kTokenPrefixes = {
    "sk-", "sk_", "rk-", "morvet-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "xoxb-", "xoxp-", "AKIA", "ASIA"};

// A shorter run after a prefix is left as it is: sk-learn has a tail of 5 characters and stays.
constexpr size_t kTokenTailMin = 12;
constexpr size_t kBearerTokenMin = 8;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_len(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

}  // namespace

void to_json(Json& j, const HookRunResult& r) {
  j = Json::object();
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["path"] = r.path;
  j["scope"] = r.scope;
  j["reason"] = r.reason ? Json(*r.reason) : Json(nullptr);
  j["message"] = r.message ? Json(*r.message) : Json(nullptr);
  j["exitCode"] = r.exitCode ? Json(*r.exitCode) : Json(nullptr);
  j["durationMs"] = r.durationMs;
  j["timeoutSecs"] = r.timeoutSecs;
  j["ok"] = r.ok;
  j["refused"] = r.refused;
  j["timedOut"] = r.timedOut;
}

fs::path user_hooks_dir() { return user_home_dir() / ".zivo" / "hooks"; }

std::optional<fs::path> project_hooks_dir(std::string_view project_path) {
  std::string_view t = trim_unicode(project_path);
  // A blank path must not go on: joined to an empty path, the result would be the relative
  // .zivo/hooks under the current folder.
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t)) / ".zivo" / "hooks";
}

std::vector<HookRoot> hook_roots_for(const std::optional<std::string>& project_path) {
  // The user folder comes first and run_hook_script stops at the first match, so a script under
  // both roots is reported as "user".
  std::vector<HookRoot> roots{{user_hooks_dir(), "user"}};
  if (project_path) {
    if (auto p = project_hooks_dir(*project_path)) roots.push_back({*p, "project"});
  }
  return roots;
}

uint64_t effective_hook_timeout(std::optional<uint64_t> secs) {
  if (!secs) return kHookDefaultTimeoutSecs;
  // With a limit of 0, run_guarded_child would kill a child still running in its first pass.
  if (*secs == 0) return 1;
  return std::min(*secs, kHookMaxTimeoutSecs);
}

std::string redact_hook_output(std::string_view line) {
  const std::string l = ascii_lower(line);
  size_t sep = line.find_first_of("=:");
  if (sep != std::string_view::npos) {
    // The key may stand anywhere in the line, and everything after the first = or : goes:
    // API_KEY=abc becomes "API_KEY= [REDACTED]". A line with a key word but no separator falls
    // through to the token checks.
    for (auto k : kSecretKeys) {
      if (l.find(k) != std::string::npos) return std::string(line.substr(0, sep + 1)) + " [REDACTED]";
    }
  }
  std::string out(line);
  for (auto prefix : kTokenPrefixes) {
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
      size_t tail = pos + prefix.size();
      size_t end = tail;
      while (end < out.size() && token_char(out[end])) ++end;
      if (end - tail >= kTokenTailMin) {
        out.replace(tail, end - tail, kRedactedMarker);
        pos = tail + std::string_view(kRedactedMarker).size();
      } else {
        pos = tail;
      }
    }
  }
  // Lower-casing ASCII keeps every byte in place, so an offset found in lo also fits out.
  const std::string lo = ascii_lower(out);
  size_t b = lo.find("bearer ");
  if (b != std::string::npos) {
    // Seven is the length of "bearer ". The token runs to the next Unicode space: "Bearer
    // abcdefgh" has 8 characters and is replaced, "Bearer abc" stays.
    size_t start = b + 7;
    size_t end = start;
    while (end < out.size() && unicode_space_len(std::string_view(out).substr(end)) == 0)
      end += std::min(utf8_len(static_cast<unsigned char>(out[end])), out.size() - end);
    if (char_count(std::string_view(out).substr(start, end - start)) >= kBearerTokenMin)
      out.replace(start, end - start, kRedactedMarker);
  }
  return out;
}

std::string sanitize_hook_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += redact_hook_output(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // Counts characters, not bytes, and runs after the redaction, so the cut can't leave half a
  // secret that no longer matches a pattern. One place is kept for the ellipsis: with a limit of
  // 5, abcdef would become abcd plus the ellipsis.
  if (char_count(out) > kHookOutputLimit) {
    size_t i = 0;
    for (size_t chars = 0; chars < kHookOutputLimit - 1 && i < out.size(); ++chars)
      i += utf8_len(static_cast<unsigned char>(out[i]));
    out.resize(std::min(i, out.size()));
    out += "\u2026";
  }
  return out;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Resetting to -1 makes a second close harmless, which lets close_all run on any mix of open and
// closed ends.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available without blocking; closes the descriptor at the end of the stream.
void drain(int& fd, std::string& into) {
  char buf[8192];
  while (fd >= 0) {
    // Relies on O_NONBLOCK: on a blocking pipe this read would wait for a silent child, and the
    // time limit would go unwatched.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
  }
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& [k, v] : set) overridden = overridden || k == name;
    if (!overridden) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// Blocks SIGPIPE on this thread while it writes to a child's pipe, so a child that closed its input
// gives EPIPE instead of ending the process; a signal left pending is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    // The zero wait takes a pending SIGPIPE without blocking. This has to come before the old mask
    // returns, or the signal could be delivered at that moment.
    struct timespec zero {};
    while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      if (sigtimedwait(&pipe_set_, nullptr, &zero) < 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_;
};

}  // namespace

// Returns early with just the error text filled when a pipe or the spawn fails. After a successful
// spawn every way out of the loop goes through a wait for the child, and output gathered before a
// timeout is kept.
GuardedChildOutcome run_guarded_child(const GuardedChildSpec& spec) {
  GuardedChildOutcome outcome;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (spec.stdin_bytes) {
    // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of its own
    // stdin's write end, it would never read end of file.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      outcome.error = errno_text(errno);
      return outcome;
    }
  } else {
    in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_pipe[0] < 0) {
      outcome.error = errno_text(errno);
      return outcome;
    }
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.error = errno_text(errno);
    close_all();
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The child starts with nothing blocked and the default SIGPIPE action, whatever this process
  // has set, since masks and ignored signals would otherwise pass through exec.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group numbered like its pid, which lets kill_group
  // reach the processes it started, as long as they stay in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = spec.program.string();
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // argv_store must not grow after this, as a reallocation could leave these pointers dangling;
  // env_store below follows the same rule.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(spec.env_set);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends at once. With a write end of an output pipe still open
  // here, drain would never see end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    outcome.error = errno_text(rc);
    close_all();
    return outcome;
  }

  SigpipeGuard sigpipe_guard;
  for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string_view input = spec.stdin_bytes ? std::string_view(*spec.stdin_bytes) : std::string_view();
  size_t written = 0;
  if (input.empty()) close_fd(in_pipe[1]);

  bool reaped = false;
  int status = 0;
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  while (true) {
    // Write what the child accepts; any error but an interruption ends the writing silently.
    while (in_pipe[1] >= 0 && written < input.size()) {
      ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_fd(in_pipe[1]);
      }
    }
    if (in_pipe[1] >= 0 && written >= input.size()) close_fd(in_pipe[1]);
    drain(out_pipe[0], outcome.out);
    drain(err_pipe[0], outcome.err);

    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
      } else if (w < 0 && errno != EINTR) {
        outcome.end = GuardedChildOutcome::End::WaitFailed;
        outcome.error = errno_text(errno);
        kill_group();
        ::waitpid(pid, nullptr, 0);
        break;
      }
    }
    // Both outputs must have closed as well, since the last bytes can still sit in the pipes, or a
    // background process may go on writing, after the child itself has ended.
    if (reaped && out_pipe[0] < 0 && err_pipe[0] < 0) break;
    // Whole seconds are rounded down, so a limit of 5 strikes once 5.0 s have passed, not at 4.9.
    // The test runs once per round, so it can come about one poll interval late.
    auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (static_cast<uint64_t>(whole_secs.count()) >= spec.limit_secs) {
      kill_group();
      if (!reaped) {
        ::waitpid(pid, nullptr, 0);
        outcome.end = GuardedChildOutcome::End::TimedOut;
        break;
      }
      // The child ended but something it started still holds the pipes: stop reading.
      break;
    }
    // If all three are closed while the child still runs, poll has nothing to watch and serves as
    // a plain sleep before the next round tries waitpid again.
    struct pollfd fds[3];
    nfds_t nfds = 0;
    if (in_pipe[1] >= 0) fds[nfds++] = {in_pipe[1], POLLOUT, 0};
    if (out_pipe[0] >= 0) fds[nfds++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[nfds++] = {err_pipe[0], POLLIN, 0};
    ::poll(fds, nfds, static_cast<int>(spec.poll.count()));
  }
  // Here the child has been reaped and status is its own. That also holds when the deadline cut
  // off a leftover writer: the child's own end is reported, not a timeout.
  if (outcome.end != GuardedChildOutcome::End::TimedOut && outcome.end != GuardedChildOutcome::End::WaitFailed) {
    if (WIFEXITED(status)) {
      outcome.end = GuardedChildOutcome::End::Exited;
      outcome.exit_status = WEXITSTATUS(status);
    } else {
      outcome.end = GuardedChildOutcome::End::Signalled;
    }
  }
  drain(out_pipe[0], outcome.out);
  drain(err_pipe[0], outcome.err);
  close_all();
  outcome.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return outcome;
}

namespace {

HookRunResult refused(std::string path, std::string reason, const std::string& message, uint64_t timeout) {
  HookRunResult r;
  r.path = std::move(path);
  r.reason = std::move(reason);
  // The message can quote the input, as the JSON parser's error text does, so it is cleaned like
  // hook output.
  r.message = sanitize_hook_output(message);
  r.refused = true;
  r.timeoutSecs = timeout;
  return r;
}

// HOME for the child when the environment has none (or an empty one).
std::vector<std::pair<std::string, std::string>> hook_child_env() {
  const char* home = std::getenv("HOME");
  if (home && *home) return {};
  return {{"HOME", user_home_dir().string()}};
}

bool has_execute_bit(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

}  // namespace

// Refusals over the stdin text carry an empty path, later ones the trimmed path as given, and a
// run carries the canonical one. No process starts until a root has matched.
HookRunResult run_hook_script(std::string_view path, const std::vector<HookRoot>& roots,
                              const std::optional<std::string>& stdin_text, std::optional<uint64_t> timeout_secs) {
  const uint64_t timeout = effective_hook_timeout(timeout_secs);
  std::optional<std::string> input;
  if (stdin_text && !stdin_text->empty()) {
    if (stdin_text->size() > kHookStdinLimit)
      return refused("", "stdin_too_large",
                     fmt::format("stdin exceeds {} byte limit (got {})", kHookStdinLimit, stdin_text->size()), timeout);
    // Blank input passes as no input, because a blank text is not valid JSON and the parser would
    // reject it.
    if (!trim_unicode(*stdin_text).empty()) {
      try {
        (void)Json::parse(*stdin_text);
      } catch (const std::exception& e) {
        return refused("", "invalid_json", fmt::format("stdin is not valid JSON: {}", e.what()), timeout);
      }
      input = *stdin_text;
    }
  }
  const std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return refused(trimmed, "empty_path", "path is required", timeout);
  if (trimmed.find('\0') != std::string::npos) return refused(trimmed, "invalid_path", "path contains NUL", timeout);
  if (trimmed.front() != '/')
    return refused(trimmed, "path_not_absolute", "hook try-run requires an absolute path under a hooks folder",
                   timeout);
  std::error_code ec;
  // The link itself is examined here, so a dangling link gets past this test and is answered by
  // the canonical call below.
  fs::file_status link_status = fs::symlink_status(trimmed, ec);
  if (ec || !fs::exists(link_status))
    return refused(trimmed, "not_found", fmt::format("path not found: {}", ec ? ec.message() : errno_text(ENOENT)),
                   timeout);
  if (fs::is_directory(link_status)) return refused(trimmed, "not_a_file", "path is a directory, not a script", timeout);
  fs::path canon = fs::canonical(trimmed, ec);
  if (ec) return refused(trimmed, "not_found", fmt::format("path not found: {}", ec.message()), timeout);
  if (!fs::is_regular_file(canon, ec)) return refused(trimmed, "not_a_file", "path is not a regular file", timeout);
  std::optional<std::string> scope;
  for (const auto& root : roots) {
    std::error_code rec;
    fs::path r = fs::canonical(root.folder, rec);
    if (rec) r = root.folder;
    if (!path_starts_with(canon, r)) continue;
    if (path_components_eq(canon, r))
      return refused(trimmed, "not_a_file", "path is the hooks folder, not a script", timeout);
    scope = root.scope;
    break;
  }
  if (!scope)
    return refused(trimmed, "path_outside_hooks", "refused: path is outside user/project hooks directories", timeout);

  GuardedChildSpec spec;
  // An executable file is started directly, so its #! line picks the interpreter; any other file
  // is read by /bin/sh, to which that line is a comment.
  if (has_execute_bit(canon)) {
    spec.program = canon;
  } else {
    spec.program = "/bin/sh";
    spec.args = {canon.string()};
  }
  spec.cwd = canon.has_parent_path() ? canon.parent_path() : fs::path(".");
  // Set even without input, so the child gets a pipe that is closed at once, and not /dev/null.
  spec.stdin_bytes = input.value_or(std::string());
  spec.poll = kHookPoll;
  spec.limit_secs = timeout;
  spec.env_set = hook_child_env();

  GuardedChildOutcome run = run_guarded_child(spec);
  HookRunResult r;
  r.path = path_text(canon);
  r.scope = *scope;
  r.timeoutSecs = timeout;
  r.durationMs = static_cast<uint64_t>(run.elapsed.count());
  r.stdout_text = sanitize_hook_output(utf8_lossy(run.out));
  r.stderr_text = sanitize_hook_output(utf8_lossy(run.err));
  switch (run.end) {
    case GuardedChildOutcome::End::SpawnFailed:
      r.reason = "spawn_failed";
      r.message = sanitize_hook_output(fmt::format("failed to spawn: {}", run.error));
      r.durationMs = 0;
      break;
    case GuardedChildOutcome::End::WaitFailed:
      r.reason = "wait_failed";
      r.message = sanitize_hook_output(fmt::format("wait failed: {}", run.error));
      break;
    case GuardedChildOutcome::End::TimedOut:
      r.timedOut = true;
      r.reason = "timeout";
      r.message = fmt::format("timed out after {}s", timeout);
      break;
    case GuardedChildOutcome::End::Exited:
      r.exitCode = run.exit_status;
      if (run.exit_status == 0) {
        r.ok = true;
      } else {
        r.reason = "exit_nonzero";
        r.message = fmt::format("exit {}", run.exit_status);
      }
      break;
    case GuardedChildOutcome::End::Signalled:
      // Death by a signal shares its reason with a non-zero exit and leaves exitCode unset, which
      // to_json writes as null.
      r.reason = "exit_nonzero";
      r.message = "exit unknown";
      break;
  }
  return r;
}

}  // namespace morvet
