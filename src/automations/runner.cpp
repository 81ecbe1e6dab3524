// The automation runner: project checks, the scheduled session record, connect and send.
#include "automations/runner.hpp"

#include <system_error>

#include "core/text_util.hpp"
#include "session_manager/delete.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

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
  auto snapshot = manager.connect(app, working_folder, id, std::nullopt);
  if (!snapshot) {
    (void)delete_session_and_files(id);
    return fail(fmt::format("connect failed: {}", snapshot.error()));
  }
  if (snapshot->state != SessionState::Ready) {
    std::string detail = snapshot->last_error
                             ? fmt::format("{}: {}", session_error_code_name(snapshot->last_error->code),
                                           snapshot->last_error->message)
                             : fmt::format("state={}", session_state_name(snapshot->state));
    (void)delete_session_and_files(id);
    return fail(fmt::format("connect not ready: {}", detail));
  }
  auto sent = manager.send(app, SendRequest{id, request.prompt, std::nullopt, std::nullopt});
  if (!sent) {
    // An empty chat left behind at every failed tick would pile up; nothing was sent in it.
    (void)delete_session_and_files(id);
    return fail(fmt::format("send failed: {}", sent.error()));
  }
  return id;
}

}  // namespace morvet
