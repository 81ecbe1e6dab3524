// The in-app automation commands, the runner status, the export to an always-on file, the always-on
// daemon's commands and the schedules keep-alive agent.
#include <optional>
#include <string>

#include "automations/daemon_agent.hpp"
#include "automations/decisions.hpp"
#include "automations/export.hpp"
#include "automations/proposal_sync.hpp"
#include "automations/scheduler.hpp"
#include "automations/store.hpp"
#include "automations/tick.hpp"
#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "commands/record_fields.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "git/worktrees.hpp"
#include "settings/schedules_launch_agent.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

struct AutomationInput {
  std::string title;
  std::string prompt;
  std::optional<bool> enabled;
  std::optional<std::string> projectId, modelId, effort, frequency, time;
  std::optional<std::vector<uint8_t>> weekdays;
  std::optional<std::string> notify;
  std::optional<UtcTime> nextRunAt;
};

Result<AutomationInput> decode_input(std::string_view command, const Json& args) {
  const Json& record = args.at("input");
  if (!record.is_object()) return fail(invalid_args_text(command, "input", "expected struct AutomationInput"));
  RecordFieldReader r(command, "input", record);
  AutomationInput in;
  auto title = r.text("title");
  if (!title) return fail(title.error());
  auto prompt = r.text("prompt");
  if (!prompt) return fail(prompt.error());
  in.title = std::move(*title);
  in.prompt = std::move(*prompt);
  auto enabled = r.opt_bool("enabled");
  if (!enabled) return fail(enabled.error());
  in.enabled = *enabled;
  for (auto [name, slot] : {std::pair{"projectId", &in.projectId}, std::pair{"modelId", &in.modelId},
                            std::pair{"effort", &in.effort}, std::pair{"frequency", &in.frequency},
                            std::pair{"time", &in.time}, std::pair{"notify", &in.notify}}) {
    auto v = r.opt_text(name);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  auto days = r.opt_days("weekdays");
  if (!days) return fail(days.error());
  in.weekdays = std::move(*days);
  auto next = r.opt_time("nextRunAt");
  if (!next) return fail(next.error());
  in.nextRunAt = *next;
  return in;
}

// The trimmed title and prompt, or "title empty" / "prompt empty" (the title first).
Status check_texts(AutomationInput& in) {
  in.title = std::string(trim_unicode(in.title));
  if (in.title.empty()) return fail("title empty");
  in.prompt = std::string(trim_unicode(in.prompt));
  if (in.prompt.empty()) return fail("prompt empty");
  return {};
}

Result<Json> automation_create(const Json& args) {
  auto in = decode_input("automation_create", args);
  if (!in) return fail(in.error());
  if (auto st = check_texts(*in); !st) return fail(st.error());
  const UtcTime now = utc_now();
  Automation a;
  a.id = make_uuid_v4();
  a.title = in->title;
  a.prompt = in->prompt;
  a.enabled = in->enabled.value_or(true);
  a.projectId = in->projectId;
  a.modelId = in->modelId;
  a.effort = in->effort;
  a.frequency = trimmed(in->frequency.value_or("daily"));
  a.time = trimmed(in->time.value_or("09:00"));
  a.weekdays = in->weekdays.value_or(std::vector<uint8_t>{});
  a.notify = trimmed(in->notify.value_or("all"));
  a.createdAt = now;
  a.updatedAt = now;
  a.nextRunAt = in->nextRunAt;
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    list.insert(list.begin(), a);
    return true;
  });
  if (!written) return fail(written.error());
  return Json(a);
}

Result<Json> automation_update(const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  auto in = decode_input("automation_update", args);
  if (!in) return fail(in.error());
  std::optional<Automation> changed;
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    auto it = std::find_if(list.begin(), list.end(), [&](const Automation& a) { return a.id == id; });
    if (it == list.end()) return fail("automation not found");
    if (auto st = check_texts(*in); !st) return fail(st.error());
    Automation& a = *it;
    a.title = in->title;
    a.prompt = in->prompt;
    if (in->enabled) a.enabled = *in->enabled;
    a.projectId = in->projectId;
    a.modelId = in->modelId;
    a.effort = in->effort;
    if (in->frequency) a.frequency = trimmed(*in->frequency);
    if (in->time) a.time = trimmed(*in->time);
    if (in->notify) a.notify = trimmed(*in->notify);
    if (in->weekdays) a.weekdays = *in->weekdays;
    if (in->nextRunAt) a.nextRunAt = in->nextRunAt;
    a.updatedAt = utc_now();
    changed = a;
    return true;
  });
  if (!written) return fail(written.error());
  return Json(*changed);
}

Result<Json> automation_delete(const Json& args) {
  const std::string id = args.at("id").get<std::string>();
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    if (std::erase_if(list, [&](const Automation& a) { return a.id == id; }) == 0) return fail("automation not found");
    return true;
  });
  if (!written) return fail(written.error());
  return Json(nullptr);
}

Result<Json> automation_mark_run(const Json& args) {
  auto last = parse_rfc3339(args.at("lastRunAt").get<std::string>());
  if (!last) return fail(last.error());
  std::optional<UtcTime> next;
  auto it = args.find("nextRunAt");
  if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
    auto parsed = parse_rfc3339(it->get<std::string>());
    if (!parsed) return fail(parsed.error());
    next = *parsed;
  }
  auto changed = mark_automation_run(args.at("id").get<std::string>(), *last, next);
  if (!changed) return fail(changed.error());
  return Json(*changed);
}

Result<Json> always_on_export_legacy(const Json& args) {
  const Json& record = args.at("args");
  if (!record.is_object())
    return fail(invalid_args_text("always_on_export_legacy", "args", "expected struct AlwaysOnExportArgs"));
  RecordFieldReader r("always_on_export_legacy", "args", record);
  auto id = r.text("automationId");
  if (!id) return fail(id.error());
  auto path = r.text("projectPath");
  if (!path) return fail(path.error());
  auto profile = export_automation_to_profile(*id, *path);
  if (!profile) return fail(profile.error());
  return profile_to_json(*profile);
}

Result<Json> always_on_profiles(const Json& args) {
  const std::string path(trim_unicode(args.at("projectPath").get_ref<const std::string&>()));
  if (!is_directory_path(path)) return fail(fmt::format("project path is not a directory: {}", path));
  Json list = Json::array();
  for (const auto& p : list_project_profiles(path)) list.push_back(profile_to_json(p));
  return list;
}

Result<Json> always_on_decide(AppContext& app, const Json& args) {
  const Json& record = args.at("args");
  const auto bad = [](std::string_view why) { return fail(invalid_args_text("always_on_decide", "args", why)); };
  if (!record.is_object()) return bad("expected struct AlwaysOnDecideArgs");
  auto card_it = record.find("card");
  if (card_it == record.end()) return bad("missing field `card`");
  auto card = deserialize_proposed_action(*card_it);
  if (!card) return bad(card.error());
  auto decision_it = record.find("decision");
  if (decision_it == record.end()) return bad("missing field `decision`");
  if (!decision_it->is_string()) return bad("invalid type for `decision`: expected a string");
  auto decided = decide_always_on_card(*card, decision_it->get_ref<const std::string&>(),
                                       [&app](const AutomationRunRequest& request) -> Result<std::string> {
                                         if (!app.sessions) return fail("session manager not available");
                                         return run_automation_prompt(request, app.events, *app.sessions);
                                       });
  if (!decided) return fail(decided.error());
  return serialize_always_on_decide(*decided);
}

Result<Json> schedules_launch_agent_set_enabled(const Json& args) {
  const bool enabled = args.at("enabled").get<bool>();
  if (enabled) {
    if (auto installed = install_schedules_launch_agent(); !installed) return fail(installed.error());
  } else {
    (void)uninstall_schedules_launch_agent();
  }
  AppSettings settings = load_settings();
  settings.schedulesLaunchAgent = enabled;
  if (auto st = save_settings(settings); !st) return fail(st.error());
  return serialize_schedules_agent_status(build_schedules_agent_status(enabled));
}

Result<Json> schedules_launch_agent_reveal_helper() {
  const auto dir = schedules_helper_dir();
  if (!is_directory_path(dir)) {
    if (auto written = write_schedules_helpers(); !written) return fail(written.error());
  }
  if (auto st = reveal_path(path_text(dir)); !st) return fail(st.error());
  return Json(path_text(dir));
}

void bind_always_on_commands(CommandBodies& b) {
  b.bind("always_on_tick", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto count = collect_due_automations(utc_now());
    if (!count) return fail(count.error());
    return Json(*count);
  });
  b.bind("always_on_profiles", [](AppContext&, const Json& args, const Invocation&) { return always_on_profiles(args); });
  b.bind("always_on_install", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto status = install_launch_agent();
    if (!status) return fail(status.error());
    return serialize_always_on_status(*status);
  });
  b.bind("always_on_uninstall", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto status = uninstall_launch_agent();
    if (!status) return fail(status.error());
    return serialize_always_on_status(*status);
  });
  b.bind("always_on_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return serialize_always_on_status(build_always_on_status());
  });
  b.bind("always_on_sync", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto synced = run_always_on_sync();
    if (!synced) return fail(synced.error());
    return serialize_always_on_sync(*synced);
  });
  b.bind("always_on_decide", [](AppContext& app, const Json& args, const Invocation&) { return always_on_decide(app, args); });
}

void bind_schedules_agent_commands(CommandBodies& b) {
  b.bind("schedules_launch_agent_set_enabled",
         [](AppContext&, const Json& args, const Invocation&) { return schedules_launch_agent_set_enabled(args); });
  b.bind("schedules_launch_agent_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return serialize_schedules_agent_status(build_schedules_agent_status(load_settings().schedulesLaunchAgent));
  });
  b.bind("schedules_launch_agent_reveal_helper",
         [](AppContext&, const Json&, const Invocation&) { return schedules_launch_agent_reveal_helper(); });
}

}  // namespace

void bind_automation_commands(CommandBodies& b) {
  bind_always_on_commands(b);
  bind_schedules_agent_commands(b);
  b.bind("automations_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    Json list = Json::array();
    for (const auto& a : load_automations()) list.push_back(Json(a));
    return list;
  });
  b.bind("automation_create", [](AppContext&, const Json& args, const Invocation&) { return automation_create(args); });
  b.bind("automation_update", [](AppContext&, const Json& args, const Invocation&) { return automation_update(args); });
  b.bind("automation_delete", [](AppContext&, const Json& args, const Invocation&) { return automation_delete(args); });
  b.bind("automation_set_enabled", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto changed = set_automation_enabled(args.at("id").get<std::string>(), args.at("enabled").get<bool>());
    if (!changed) return fail(changed.error());
    return Json(*changed);
  });
  b.bind("automation_mark_run",
         [](AppContext&, const Json& args, const Invocation&) { return automation_mark_run(args); });
  b.bind("automation_runner_status",
         [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return automation_runner_status(); });
  b.bind("always_on_export_legacy",
         [](AppContext&, const Json& args, const Invocation&) { return always_on_export_legacy(args); });
}

}  // namespace morvet
