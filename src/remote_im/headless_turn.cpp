// The headless agent turn of a remote chat message.
#include "remote_im/headless_turn.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "acp/launch.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_runs/agent_groups.hpp"
#include "agent_runs/run_child.hpp"
#include "core/line_splitter.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/option_args.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_child.hpp"
#include "remote_im/output_reader.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kAgentTarget = "morvet_gui_lib::remote_im::zivo_agent";
constexpr size_t kStderrKeptChars = 800;
// What is read of a streaming run's standard error: well past the characters shown, after blanks trimmed.
constexpr size_t kStderrKeptBytes = 64 * 1024;
constexpr size_t kFailureDetailChars = 200;
// How long past the turn's limit its child is waited for once its pipes closed or its drain passed: a
// child that closed its streams and runs on is the limit's to end, and that takes a moment.
constexpr std::chrono::milliseconds kTurnChildReapSlack{10000};

std::mutex g_turns_mu;
std::set<std::shared_ptr<AgentTurnControl>> g_turns;

// Keeps the turn in the process-wide list while it runs; the outermost of a turn's runs (its plain run
// can run inside its streaming one) ends the turn when it returns.
struct RunningTurn {
  explicit RunningTurn(std::shared_ptr<AgentTurnControl> c) : control(std::move(c)) {
    std::lock_guard<std::mutex> g(g_turns_mu);
    outermost = g_turns.insert(control).second;
  }
  ~RunningTurn() {
    if (!outermost) return;
    control->finish();
    std::lock_guard<std::mutex> g(g_turns_mu);
    g_turns.erase(control);
  }
  std::shared_ptr<AgentTurnControl> control;
  bool outermost = false;
};

// Kills the turn when one of its runs outlives the limit; joined when that run is over. The turn goes on
// (a second run after a lost session or a silent failure) as stoppable as before.
class TurnLimitWatch {
 public:
  TurnLimitWatch(std::shared_ptr<AgentTurnControl> control, std::chrono::milliseconds limit)
      : control_(std::move(control)) {
    // Without a thread (the system has none to give, which the start logs) the turn runs without its limit.
    if (auto started = spawn_named_thread("turn-limit", [c = control_, over = over_, limit] {
          std::unique_lock<RankedMutex> lk(over->mu);
          if (!over->cv.wait_for(lk, limit, [&] { return over->done; })) c->expire();
        }))
      thread_ = std::move(*started);
  }
  ~TurnLimitWatch() {
    {
      std::lock_guard<RankedMutex> g(over_->mu);
      over_->done = true;
    }
    over_->cv.notify_all();
    thread_.join();
  }

 private:
  // Ranked: the expiry stops the turn, taking its control lock, with this one held.
  struct RunOver {
    RankedMutex mu{kTurnLimitRank};
    std::condition_variable_any cv;
    bool done = false;
  };
  std::shared_ptr<AgentTurnControl> control_;
  std::shared_ptr<RunOver> over_ = std::make_shared<RunOver>();
  ThreadHandle thread_;
};

std::optional<std::string> trimmed_resume(const std::optional<std::string>& resume) {
  if (!resume) return std::nullopt;
  std::string t(trim_unicode(*resume));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string exit_text(const ExitStatus& st) {
  return st.signal == 0 && st.code >= 0 ? fmt::format("morvet exit Some({})", st.code) : "morvet exit None";
}

// The lines of a run's stream, fed as it is read; a "\r" before the "\n" is dropped and a last line
// without "\n" still counts. A line longer than the run's cap is skipped whole, so a child that prints
// without a line break holds no more than the cap. After a line that is not UTF-8 the rest is ignored.
template <class OnLine>
class StreamLines {
 public:
  explicit StreamLines(OnLine on_line) : on_line_(std::move(on_line)), lines_(kCliRunOutputBytes, OverlongLine::Drop) {}
  void feed(std::string_view bytes) {
    if (ok_) ok_ = lines_.feed(bytes, [this](std::string_view line, bool clipped) { return emit(line, clipped); });
  }
  void finish() {
    if (ok_) lines_.finish([this](std::string_view line, bool clipped) { return emit(line, clipped); });
    ok_ = false;
    // What an overlong line took before it passed the cap is free now; the allocator keeps such a block
    // in its arena unless asked, and many turns at once would hold one each.
    if (dropped_) ::malloc_trim(0);
    dropped_ = false;
  }

 private:
  bool emit(std::string_view line, bool clipped) {
    if (clipped) {
      dropped_ = true;
      return true;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    on_line_(line);
    return true;
  }
  OnLine on_line_;
  LineSplitter lines_;
  bool ok_ = true;
  bool dropped_ = false;
};

AgentTurnResult stopped_result(const AgentTurnControl& control) {
  AgentTurnResult r;
  r.error = control.timed_out() ? kTurnTimedOutError : kTurnStoppedError;
  return r;
}

Command turn_command(const std::string& program, const std::vector<std::string>& argv, const AgentTurnArgs& args) {
  const AppSettings settings = load_settings();
  return cli_command_in_agent_home(program, argv, args.work_dir, settings.sessionDataMode);
}

// Starts `cmd` under `control`; the error text when it could not start or the turn was stopped.
Result<RunChild> start_turn_child(const Command& cmd, AgentTurnControl& control) {
  if (control.stopped()) return fail(kTurnStoppedError);
  auto run = start_run_child(cmd);
  if (!run) return fail(run.error());
  if (!control.attach(run->pid(), run->pipes())) {
    (void)run->child().kill_and_reap();
    run->end_pipe_holders();
    return fail(kTurnStoppedError);
  }
  return run;
}

// A turn that was stopped (or ran out of time) takes with it what still holds its child's pipes.
void end_stopped_turn(const RunChild& run, const AgentTurnControl& control) {
  if (control.stopped()) run.end_pipe_holders();
}

}  // namespace

bool AgentTurnControl::stop() {
  std::lock_guard<RankedMutex> g(mu_);
  if (stopped_ || finished_) return false;
  stopped_ = true;
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  return true;
}

void AgentTurnControl::expire() {
  std::lock_guard<RankedMutex> g(mu_);
  if (finished_ || stopped_) return;
  stopped_ = true;
  timed_out_ = true;
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool AgentTurnControl::stopped() const {
  std::lock_guard<RankedMutex> g(mu_);
  return stopped_;
}
bool AgentTurnControl::timed_out() const {
  std::lock_guard<RankedMutex> g(mu_);
  return timed_out_;
}
bool AgentTurnControl::running() const {
  std::lock_guard<RankedMutex> g(mu_);
  return !finished_ && !stopped_;
}

bool AgentTurnControl::attach(int pid, std::vector<unsigned long> pipes) {
  std::lock_guard<RankedMutex> g(mu_);
  if (stopped_) return false;
  pid_ = pid;
  pipes_.insert(pipes_.end(), pipes.begin(), pipes.end());
  return true;
}

void AgentTurnControl::end_children() {
  std::vector<unsigned long> pipes;
  {
    std::lock_guard<RankedMutex> g(mu_);
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    pipes = pipes_;
  }
  end_pipe_holders(pipes);
}
void AgentTurnControl::detach() {
  std::lock_guard<RankedMutex> g(mu_);
  pid_ = 0;
}
void AgentTurnControl::finish() {
  std::lock_guard<RankedMutex> g(mu_);
  finished_ = true;
}

size_t stop_all_agent_turns() {
  std::vector<std::shared_ptr<AgentTurnControl>> turns;
  {
    std::lock_guard<std::mutex> g(g_turns_mu);
    turns.assign(g_turns.begin(), g_turns.end());
  }
  size_t n = 0;
  for (auto& t : turns) n += t->stop() ? 1 : 0;
  return n;
}

std::string resolve_turn_cli() {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (cli.path && !trim_unicode(*cli.path).empty()) return *cli.path;
  return "morvet-v1";
}

std::filesystem::path current_agent_home() { return agent_home_dir(load_settings().sessionDataMode); }

bool version_allows_partial_messages(const std::optional<std::string>& version_text) {
  if (!version_text) return false;
  auto token = extract_version_token(*version_text);
  if (!token) return false;
  auto v = parse_version_triple(*token);
  return v && *v >= VersionTriple{0, 2, 117};
}

std::vector<std::string> streaming_turn_argv(const AgentTurnArgs& args, bool partial_messages,
                                             const std::vector<std::string>& wait_flags) {
  std::vector<std::string> argv = option_text_args("-p", args.prompt);
  if (args.always_approve) argv.push_back("--always-approve");
  argv.push_back("--output-format");
  argv.push_back(partial_messages ? "streaming-messages-json" : "streaming-json");
  if (partial_messages) argv.push_back("--include-partial-messages");
  if (auto resume = trimmed_resume(args.resume)) {
    argv.push_back("--resume");
    argv.push_back(*resume);
  }
  argv.insert(argv.end(), wait_flags.begin(), wait_flags.end());
  return argv;
}

std::vector<std::string> plain_turn_argv(const AgentTurnArgs& args) {
  std::vector<std::string> argv = option_text_args("-p", args.prompt);
  if (args.always_approve) argv.push_back("--always-approve");
  if (auto resume = trimmed_resume(args.resume)) {
    argv.push_back("--resume");
    argv.push_back(*resume);
  }
  return argv;
}

AgentTurnResult run_plain_agent_turn(const AgentTurnArgs& args, std::chrono::milliseconds time_limit,
                                     const std::shared_ptr<AgentTurnControl>& control) {
  auto ctl = control ? control : std::make_shared<AgentTurnControl>();
  RunningTurn running(ctl);
  const Command cmd = turn_command(resolve_turn_cli(), plain_turn_argv(args), args);
  AgentTurnResult r;
  r.agent_session_id = trimmed_resume(args.resume);
  auto child = start_turn_child(cmd, *ctl);
  if (!child) {
    r.agent_session_id.reset();
    r.error = child.error();
    return r;
  }
  Result<ProcessOutput> out = [&] {
    TurnLimitWatch watch(ctl, time_limit);
    auto o = child->child().collect(std::nullopt, {}, kCliRunOutputBytes);
    ctl->detach();
    return o;
  }();
  end_stopped_turn(*child, *ctl);
  if (ctl->stopped()) return stopped_result(*ctl);
  if (!out) {
    r.error = out.error();
    return r;
  }
  r.answer = std::string(trim_unicode(utf8_lossy(out->stdout_bytes)));
  if (!out->status.success() && r.answer.empty()) {
    std::string err(trim_unicode(utf8_lossy(out->stderr_bytes)));
    r.error = err.empty() ? exit_text(out->status) : err;
  }
  return r;
}

namespace {

// The CLI's own report that the session to resume is gone: an error it raised before doing anything,
// or an answer that names the session with one of its lost-session phrases. An answer that merely
// quotes such words about something else is the agent's answer.
bool resumed_session_lost(const AgentOutputAccumulator& acc, const std::string& resume) {
  const bool nothing_done = trim_unicode(acc.answer).empty() && !acc.usage && !acc.compact;
  if (nothing_done && acc.error &&
      (acc.error->find("not found") != std::string::npos || acc.error->find("404") != std::string::npos ||
       acc.error->find("Failed to restore") != std::string::npos))
    return true;
  if (acc.answer.find(resume) == std::string::npos) return false;
  for (const char* phrase : {"not found locally", "Failed to restore session", "404 Not Found"}) {
    if (acc.answer.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// One streaming run with its silent-failure fallback; `*lost` is set (and nothing else done) when the
// session to resume turned out to be gone.
AgentTurnResult streaming_agent_turn(const AgentTurnArgs& args, std::chrono::milliseconds time_limit,
                                     const std::shared_ptr<AgentTurnControl>& ctl, bool* lost) {
  const std::string program = resolve_turn_cli();
  const AppSettings settings = load_settings();
  const std::optional<std::string> version = probe_cli_version(program);
  const std::vector<std::string> wait_flags = background_wait_args(settings, version);
  const bool partial = settings.includePartialMessages && version_allows_partial_messages(version);
  const Command cmd = turn_command(program, streaming_turn_argv(args, partial, wait_flags), args);
  const std::string home = path_text(current_agent_home());
  log_emit(LogLevel::Info, kAgentTarget, "remote_im: zivo turn start",
           {{"binary", program}, {"cwd", args.work_dir}, {"resume", args.resume.value_or("None")}, {"zivo_home", home}});

  auto child = start_turn_child(cmd, *ctl);
  if (!child) {
    if (ctl->stopped()) return stopped_result(*ctl);
    AgentTurnResult r;
    r.error = fmt::format("spawn zivo failed: {}", child.error());
    return r;
  }
  AgentOutputAccumulator acc;
  std::optional<ExitStatus> status;
  {
    TurnLimitWatch watch(ctl, time_limit);
    // Only the start of the standard error is ever shown, so only that much is kept.
    std::string stderr_text;
    StreamLines out_lines([&](std::string_view line) { apply_output_line(line, acc); });
    StreamLines err_lines([&](std::string_view line) {
      if (!stderr_text.empty() && stderr_text.size() < kStderrKeptBytes) stderr_text.push_back('\n');
      stderr_text.append(line.substr(0, kStderrKeptBytes - stderr_text.size()));
    });
    // The turn's end is its child's: a tool it left running with the turn's output open keeps neither
    // this chat nor the bridge. The turn's limit ends the child, so the wait after it is short.
    status = child->read_until_end(
        [&](std::string_view b) { out_lines.feed(b); }, [&](std::string_view b) { err_lines.feed(b); },
        time_limit + std::min(kTurnChildReapSlack, std::chrono::milliseconds::max() - time_limit));
    out_lines.finish();
    err_lines.finish();
    ctl->detach();
    end_stopped_turn(*child, *ctl);
    if (ctl->stopped()) return stopped_result(*ctl);
    // A failed run that answered nothing is explained by its standard error, else by its exit.
    if (status && !status->success() && trim_unicode(acc.answer).empty()) {
      std::string err(trim_unicode(stderr_text));
      acc.error = err.empty() ? exit_text(*status) : utf8_first_chars(err, kStderrKeptChars);
    }
  }

  const std::optional<std::string> resume = trimmed_resume(args.resume);
  if (lost != nullptr && args.resume && resume && resumed_session_lost(acc, *resume)) {
    log_emit(LogLevel::Warn, kAgentTarget, "remote_im: --resume failed; retrying without resume (new turn in same workdir)",
             {{"resume", *args.resume}, {"cwd", args.work_dir}, {"zivo_home", home}});
    *lost = true;
    return {};
  }
  const bool nothing_done = trim_unicode(acc.answer).empty() && !acc.usage && !acc.compact;
  if (nothing_done && acc.error &&
      (acc.error->find("exit") != std::string::npos || acc.error->find("spawn") != std::string::npos)) {
    AgentTurnResult plain = run_plain_agent_turn(args, time_limit, ctl);
    AgentTurnResult r;
    r.answer = std::move(plain.answer);
    r.error = std::move(plain.error);
    r.agent_session_id = plain.agent_session_id ? plain.agent_session_id : acc.session_id;
    return r;
  }
  AgentTurnResult r;
  r.answer = std::string(trim_unicode(acc.answer));
  r.agent_session_id = acc.session_id ? acc.session_id : resume;
  r.error = std::move(acc.error);
  r.usage = std::move(acc.usage);
  r.compact = std::move(acc.compact);
  return r;
}

}  // namespace

AgentTurnResult run_agent_turn(const AgentTurnArgs& args, std::chrono::milliseconds time_limit,
                               const std::shared_ptr<AgentTurnControl>& control) {
  auto ctl = control ? control : std::make_shared<AgentTurnControl>();
  RunningTurn running(ctl);
  bool lost = false;
  AgentTurnResult r = streaming_agent_turn(args, time_limit, ctl, &lost);
  if (!lost) return r;
  // A fresh session in the same folder, streamed like any turn so that its session is known and the
  // chat's binding moves to it instead of resuming the lost one again.
  AgentTurnArgs fresh = args;
  fresh.resume.reset();
  r = streaming_agent_turn(fresh, time_limit, ctl, nullptr);
  r.session_lost = true;
  if (ctl->stopped()) return r;
  if (!r.answer.empty()) {
    r.answer = fmt::format("⚠️ 未能恢复历史会话 `{}`，已在同一项目下新开一轮。\n\n", *args.resume) + r.answer;
  } else if (!r.error) {
    r.error = fmt::format("无法恢复会话 `{}`（本地 agent-home 未命中）。已尝试新开一轮但无输出。", *args.resume);
  }
  return r;
}

std::string turn_failure_text(std::string_view reply_language, BridgeErrorClass error_class, std::string_view detail) {
  const bool en = reply_language == "en";
  switch (error_class) {
    case BridgeErrorClass::RateLimit:
      return en ? "Zivo quota / rate limit reached. Wait and retry, or check Account / provider credits. (Honest: the model API refused this turn.)"
                : "已触及 Zivo 配额或速率限制。请稍后再试，或检查账号 / 中转额度。（诚实说明：模型 API 拒绝了本回合）";
    case BridgeErrorClass::Auth:
      return en ? "Authentication failed for Morvet. Check login / API key in Settings → Account or Providers."
                : "Morvet 鉴权失败。请在 设置 → 账号 或 中转 中检查登录 / API 密钥。";
    default: {
      const std::string d = utf8_first_chars(detail, kFailureDetailChars);
      return en ? fmt::format("Error: {}", d) : fmt::format("错误：{}", d);
    }
  }
}

ScopeBinding binding_after_turn(const ScopeBinding& binding, const std::optional<std::string>& agent_session_id) {
  ScopeBinding b = binding;
  if (agent_session_id) {
    std::string t(trim_unicode(*agent_session_id));
    if (!t.empty()) b.agentSessionId = std::move(t);
  }
  b.pendingMode = PendingMode::Continue;
  if (b.turnCount < UINT32_MAX) ++b.turnCount;
  return b;
}

}  // namespace morvet
