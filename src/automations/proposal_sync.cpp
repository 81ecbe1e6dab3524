// Registering projects for the daemon and collecting its proposal cards.
#include "automations/proposal_sync.hpp"

#include <algorithm>
#include <mutex>

#include "automations/profiles.hpp"
#include "automations/tick.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Keeps the daemon's workspace registry in step with the project list, then empties the spool of
// waiting cards into one result with the status. A sync runs under a single process-wide mutex,
// which covers both the registry's read-change-write and the collecting of cards. The order
// matters: the registry is saved first, a tick may follow, and the spool is read last.
std::mutex& sync_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Json serialize_always_on_sync(const AlwaysOnSyncResult& result) {
  Json cards = Json::array();
  for (const auto& card : result.cards) cards.push_back(proposed_action_to_json(card));
  return Json{{"cards", std::move(cards)}, {"status", serialize_always_on_status(result.status)}};
}

bool project_has_root(const std::vector<Project>& projects, std::string_view root) {
  return find_project_id_by_root(projects, root).has_value();
}

std::vector<ProposedAction> sync_always_on() {
  const auto spool = automations_dir() / "spool";
  std::vector<ProposedAction> cards;
  std::vector<std::filesystem::path> delivered;
  std::error_code ec;
  // A spool that is missing or can't be opened sets ec and yields no cards rather than an error.
  std::filesystem::directory_iterator it(spool, ec);
  if (ec) return cards;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    if (path.extension() != ".json") continue;
    auto text = read_whole_file(path, kSettingsFileCap);
    if (!text) continue;
    auto card = parse_proposed_action(*text);
    // A file that can't be read or parsed is never added to delivered, so it stays in the spool.
    if (!card) continue;
    cards.push_back(std::move(*card));
    delivered.push_back(path);
  }
  // createdAt is compared as text, so this is time order only while the cards share one timestamp
  // format.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const ProposedAction& a, const ProposedAction& b) { return a.createdAt < b.createdAt; });
  for (const auto& path : delivered) std::filesystem::remove(path, ec);
  return cards;
}

Result<AlwaysOnSyncResult> run_always_on_sync(BackgroundAgents& agents, UtcTime now, std::string_view zone) {
  std::lock_guard lock(sync_mutex());
  Registry registry = load_workspace_registry();
  const std::vector<Project> projects = load_projects();
  const std::string registered_at = format_rfc3339_millis(now);
  for (const auto& project : projects) {
    if (!project.pathOk || project.system) continue;
    const std::string root = normalize_path_text(project.path);
    if (root.empty()) continue;
    auto entry = std::find_if(registry.workspaces.begin(), registry.workspaces.end(),
                              [&](const RegisteredWorkspace& w) { return w.root == root; });
    // One entry per root: when two projects share a folder, the later one's id stays.
    if (entry != registry.workspaces.end()) {
      entry->workspaceID = project.id;
      entry->registeredAt = registered_at;
    } else {
      registry.workspaces.push_back({root, project.id, registered_at});
    }
  }
  // Tested against the full project list, including the projects skipped above.
  std::erase_if(registry.workspaces, [&](const RegisteredWorkspace& w) { return !project_has_root(projects, w.root); });
  // Failing here leaves the spool untouched, so its cards wait for a later sync.
  if (auto st = write_json_atomic(automations_dir() / "workspaces.json", registry_to_json(registry)); !st)
    return fail(st.error());

  auto beat = read_heartbeat();
  // Ticks before collecting, so that a card the tick leaves is picked up in this same call; a
  // failed tick doesn't stop the sync.
  if (!beat || !heartbeat_is_fresh(*beat, now)) (void)collect_due_automations(now, zone);

  AlwaysOnSyncResult result;
  result.cards = sync_always_on();
  result.status = build_always_on_status(agents, now);
  return result;
}

}  // namespace morvet
