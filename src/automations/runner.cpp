// The automation runner: project checks, the scheduled session record (marked until its prompt is sent,
// so that one a killed run left empty is removed at the next start), connect and send.
#include "automations/runner.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "automations/state_files.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text_util.hpp"
#include "session_manager/delete.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

// A file per run whose scheduled chat exists but has not got its prompt yet, named by the chat's id:
// what a run killed during its connect leaves there is removed at the next start.
std::filesystem::path starting_runs_dir() { return automations_dir() / "runs-starting"; }

struct OwnRuns {
  std::mutex mu;
  std::set<std::string> ids;
};

OwnRuns& own_runs() {
  static auto* runs = new OwnRuns();  // never freed: runs may still end while the process exits
  return *runs;
}

void mark_run_starting(const std::string& id) {
  {
    std::lock_guard lock(own_runs().mu);
    own_runs().ids.insert(id);
  }
  std::error_code ec;
  std::filesystem::create_directories(starting_runs_dir(), ec);
  (void)write_whole_file(starting_runs_dir() / id, "");
}

void mark_run_started(const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(starting_runs_dir() / id, ec);
  std::lock_guard lock(own_runs().mu);
  own_runs().ids.erase(id);
}

// The run failed: its chat goes, since nothing was sent in it.
void drop_run_session(const std::string& id) {
  (void)delete_session_and_files(id);
  mark_run_started(id);
}

}  // namespace

Result<std::string> run_automation_prompt(const AutomationRunRequest& request, const AppHandle& app,
                                          SessionManager& manager) {
  std::optional<std::string> working_folder;
  if (request.project_id) {
    for (const auto& project : load_projects()) {
      if (project.id != *request.project_id) continue;
      if (!project.trusted) return fail(fmt::format("project not trusted: {}", project.name));
      if (!project.pathOk) return fail(fmt::format("project path missing: {}", project.name));
      working_folder = project.path;
      break;
    }
  }
  const std::string title = trim_unicode(request.title).empty() ? std::string("Scheduled") : request.title;
  auto meta = create_session_record(request.project_id, title, true);
  if (!meta) return fail(fmt::format("create session: {}", meta.error()));
  const std::string id = meta->id;
  if (request.model_id || request.effort) {
    SessionMeta changed = *meta;
    if (request.model_id) changed.modelId = request.model_id;
    if (request.effort) changed.effort = request.effort;
    (void)upsert_session_meta(changed);
  }
  mark_run_starting(id);
  auto snapshot = manager.connect(app, working_folder, id, std::nullopt);
  if (!snapshot) {
    drop_run_session(id);
    return fail(fmt::format("connect failed: {}", snapshot.error()));
  }
  if (snapshot->state != SessionState::Ready) {
    std::string detail = snapshot->last_error
                             ? fmt::format("{}: {}", session_error_code_name(snapshot->last_error->code),
                                           snapshot->last_error->message)
                             : fmt::format("state={}", session_state_name(snapshot->state));
    drop_run_session(id);
    return fail(fmt::format("connect not ready: {}", detail));
  }
  auto sent = manager.send(app, SendRequest{id, request.prompt, std::nullopt, std::nullopt});
  if (!sent) {
    // An empty chat left behind at every failed tick would pile up; nothing was sent in it.
    drop_run_session(id);
    return fail(fmt::format("send failed: {}", sent.error()));
  }
  mark_run_started(id);
  return id;
}

void remove_unstarted_scheduled_sessions() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(starting_runs_dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string id = it->path().filename().string();
    {
      std::lock_guard lock(own_runs().mu);
      if (own_runs().ids.count(id)) continue;
    }
    // A chat whose prompt was journaled has started: it stays.
    if (is_uuid_text(id) && load_messages(id).empty()) (void)delete_session_and_files(id);
    std::error_code gone;
    std::filesystem::remove(it->path(), gone);
  }
}

}  // namespace morvet
