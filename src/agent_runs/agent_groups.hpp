// The process groups of the agents a run started, kept in the application home, so that the next
// start ends those a killed run left behind and nothing else.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvet {

// The record: the application home's agent_groups.json.
std::filesystem::path agent_groups_path();

// The environment variable every agent of this run gets, and its value: a random id of the run, which
// the agent's descendants inherit, so that the next start also finds those that left its group.
constexpr const char* kAgentRunVariable = "MORVET_AGENT_RUN";
const std::string& agent_run_id();
// Whether the process's environment carries this run's id: an agent of this run, or what it started.
bool carries_this_run(pid_t pid);

// Adds the agent `pid` (the leader of a group of its own) to the record, with its start time and this
// run's id; the groups that have ended are dropped from it.
void record_agent_group(pid_t pid);

// Writes this run's id into the record (once per run) before the first child that carries it starts,
// so that the next start after a kill -9 looks for it even when no group was recorded yet.
void announce_this_run();

// Adds the pipes of a child of this run (their inode numbers, with the time they were recorded) to
// the record, before the child runs: what still holds one and started after it is the child's,
// whatever environment, group or session it gave itself.
void record_run_pipes(const std::vector<unsigned long>& pipes);

// A pipe of a child of a run (its inode number) and when it was recorded (clock ticks since boot):
// whatever the child started, started at that time or later.
inline constexpr unsigned long long kSinceUnknown = ~0ull;
struct RecordedPipe {
  unsigned long inode = 0;
  unsigned long long since = kSinceUnknown;
  bool operator==(const RecordedPipe&) const = default;
};

// The pipes of the record `text` when it was written in the boot `boot`, from each shape a build wrote.
std::vector<RecordedPipe> recorded_pipes_of(const std::string& text, const std::string& boot);

// Whether `pid` is answered for by this run: its environment carries the run's id, or it holds a pipe
// of a child of this run.
bool answered_by_this_run(pid_t pid);

// Ends (SIGTERM, then SIGKILL a moment later) the descendants of this process that still hold one of
// `pipes`.
void end_pipe_holders(const std::vector<unsigned long>& pipes);

// At start-up, before this run starts an agent: every recorded group that a member proves to be the
// killed run's (its leader the same process, by start time and boot, or, the leader gone, a member
// that carries the run's id), every process whose environment carries the killed run's id, and every
// process that holds one of its recorded pipes and descends from such a group or started after that
// pipe was recorded (and before this start), gets SIGTERM and, if still there a moment later, SIGKILL;
// each is logged, then the record is emptied. A recorded pid that now belongs to another process is
// left alone, as is a pipe holder that proves nothing more (a user's process handed the pipe).
void end_recorded_agent_groups();

// At a clean exit, once the agents have ended: the record is emptied.
void clear_agent_groups();

}  // namespace morvet
