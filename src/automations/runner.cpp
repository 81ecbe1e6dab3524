// The automation runner: project checks, the scheduled session record (marked until its prompt is sent,
// so that one a killed run left empty is removed, and its slot given back, at the next start), connect and send.
#include "automations/runner.hpp"

#include "core/descendants.hpp"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

#include "automations/state_files.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

constexpr const char* kStartingRunsTarget = "automation_runner";

// A file per run whose prompt has not been sent yet: {"pid": the process running it, "sessionId": the
// chat once made, "claim": the slot the run took}. What a killed run leaves there is undone at the next
// start. (Files of older versions are empty and named by the chat's id.)
std::filesystem::path starting_runs_dir() { return automations_dir() / "runs-starting"; }

struct OwnRuns {
  std::mutex mu;
  std::set<std::string> ids;
};

OwnRuns& own_runs() {
  static auto* runs = new OwnRuns();  // never freed: runs may still end while the process exits
  return *runs;
}

void own_run(const std::string& run) {
  std::lock_guard lock(own_runs().mu);
  own_runs().ids.insert(run);
}

// What a starting run's file says, with the process that runs it.
struct StartingRun {
  std::optional<std::string> session_id;
  std::optional<SlotClaim> claim;
  pid_t pid = 0;
  // The process by its start time in a boot, so that a pid another process took since is told apart.
  std::optional<unsigned long long> start_time;
  std::string boot;
};

Json starting_run_json(const StartingRun& r) {
  Json j = Json::object();
  j["pid"] = static_cast<int64_t>(::getpid());
  if (auto self = process_facts(::getpid())) j["startTime"] = self->start_time;
  j["bootId"] = this_boot_id();
  j["sessionId"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
  j["claim"] = r.claim ? Json{{"before", Json(r.claim->before)}, {"claimed", Json(r.claim->claimed)}} : Json(nullptr);
  return j;
}

StartingRun read_starting_run(const std::filesystem::path& file) {
  StartingRun r;
  auto text = read_whole_file(file, kSettingsFileCap);
  if (!text) return r;
  if (trim_unicode(*text).empty()) {
    if (is_uuid_text(file.filename().string())) r.session_id = file.filename().string();
    return r;
  }
  auto j = parse_json_strict(*text);
  if (!j || !j->is_object()) return r;
  try {
    if (const auto s = j->find("sessionId"); s != j->end() && s->is_string()) r.session_id = s->get<std::string>();
    if (const auto p = j->find("pid"); p != j->end() && p->is_number_integer()) r.pid = p->get<pid_t>();
    if (const auto t = j->find("startTime"); t != j->end() && t->is_number_unsigned())
      r.start_time = t->get<unsigned long long>();
    if (const auto b = j->find("bootId"); b != j->end() && b->is_string()) r.boot = b->get<std::string>();
    if (const auto c = j->find("claim"); c != j->end() && c->is_object())
      r.claim = SlotClaim{c->at("before").get<Automation>(), c->at("claimed").get<Automation>()};
  } catch (const std::exception& e) {
    log::warn(kStartingRunsTarget, "unreadable starting-run record {}: {}", file.string(), e.what());
  }
  return r;
}

// The run's chat exists: a kill from here on leaves it to be removed, with the claim, at the next start.
void mark_run_starting(const std::string& run, const std::string& session_id) {
  own_run(run);
  const auto file = starting_runs_dir() / run;
  StartingRun r = read_starting_run(file);
  r.session_id = session_id;
  (void)write_json_atomic(file, starting_run_json(r));
}

void mark_run_started(const std::string& run) {
  std::error_code ec;
  std::filesystem::remove(starting_runs_dir() / run, ec);
  std::lock_guard lock(own_runs().mu);
  own_runs().ids.erase(run);
}

// The run failed: its chat goes, since nothing was sent in it. The record of a claimed slot stays until
// the scheduler has given the claim back.
void drop_run_session(const AutomationRunRequest& request, const AppHandle& app, SessionManager& manager,
                      const std::string& id) {
  (void)manager.delete_session(app, id);
  if (!request.starting_run) mark_run_started(id);
}

}  // namespace

Result<std::string> note_claimed_run(const SlotClaim& claim) {
  const std::string run = make_uuid_v4();
  own_run(run);
  StartingRun record;
  record.claim = claim;
  if (auto st = write_json_atomic(starting_runs_dir() / run, starting_run_json(record)); !st) {
    mark_run_started(run);
    return fail(fmt::format("record the starting run: {}", st.error()));
  }
  return run;
}

void forget_claimed_run(const std::string& run) { mark_run_started(run); }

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
  const std::string run = request.starting_run.value_or(id);
  mark_run_starting(run, id);
  auto snapshot = manager.connect(app, working_folder, id, std::nullopt);
  if (!snapshot) {
    drop_run_session(request, app, manager, id);
    return fail(fmt::format("connect failed: {}", snapshot.error()));
  }
  if (snapshot->state != SessionState::Ready) {
    std::string detail = snapshot->last_error
                             ? fmt::format("{}: {}", session_error_code_name(snapshot->last_error->code),
                                           snapshot->last_error->message)
                             : fmt::format("state={}", session_state_name(snapshot->state));
    drop_run_session(request, app, manager, id);
    return fail(fmt::format("connect not ready: {}", detail));
  }
  auto sent = manager.send(app, SendRequest{id, request.prompt, std::nullopt, std::nullopt});
  if (!sent) {
    // An empty chat left behind at every failed tick would pile up; nothing was sent in it.
    drop_run_session(request, app, manager, id);
    return fail(fmt::format("send failed: {}", sent.error()));
  }
  mark_run_started(run);
  return id;
}

void remove_unstarted_scheduled_sessions(const AppHandle& app, SessionManager& manager) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(starting_runs_dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string run = it->path().filename().string();
    {
      std::lock_guard lock(own_runs().mu);
      if (own_runs().ids.count(run)) continue;
    }
    const StartingRun r = read_starting_run(it->path());
    // Another process still running (a second instance) may yet send this run's prompt: the one that
    // wrote the record, by its start time in this boot, not whatever holds its number now.
    if (r.pid > 0 && r.pid != ::getpid()) {
      const bool running = r.start_time ? same_living_process(r.pid, *r.start_time, r.boot) : ::kill(r.pid, 0) == 0;
      if (running) {
        log::info(kStartingRunsTarget, "scheduled run {} is still starting in process {}; left to it", run, r.pid);
        continue;
      }
    }
    // A chat whose prompt was journaled has started: it stays, and its slot stays taken.
    const bool started = r.session_id && is_uuid_text(*r.session_id) && !load_messages(*r.session_id).empty();
    if (!started) {
      if (r.session_id && is_uuid_text(*r.session_id)) (void)manager.delete_session(app, *r.session_id);
      // Given back only while the record is as the claim left it, so the occurrence runs once.
      if (r.claim) {
        const auto released = release_automation_slot(*r.claim);
        const std::string slot =
            r.claim->before.nextRunAt ? format_rfc3339_utc_offset(*r.claim->before.nextRunAt) : std::string("none");
        if (released && *released)
          log::warn(kStartingRunsTarget,
                    "scheduled run of automation {} ended before its prompt was sent; slot {} is due again",
                    r.claim->before.id, slot);
        else
          log::warn(kStartingRunsTarget,
                    "scheduled run of automation {} ended before its prompt was sent; slot {} stays taken ({})",
                    r.claim->before.id, slot, released ? "the automation was changed since" : released.error());
      }
    }
    std::error_code gone;
    std::filesystem::remove(it->path(), gone);
  }
}

}  // namespace morvet
