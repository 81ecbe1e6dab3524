// Carrying out a decision on a proposal card.
#include "automations/decisions.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "automations/profiles.hpp"
#include "automations/state_files.hpp"
#include "core/paths.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace {

constexpr const char* kRootUnknown = "project root unknown \u2014 open the project and retry";

// Cards whose approval started a run (or is starting one), by id and by occurrence, so a card handed
// back twice, or a second card for the same occurrence, does not run the automation again.
struct ApprovedCards {
  std::mutex mu;
  std::set<std::string> keys;
};
ApprovedCards& approved_cards() {
  static ApprovedCards a;
  return a;
}

// Keyed by the application home too: card ids and occurrences are only unique within one home.
std::vector<std::string> approval_keys(const ProposedAction& card, size_t key_parts) {
  const std::string home = app_home_dir().string() + '\n';
  std::vector<std::string> keys{home + "id:" + card.id};
  if (key_parts >= 3) keys.push_back(home + "occurrence:" + card.sourceKey);
  return keys;
}

bool claim(const std::vector<std::string>& keys) {
  auto& a = approved_cards();
  std::lock_guard lock(a.mu);
  for (const auto& k : keys) {
    if (a.keys.contains(k)) return false;
  }
  a.keys.insert(keys.begin(), keys.end());
  return true;
}

void release(const std::vector<std::string>& keys) {
  auto& a = approved_cards();
  std::lock_guard lock(a.mu);
  for (const auto& k : keys) a.keys.erase(k);
}

AlwaysOnDecideResult refused(std::string why) { return {false, false, std::nullopt, std::move(why)}; }

}  // namespace

Json serialize_always_on_decide(const AlwaysOnDecideResult& r) {
  return Json{{"ok", r.ok}, {"ran", r.ran}, {"sessionId", json_or_null(r.sessionId)}, {"error", json_or_null(r.error)}};
}

Result<AlwaysOnDecideResult> decide_always_on_card(const ProposedAction& card, std::string_view decision,
                                                   const AutomationRunFn& run) {
  if (decision == "defer" || decision == "dismiss") return AlwaysOnDecideResult{true, false, std::nullopt, std::nullopt};
  if (decision != "approve") return fail(fmt::format("unknown decision: {}", decision));

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t hash = card.sourceKey.find('#', start);
    parts.push_back(std::string_view(card.sourceKey).substr(start, hash == std::string::npos ? std::string::npos : hash - start));
    if (hash == std::string::npos) break;
    start = hash + 1;
  }
  if (parts.size() < 2 || parts[0] != "automation" || parts[1].empty()) return refused("not an automation card");
  const std::string automation_id(parts[1]);

  const Registry registry = load_workspace_registry();
  std::optional<std::string> root = card.root;
  if (!root) {
    for (const auto& w : registry.workspaces) {
      if (w.workspaceID == card.workspaceID) {
        root = w.root;
        break;
      }
    }
  }
  // A card names its folder itself (and may come from the cloud): only a folder of the application's
  // projects, trusted, or one still registered for the daemon, may have its automation files run.
  if (!root || root->empty() || root->front() != '/') return refused(kRootUnknown);
  const std::vector<Project> projects = load_projects();
  const std::optional<std::string> project_id = find_project_id_by_root(projects, *root);
  if (project_id) {
    for (const auto& p : projects) {
      if (p.id == *project_id && !p.trusted) return refused(fmt::format("project not trusted: {}", p.name));
    }
  } else if (std::none_of(registry.workspaces.begin(), registry.workspaces.end(),
                          [&](const RegisteredWorkspace& w) { return w.root == *root; })) {
    return refused(kRootUnknown);
  }

  std::optional<AlwaysOnProfile> profile;
  for (auto& p : list_project_profiles(*root)) {
    if (p.slug == automation_id && p.owner == "morvet") {
      profile = std::move(p);
      break;
    }
  }
  if (!profile) return refused(fmt::format("automation `{}` is missing", automation_id));
  if (!is_runnable_profile(*profile))
    return refused(fmt::format("automation `{}` is disabled or has an invalid schedule", automation_id));

  const auto keys = approval_keys(card, parts.size());
  if (!claim(keys)) return refused("card already approved");
  AutomationRunRequest request;
  request.prompt = profile_run_prompt(*profile, card.createdAt);
  request.project_id = project_id;
  request.title = fmt::format("\u23f0 {}", profile->name);
  auto session = run(request);
  if (!session) {
    release(keys);  // nothing ran: the user may approve it again
    return refused(session.error());
  }
  return AlwaysOnDecideResult{true, true, *session, std::nullopt};
}

}  // namespace morvet
