// One remote turn as a headless run of the agent CLI: its arguments and environment, the streaming run
// with its two fallbacks, the kill switch that /stop, the time limit and the application's exit use, and
// the chat texts and binding update after a turn.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "remote_im/error_class.hpp"
#include "remote_im/lock_ranks.hpp"
#include "remote_im/scope_bindings.hpp"

namespace morvet {

struct AgentTurnArgs {
  std::optional<std::string> resume;
  std::string work_dir;
  std::string prompt;
  bool always_approve = false;
};

struct AgentTurnResult {
  std::optional<ContextUsageSnapshot> usage;
  std::optional<ContextCompactSnapshot> compact;
  std::string answer;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> error;
  // The session to resume was gone and the turn ran in a fresh one (`agent_session_id`, when the CLI
  // named it): the caller binds that, never the lost one.
  bool session_lost = false;
};

inline constexpr const char* kTurnStoppedError = "remote turn stopped";
inline constexpr const char* kTurnTimedOutError = "remote turn timed out";

// The kill switch of one turn. The turn's agent runs in a process group of its own, so a kill ends the
// agent and every process it started. Once stopped, no further process of the turn is started.
class AgentTurnControl {
 public:
  // Kills the running process group; false when the turn had already ended or was stopped before.
  bool stop();
  bool stopped() const;
  bool timed_out() const;
  bool running() const;

  // Used by the turn: registers the started child (false when the turn was stopped meanwhile, then the
  // child is killed), and forgets it once it was reaped.
  bool attach(int pid, std::vector<unsigned long> pipes = {});
  void detach();
  // Kills the child's group and ends what still holds its pipes (a tool in a session of its own): for
  // a stop whose wait for the turn ran out.
  void end_children();
  // Kills the child unless it ended first; the time limit's watcher calls it.
  void expire();
  // The whole turn has ended (all of its runs).
  void finish();

 private:
  mutable RankedMutex mu_{kTurnControlRank};
  int pid_ = 0;
  std::vector<unsigned long> pipes_;
  bool stopped_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
};

// Every turn that runs now, so that the application's exit can end them all (their process groups
// outlive the workbench otherwise). Returns how many were stopped.
size_t stop_all_agent_turns();

// The agent CLI: the resolved path, else the bare name "morvet-v1" looked up on the child's PATH.
std::string resolve_turn_cli();
// The agent home of the current data mode.
std::filesystem::path current_agent_home();

// The streaming run's arguments. The prompt follows "-p" (joined to it as "-p=<text>" when it starts
// with "-"), so no chat text can be read as an option of its own.
std::vector<std::string> streaming_turn_argv(const AgentTurnArgs& args, bool partial_messages,
                                             const std::vector<std::string>& wait_flags);
std::vector<std::string> plain_turn_argv(const AgentTurnArgs& args);
// Whether the CLI's version text allows "--include-partial-messages" (0.2.117 and later).
bool version_allows_partial_messages(const std::optional<std::string>& version_text);

// The streaming run, healing a lost session to resume with one fresh streaming run and a silent failure
// with one plain run.
// `time_limit` kills each run of the turn (the streaming run, a fresh or plain run after it) that runs
// longer; `control` (optional) lets others stop whichever runs.
AgentTurnResult run_agent_turn(const AgentTurnArgs& args, std::chrono::milliseconds time_limit,
                               const std::shared_ptr<AgentTurnControl>& control = nullptr);
AgentTurnResult run_plain_agent_turn(const AgentTurnArgs& args, std::chrono::milliseconds time_limit,
                                     const std::shared_ptr<AgentTurnControl>& control = nullptr);

// The chat text of a failed turn.
std::string turn_failure_text(std::string_view reply_language, BridgeErrorClass error_class, std::string_view detail);
// The binding after a turn: the session kept (a blank id keeps the old), "continue", one more turn.
ScopeBinding binding_after_turn(const ScopeBinding& binding, const std::optional<std::string>& agent_session_id);

}  // namespace morvet
