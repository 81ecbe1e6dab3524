// The record of the agents' process groups in the application home, and the end of those a killed
// run left behind, each checked against /proc before it is signalled.
#include "agent_runs/agent_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/descendants.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/proc_entries.hpp"
#include "core/store_lock.hpp"

namespace morvet {

namespace {

constexpr const char* kGroupsTarget = "morvet_gui_lib::acp::agent_groups";
constexpr std::chrono::milliseconds kLeftoverGrace{1500};
constexpr std::chrono::milliseconds kLeftoverPoll{20};

struct RecordedGroup {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// The list `key` of a record written in this boot; an empty list for a record of another boot, a text
// that is not one, or a record without it.
Json record_list(const std::optional<std::string>& text, const std::string& boot, const char* key) {
  if (!text || boot.empty()) return Json::array();
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object() || doc->value("bootId", "") != boot) return Json::array();
  auto list = doc->find(key);
  if (list == doc->end() || !list->is_array()) return Json::array();
  return std::move(*list);
}

// The groups of a record written in this boot; none from another boot, or from a text that is not one.
std::vector<RecordedGroup> read_groups(const std::optional<std::string>& text, const std::string& boot) {
  std::vector<RecordedGroup> out;
  for (const auto& a : record_list(text, boot, "agents")) {
    if (!a.is_object()) continue;
    auto pid = a.find("pid");
    auto start = a.find("startTime");
    if (pid == a.end() || !pid->is_number_unsigned() || start == a.end() || !start->is_number_unsigned()) continue;
    const auto p = pid->get<uint64_t>();
    if (p <= 1 || p > 0x3fffffff) continue;
    out.push_back({static_cast<pid_t>(p), start->get<unsigned long long>()});
  }
  return out;
}

// The pipes of a record written in this boot (a pipe's number names it in one boot only): the bare
// numbers under "pipes" that the build before reads, their times beside them under "pipesSince"; a
// {"inode", "since"} object under "pipes", as a build wrote it for a while, is read too. A number without
// a time has none: no holder is known to have started after it.
std::vector<RecordedPipe> read_pipes(const std::optional<std::string>& text, const std::string& boot) {
  std::vector<RecordedPipe> out;
  auto inode_of = [](const Json& p) -> unsigned long {
    if (p.is_number_unsigned()) return static_cast<unsigned long>(p.get<uint64_t>());
    if (!p.is_object()) return 0;
    auto inode = p.find("inode");
    return inode != p.end() && inode->is_number_unsigned() ? static_cast<unsigned long>(inode->get<uint64_t>()) : 0;
  };
  auto since_of = [](const Json& p) {
    auto since = p.is_object() ? p.find("since") : p.end();
    return since != p.end() && since->is_number_unsigned() ? since->get<unsigned long long>() : kSinceUnknown;
  };
  std::map<unsigned long, unsigned long long> times;
  for (const auto& p : record_list(text, boot, "pipesSince")) {
    if (const unsigned long inode = inode_of(p); inode != 0 && p.is_object()) times[inode] = since_of(p);
  }
  for (const auto& p : record_list(text, boot, "pipes")) {
    const unsigned long inode = inode_of(p);
    if (inode == 0) continue;
    const auto time = times.find(inode);
    out.push_back({inode, time != times.end() ? time->second : since_of(p)});
  }
  return out;
}

// The record; `run` is empty when no child of this run is in it (nothing to look for by the id).
std::string groups_text(const std::vector<RecordedGroup>& groups, const std::string& boot, const std::string& run,
                        const std::vector<RecordedPipe>& pipes = {}) {
  Json agents = Json::array();
  for (const auto& g : groups) agents.push_back({{"pid", g.pid}, {"startTime", g.start_time}});
  Json doc{{"bootId", boot}, {"runId", run}, {"agents", std::move(agents)}};
  if (!pipes.empty()) {
    Json numbers = Json::array(), times = Json::array();
    for (const auto& p : pipes) {
      numbers.push_back(p.inode);
      if (p.since != kSinceUnknown) times.push_back({{"inode", p.inode}, {"since", p.since}});
    }
    doc["pipes"] = std::move(numbers);
    if (!times.empty()) doc["pipesSince"] = std::move(times);
  }
  return doc.dump() + "\n";
}

}  // namespace

std::vector<RecordedPipe> recorded_pipes_of(const std::string& text, const std::string& boot) {
  return read_pipes(text, boot);
}

namespace {

// The pipes (their inode numbers) that `pid` holds open, from the names of its descriptors.
std::set<unsigned long> pipes_held_by(pid_t pid) {
  std::set<unsigned long> out;
  const ScopedFd proc = open_proc_folder(pid);
  if (proc.fd < 0) return out;
  const ProcDescriptors fds = proc_descriptors(proc.fd);
  for (const auto& name : fds.names) {
    char target[64];
    const ssize_t n = ::readlinkat(fds.dir.fd, name.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with("pipe:[") || !t.ends_with("]")) continue;
    try {
      out.insert(std::stoul(std::string(t.substr(6, t.size() - 7))));
    } catch (const std::exception&) {
    }
  }
  return out;
}

bool holds_any(pid_t pid, const std::set<unsigned long>& pipes) {
  if (pipes.empty()) return false;
  for (unsigned long p : pipes_held_by(pid)) {
    if (pipes.contains(p)) return true;
  }
  return false;
}

// This run's children's pipes, the newest last; a run that starts many children keeps the newest.
constexpr size_t kRunPipesKept = 512;
// The record's pipes are checked against what still holds them once there are this many.
constexpr size_t kPipesBeforeLook = 64;
struct RunPipes {
  std::mutex mu;
  std::deque<unsigned long> pipes;
  bool announced = false;
  size_t left_by_last_look = 0;  // the record's pipes the last look found held
};
RunPipes& run_pipes() {
  static auto* r = new RunPipes();  // never freed: the exit asks it while other threads may still start
  return *r;
}
std::set<unsigned long> this_run_pipes() {
  auto& r = run_pipes();
  std::lock_guard<std::mutex> g(r.mu);
  return {r.pipes.begin(), r.pipes.end()};
}

// The killed run's id from its record; empty when there is none or it is not one of ours.
std::string recorded_run_id(const std::string& text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return {};
  std::string id = doc->value("runId", "");
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : std::string();
}

// Whether the environment of `pid` holds exactly "<variable>=<run>" as one of its entries.
bool carries_run(pid_t pid, const std::string& entry) {
  const ScopedFd proc = open_proc_folder(pid);
  if (proc.fd < 0) return false;
  // An environment is at most a few hundred KiB; a cap past which nothing is read.
  constexpr size_t kEnvironCap = 1u << 20;
  const std::optional<std::string> read = read_proc_file(proc.fd, "environ", kEnvironCap);
  if (!read) return false;
  const std::string& env = *read;
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// The processes (not zombies) whose environment carries the run's id, this process's own excluded.
std::vector<pid_t> carrying_run(const std::string& run) {
  std::vector<pid_t> out;
  if (run.empty() || run == agent_run_id()) return out;
  const std::string entry = std::string(kAgentRunVariable) + "=" + run;
  const pid_t self = ::getpid();
  for (const auto& [pid, facts] : process_table()) {
    if (pid != self && !facts.zombie && carries_run(pid, entry)) out.push_back(pid);
  }
  return out;
}

// The descendants of this process that hold one of `pipes`.
std::vector<pid_t> descendants_holding(const std::set<unsigned long>& pipes) {
  std::vector<pid_t> out;
  if (pipes.empty()) return out;
  for (pid_t pid : living_descendants()) {
    if (holds_any(pid, pipes)) out.push_back(pid);
  }
  return out;
}

// A process that holds a pipe of the killed run and was proven to be the run's.
struct PipeHolder {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// Whether `pid` or one of its ancestors is a member of one of `groups`.
bool descends_from(pid_t pid, const std::map<pid_t, ProcessFacts>& table, const std::set<pid_t>& groups) {
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    auto it = table.find(pid);
    if (it == table.end()) return false;
    if (groups.contains(it->second.group)) return true;
    pid = it->second.parent;
  }
  return false;
}

// The processes that hold one of the killed run's pipes and are its own: those that descend from one
// of its recorded groups (`groups`, still as recorded), and those started after the pipe they hold was
// recorded and before this start (the killed run's children handed them on by starting them). A
// holder started before the pipe existed was handed it by other means (a user's SSH master is handed
// its client's streams) and is left alone, as is one that proves nothing else; both are logged.
// Asked before the groups are ended, while the holders' ancestry still shows.
std::vector<PipeHolder> killed_runs_pipe_holders(const std::vector<RecordedPipe>& pipes,
                                                 const std::set<pid_t>& groups) {
  std::vector<PipeHolder> ours;
  if (pipes.empty()) return ours;
  const auto table = process_table();
  const pid_t self = ::getpid();
  const auto me = table.find(self);
  const unsigned long long this_start = me == table.end() ? 0 : me->second.start_time;
  std::vector<pid_t> strangers;
  for (const auto& [pid, facts] : table) {
    if (pid == self || facts.zombie) continue;
    const std::set<unsigned long> held = pipes_held_by(pid);
    bool started_after_its_pipe = false, holds = false;
    for (const auto& p : pipes) {
      if (!held.contains(p.inode)) continue;
      holds = true;
      if (p.since != kSinceUnknown && facts.start_time >= p.since && facts.start_time <= this_start)
        started_after_its_pipe = true;
    }
    if (!holds) continue;
    if (started_after_its_pipe || descends_from(pid, table, groups)) {
      ours.push_back({pid, facts.start_time});
    } else {
      strangers.push_back(pid);
    }
  }
  if (!strangers.empty()) {
    log::info(kGroupsTarget,
              "leaving alone {} process(es) that hold a killed run's pipe but were not started by it: {}",
              strangers.size(), fmt::join(strangers, ", "));
  }
  return ours;
}

// SIGTERM to the processes that carry the killed run's id and to the pipe holders proven its own, then
// SIGKILL to those that still run.
void end_carrying(const std::string& run, const std::vector<PipeHolder>& holders) {
  auto find = [&] {
    std::vector<pid_t> found = carrying_run(run);
    for (const auto& h : holders) {
      auto facts = process_facts(h.pid);
      if (!facts || facts->zombie || facts->start_time != h.start_time) continue;
      if (std::find(found.begin(), found.end(), h.pid) == found.end()) found.push_back(h.pid);
    }
    return found;
  };
  std::vector<pid_t> left = find();
  if (left.empty()) return;
  log::info(kGroupsTarget, "ending {} process(es) a killed run's children left: {}", left.size(),
            fmt::join(left, ", "));
  end_with_grace(
      kLeftoverGrace, kLeftoverPoll, [&] { return !(left = find()).empty(); },
      [&](int sig) {
        for (pid_t pid : left) (void)::kill(pid, sig);
      });
}

// Whether a living member of the group carries the run's id in its environment.
bool member_carries(pid_t group, const std::string& entry) {
  if (entry.empty()) return false;
  // A group without a process is told by the kernel, without a look through every process.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  const auto members = living_group_members(group);
  return std::any_of(members.begin(), members.end(), [&](pid_t pid) { return carries_run(pid, entry); });
}

// Whether the group still runs as the recorded run left it, proven by a member: the recorded leader
// itself (its start time, in this boot), or, the leader gone, a member that carries the run's id
// (`entry`, "<variable>=<run>"). A group whose members prove nothing is a stranger's: its number may
// have gone to another group once the recorded one ended.
bool still_as_recorded(const RecordedGroup& g, const std::string& entry) {
  if (auto leader = process_facts(g.pid)) {
    if (leader->start_time != g.start_time) return false;
    if (!leader->zombie) return true;
  }
  return member_carries(g.pid, entry);
}

std::string run_entry(const std::string& run) {
  return run.empty() ? std::string() : std::string(kAgentRunVariable) + "=" + run;
}

StoreWriteOptions record_options() {
  StoreWriteOptions o;
  o.mode = 0600;
  return o;
}

}  // namespace

std::filesystem::path agent_groups_path() { return app_home_dir() / "agent_groups.json"; }

const std::string& agent_run_id() {
  static const std::string id = [] {
    std::string hex = make_uuid_v4();
    std::erase(hex, '-');
    return hex;
  }();
  return id;
}

bool carries_this_run(pid_t pid) { return carries_run(pid, run_entry(agent_run_id())); }

bool answered_by_this_run(pid_t pid) { return carries_this_run(pid) || holds_any(pid, this_run_pipes()); }

void announce_this_run() {
  auto& r = run_pipes();
  {
    std::lock_guard<std::mutex> g(r.mu);
    if (r.announced) return;
  }
  const std::string boot = this_boot_id();
  auto st = update_store_file(
      agent_groups_path(),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (current && recorded_run_id(*current) == agent_run_id()) return std::optional<std::string>();
        return std::optional<std::string>(
            groups_text(read_groups(current, boot), boot, agent_run_id(), read_pipes(current, boot)));
      },
      record_options());
  if (!st) {
    log::warn(kGroupsTarget, "the run's id was not written to the record of agent groups: {}", st.error());
    return;
  }
  std::lock_guard<std::mutex> g(r.mu);
  r.announced = true;
}

void record_run_pipes(const std::vector<unsigned long>& pipes) {
  if (pipes.empty()) return;
  {
    auto& r = run_pipes();
    std::lock_guard<std::mutex> g(r.mu);
    for (unsigned long p : pipes) r.pipes.push_back(p);
    while (r.pipes.size() > kRunPipesKept) r.pipes.pop_front();
  }
  // The record keeps the new pipes and those some descendant or this process still holds. Which are
  // held takes a look through every process, so it is asked only once the record has grown to twice
  // what the last look left (and at least kPipesBeforeLook): a start does not pay for it each time.
  const std::string boot = this_boot_id();
  const unsigned long long since = ticks_since_boot();
  auto write = [&](const std::set<unsigned long>* held) {
    size_t left = 0;
    auto st = update_store_file(
        agent_groups_path(),
        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
          std::vector<RecordedPipe> kept = read_pipes(current, boot);
          if (held) std::erase_if(kept, [&](const RecordedPipe& p) { return !held->contains(p.inode); });
          for (unsigned long p : pipes) {
            if (std::none_of(kept.begin(), kept.end(), [&](const RecordedPipe& k) { return k.inode == p; }))
              kept.push_back({p, since});
          }
          if (kept.size() > kRunPipesKept) kept.erase(kept.begin(), kept.end() - kRunPipesKept);
          left = kept.size();
          return std::optional<std::string>(groups_text(read_groups(current, boot), boot, agent_run_id(), kept));
        },
        record_options());
    if (!st) log::warn(kGroupsTarget, "the record of the run's pipes was not written: {}", st.error());
    return st ? std::optional<size_t>(left) : std::nullopt;
  };
  const auto recorded = write(nullptr);
  auto& r = run_pipes();
  {
    std::lock_guard<std::mutex> g(r.mu);
    if (!recorded || *recorded < std::max(kPipesBeforeLook, 2 * r.left_by_last_look)) return;
  }
  std::set<unsigned long> held = pipes_held_by(::getpid());
  for (pid_t pid : living_descendants()) held.merge(pipes_held_by(pid));
  const auto left = write(&held);
  std::lock_guard<std::mutex> g(r.mu);
  if (left) r.left_by_last_look = *left;
}

void end_pipe_holders(const std::vector<unsigned long>& pipes) {
  const std::set<unsigned long> wanted(pipes.begin(), pipes.end());
  std::vector<pid_t> left = descendants_holding(wanted);
  if (left.empty()) return;
  log::info(kGroupsTarget, "ending {} process(es) that still hold a finished child's pipes", left.size());
  end_with_grace(
      kLeftoverGrace, kLeftoverPoll, [&] { return !(left = descendants_holding(wanted)).empty(); },
      [&](int sig) {
        for (pid_t pid : left) (void)::kill(pid, sig);
      });
}

void record_agent_group(pid_t pid) {
  auto facts = process_facts(pid);
  if (!facts) return;
  const std::string boot = this_boot_id();
  auto st = update_store_file(
      agent_groups_path(),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        std::vector<RecordedGroup> groups = read_groups(current, boot);
        const std::string entry = run_entry(agent_run_id());
        std::erase_if(groups, [&](const RecordedGroup& g) { return g.pid == pid || !still_as_recorded(g, entry); });
        groups.push_back({pid, facts->start_time});
        return std::optional<std::string>(groups_text(groups, boot, agent_run_id(), read_pipes(current, boot)));
      },
      record_options());
  if (!st) log::warn(kGroupsTarget, "agent {}: the record of agent groups was not written: {}", pid, st.error());
}

void end_recorded_agent_groups() {
  const std::string boot = this_boot_id();
  auto text = read_store_text(agent_groups_path());
  if (!text || !*text) return;
  std::vector<RecordedGroup> left = read_groups(*text, boot);
  const std::string entry = run_entry(recorded_run_id(**text));
  std::erase_if(left, [&](const RecordedGroup& g) { return !still_as_recorded(g, entry); });
  std::set<pid_t> groups;
  for (const auto& g : left) groups.insert(g.pid);
  const std::vector<PipeHolder> holders = killed_runs_pipe_holders(read_pipes(*text, boot), groups);
  if (!left.empty()) log::info(kGroupsTarget, "ending {} agent group(s) a killed run left", left.size());
  end_with_grace(
      kLeftoverGrace, kLeftoverPoll,
      [&] {
        std::erase_if(left, [&](const RecordedGroup& g) { return !still_as_recorded(g, entry); });
        return !left.empty();
      },
      [&](int sig) {
        for (const auto& g : left) {
          (void)::kill(-g.pid, sig);
          (void)::kill(g.pid, sig);  // the leader itself, should it have left the group
        }
      });
  end_carrying(recorded_run_id(**text), holders);
  clear_agent_groups();
}

void clear_agent_groups() {
  std::error_code ec;
  if (!std::filesystem::exists(agent_groups_path(), ec)) return;
  auto st = locked_atomic_write(agent_groups_path(), groups_text({}, this_boot_id(), ""), record_options());
  if (!st) log::warn(kGroupsTarget, "the record of agent groups was not emptied: {}", st.error());
}

}  // namespace morvet
