// The record of the agents' process groups in the application home, and the end of those a killed
// run left behind, each checked against /proc before it is signalled.
#include "acp/agent_groups.hpp"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/descendants.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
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

// This boot's id: a start time is a count of ticks since boot, so it names a process of this boot only.
std::string boot_id() {
  auto text = read_whole_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The groups of a record written in this boot; none from another boot, or from a text that is not one.
std::vector<RecordedGroup> read_groups(const std::optional<std::string>& text, const std::string& boot) {
  std::vector<RecordedGroup> out;
  if (!text) return out;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object() || doc->value("bootId", "") != boot || boot.empty()) return out;
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return out;
  for (const auto& a : *agents) {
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

std::string groups_text(const std::vector<RecordedGroup>& groups, const std::string& boot) {
  Json agents = Json::array();
  for (const auto& g : groups) agents.push_back({{"pid", g.pid}, {"startTime", g.start_time}});
  return Json{{"bootId", boot}, {"agents", std::move(agents)}}.dump() + "\n";
}

// Whether the group still runs as the recorded run left it. Its id cannot go to a new process while
// any member is alive, so a leader that is gone with members left means those members are the group's;
// a process under that pid with another start time means the group ended and the number was reused.
bool still_as_recorded(const RecordedGroup& g) {
  if (auto leader = process_facts(g.pid)) {
    if (leader->start_time != g.start_time) return false;
    if (!leader->zombie) return true;
  }
  return group_has_living_member(g.pid);
}

StoreWriteOptions record_options() {
  StoreWriteOptions o;
  o.mode = 0600;
  return o;
}

}  // namespace

std::filesystem::path agent_groups_path() { return app_home_dir() / "agent_groups.json"; }

void record_agent_group(pid_t pid) {
  auto facts = process_facts(pid);
  if (!facts) return;
  const std::string boot = boot_id();
  auto st = update_store_file(
      agent_groups_path(),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        std::vector<RecordedGroup> groups = read_groups(current, boot);
        std::erase_if(groups, [&](const RecordedGroup& g) { return g.pid == pid || !still_as_recorded(g); });
        groups.push_back({pid, facts->start_time});
        return std::optional<std::string>(groups_text(groups, boot));
      },
      record_options());
  if (!st) log::warn(kGroupsTarget, "agent {}: the record of agent groups was not written: {}", pid, st.error());
}

void end_recorded_agent_groups() {
  const std::string boot = boot_id();
  auto text = read_store_text(agent_groups_path());
  if (!text || !*text) return;
  std::vector<RecordedGroup> left = read_groups(*text, boot);
  std::erase_if(left, [](const RecordedGroup& g) { return !still_as_recorded(g); });
  if (!left.empty()) log::info(kGroupsTarget, "ending {} agent group(s) a killed run left", left.size());
  for (int sig : {SIGTERM, SIGKILL}) {
    if (left.empty()) break;
    for (const auto& g : left) {
      (void)::kill(-g.pid, sig);
      (void)::kill(g.pid, sig);  // the leader itself, should it have left the group
    }
    const auto until = std::chrono::steady_clock::now() + kLeftoverGrace;
    for (;;) {
      std::erase_if(left, [](const RecordedGroup& g) { return !still_as_recorded(g); });
      if (left.empty() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kLeftoverPoll);
    }
  }
  clear_agent_groups();
}

void clear_agent_groups() {
  std::error_code ec;
  if (!std::filesystem::exists(agent_groups_path(), ec)) return;
  auto st = locked_atomic_write(agent_groups_path(), groups_text({}, boot_id()), record_options());
  if (!st) log::warn(kGroupsTarget, "the record of agent groups was not emptied: {}", st.error());
}

}  // namespace morvet
