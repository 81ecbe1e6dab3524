// One-shot runs of the agent CLI on worker threads, waited for with a deadline.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/child_env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace morvet {

struct CliRunOutput {
  std::string stdout;  // decoded (lossy UTF-8) and trimmed
  std::string stderr;
  bool success = false;  // exit code 0
};

// What a CLI job sends: the finished run, or the error that kept it from running.
struct CliRunOutcome {
  bool finished = false;
  bool timed_out = false;  // the job's own limit passed: the child was killed
  int exit_code = -1;      // -1 when a signal ended it
  int signal = 0;          // the signal that ended it, else 0
  std::string stdout_bytes;
  std::string stderr_bytes;
  size_t stdout_dropped = 0;  // read past the job's cap and dropped
  size_t stderr_dropped = 0;
  std::string error;
};

// An unbounded multi-producer channel. The receiver going away (its handle dropped) makes later sends
// fail quietly; the last sender going away closes it.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      --s_->senders;
      s_->cv.notify_all();
    }
    bool send(T value) const {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(value));
      s_->cv.notify_all();
      return true;
    }

   private:
    void add() {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    // One item, or nothing at the deadline or once every sender is gone with nothing sent.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }

   private:
    std::shared_ptr<State> s_;
  };
  // The sender is made before the receiver so that a channel never looks closed before its first send.
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    Sender tx(s);
    return {std::move(tx), Receiver(s)};
  }
};

using CliOutcomeSender = Channel<CliRunOutcome>::Sender;

// The inputs every job captures. `kill_after`: when set, the job kills the child's process group at that
// limit and reaps it (sending a timed-out outcome), so a hung CLI never outlives its caller's wait.
struct CliJobInput {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> home_var;  // MORVET_HOME for the *_home_var jobs
  std::optional<std::filesystem::path> cwd;       // run_cli_inspect_job and run_cli_job_plain_in_dir only
  std::optional<std::chrono::milliseconds> kill_after;
  size_t max_output_bytes = kCliRunOutputBytes;  // each stream; the rest is read and dropped
};

// The worker-thread bodies; each sends exactly one outcome (a failed send is ignored).
void run_cli_job_plain(CliOutcomeSender tx, CliJobInput in);
void run_cli_command_job(CliOutcomeSender tx, CliJobInput in);
void run_cli_job_with_home(CliOutcomeSender tx, CliJobInput in);
// `inspect --json` (whatever `in.args` holds) in `in.cwd` when given, HOME ensured and PATH set up.
void run_cli_inspect_job(CliOutcomeSender tx, CliJobInput in);
void run_cli_job_with_home_var_and_proxy(CliOutcomeSender tx, CliJobInput in);
void run_cli_job_with_home_var(CliOutcomeSender tx, CliJobInput in);
// Runs `in.args` in `in.cwd` (when given) with only PATH set up.
void run_cli_job_plain_in_dir(CliOutcomeSender tx, CliJobInput in);

// Sends {found, path, version, source} of a resolution with the manual path.
void cli_probe_job(Channel<Json>::Sender tx, std::optional<std::string> manual_path);

// The CliRunOutput of an outcome, or its error text ("Failed to run zivo: ...", or the timeout text).
Result<CliRunOutput> cli_output_from_outcome(const std::optional<CliRunOutcome>& outcome, uint64_t timeout_secs);

// How long past its limit a timed run's report of the kill is waited for.
inline constexpr std::chrono::milliseconds kCliKillGrace{2000};

// One of the worker-thread bodies above.
using CliJob = void (*)(CliOutcomeSender, CliJobInput);
// Starts `job` on a background worker of its own; the system's error text when no thread starts (the
// sender is then dropped, so the receiver sees the channel closed).
Status start_cli_job(CliJob job, CliOutcomeSender tx, CliJobInput in);
// Runs `job` on a background worker and waits for its outcome until `in.kill_after` plus kCliKillGrace:
// the job kills and reaps a run at its limit before it reports, so no answer comes while the CLI can
// still change anything. Nothing when no outcome came by then. Throws std::system_error when no thread
// can be started.
std::optional<CliRunOutcome> run_cli_job_and_wait(CliJob job, CliJobInput in);

// Resolves the CLI (with the saved manual path) and runs it with `args` on a background worker, waiting at
// most `timeout_secs`. A child still running then is killed with its process group, and the time-out is
// answered after that kill. The child gets HOME ensured and the augmented PATH.
Result<CliRunOutput> run_agent_cli_with_timeout(const std::vector<std::string>& args, uint64_t timeout_secs);
// The same with the manual path given and the wait in milliseconds (tests shorten it); the message
// still names `timeout_secs`.
Result<CliRunOutput> run_agent_cli_with_timeout_using(const std::optional<std::string>& manual_cli_path,
                                                      const std::vector<std::string>& args, uint64_t timeout_secs,
                                                      std::chrono::milliseconds wait);

// The arguments of a short headless side job (a title, a permission review): the prompt after -p, low
// effort, two turns, no approvals asked, no sub-agents, no web search, and the tools given refused.
std::vector<std::string> side_job_cli_args(std::string_view prompt, std::string_view disallowed_tools);
// The child of such a job, before its caller's own settings: no input, a process group of its own (a
// kill at the limit reaches whatever the CLI started), HOME ensured, the augmented PATH and the proxy.
Command side_job_command(const std::string& cli, std::vector<std::string> args);

// A CLI run through the saved CLI with a limit in seconds; tests hand in their own.
using CliCaptured = std::function<Result<CliRunOutput>(const std::vector<std::string>& args, uint64_t limit_secs)>;
// The saved CLI (manual path or discovery), killed with its process group at the limit.
CliCaptured default_cli_captured();

// Whether a run's output shows that the CLI refused one of its options or flags: with ASCII letters
// lowered, the two texts joined by a line feed hold "unexpected argument", "unknown flag" or
// "unrecognized option", or "--json" together with "not found", "unknown" or "unexpected".
bool is_cli_flag_unsupported(std::string_view first, std::string_view second);

// The wider test of the callers whose rule also counts "unknown option" and "invalid option" (the doctor's
// JSON report, the sessions search, the leader info).
bool is_cli_option_rejected(std::string_view first, std::string_view second);

// The CLI's `inspect --json` report of a project: the parsed document, or the failure text, or neither
// when the CLI does not know the subcommand (an older CLI).
struct InspectRunOutcome {
  std::optional<Json> document;
  std::optional<std::string> error_text;
};
inline constexpr uint64_t kInspectRunSecs = 12;
// What is read of each stream of an `inspect --json` run: a project's report fits many times over; past
// it the output is counted and dropped, and a successful run's cut output is a parse error, as any
// output that is not one document.
inline constexpr size_t kInspectOutputBytes = size_t{4} << 20;
// Whether a text the CLI wrote shows that it rejected `inspect` or its flag.
bool cli_rejects_inspect(std::string_view text);
// Runs `inspect --json` in the trimmed project folder (when not blank), waiting at most 12 s; a child
// still running then is killed with its process group.
InspectRunOutcome run_cli_inspect(const std::optional<std::string>& project_path);
// The same with the manual path given and the wait in milliseconds (tests shorten it).
InspectRunOutcome run_cli_inspect_using(const std::optional<std::string>& manual_cli_path,
                                        const std::optional<std::string>& project_path,
                                        std::chrono::milliseconds wait);

}  // namespace morvet
