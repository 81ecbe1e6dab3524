// Command bodies of projects and their agent policies, the folder dialog and the reveal.
#include "commands/projects.hpp"

#include <system_error>

#include "agent_config/permission_policy.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "git/worktrees.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/spawn_options.hpp"
#include "stores/projects.hpp"
#include "stores/session_search.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

using args::opt_any;
using args::opt_str;
using args::opt_u64;

// The reply form: compact, the eight fixed keys first, the optional six only when set.
Json project_reply(const Project& p) { return Json(p); }

// Finds the project by id under the store lock, changes it and answers the changed copy.
Result<Json> update_project(const std::string& id, const std::function<Status(Project&)>& change) {
  std::optional<Project> copy;
  auto written = update_projects([&](std::vector<Project>& list) -> Result<bool> {
    for (auto& p : list) {
      if (p.id != id) continue;
      if (auto s = change(p); !s) return fail(s.error());
      copy = p;
      return true;
    }
    return fail("project not found");
  });
  if (!written) return fail(written.error());
  return project_reply(*copy);
}

bool is_clear_word(std::string_view trimmed, std::initializer_list<const char*> words) {
  if (trimmed.empty()) return true;
  const std::string lower = ascii_lower(trimmed);
  for (const char* w : words) {
    if (lower == w) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> normalize_project_color(const std::optional<std::string>& color) {
  if (!color) return std::optional<std::string>{};
  const std::string trimmed(trim_unicode(*color));
  if (is_clear_word(trimmed, {"none", "clear", "default", "inherit"})) return std::optional<std::string>{};
  const std::string lower = ascii_lower(trimmed);
  for (const char* w : {"blue", "green", "orange", "purple", "pink", "gray"}) {
    if (lower == w) return std::optional<std::string>(lower);
  }
  if (lower.size() == 4 || lower.size() == 7) {
    bool hex = lower[0] == '#';
    for (size_t i = 1; hex && i < lower.size(); ++i) hex = std::isxdigit(static_cast<unsigned char>(lower[i])) != 0;
    if (hex) return std::optional<std::string>(lower);
  }
  return fail("invalid project color (use blue|green|orange|purple|pink|gray or #hex): " + trimmed);
}

namespace {

void bind_project_record_commands(CommandBodies& b) {
  b.bind("project_add", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto p = upsert_project_by_path(args.at("path").get<std::string>(), args.at("trust").get<bool>());
    if (!p) return fail(p.error());
    return project_reply(*p);
  });
  b.bind("projects_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& p : load_projects()) out.push_back(project_reply(p));
    return out;
  });
  b.bind("general_workspace_path", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto dir = ensure_general_workspace();
    if (!dir) return fail(dir.error());
    return Json(path_text(*dir));
  });
  b.bind("project_trust", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return update_project(args.at("id").get<std::string>(), [](Project& p) -> Status {
      p.trusted = true;
      p.lastOpenedAt = utc_now();
      return {};
    });
  });
  b.bind("project_relocate", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    const std::string path = args.at("path").get<std::string>();
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return fail("path is not a directory");
    std::optional<Project> copy;
    auto written = update_projects([&](std::vector<Project>& list) -> Result<bool> {
      for (const auto& other : list) {
        if (other.id != id && other.path == path) return fail("another project already uses this path");
      }
      for (auto& p : list) {
        if (p.id != id) continue;
        p.path = path;
        p.pathOk = true;
        p.lastOpenedAt = utc_now();
        copy = p;
        return true;
      }
      return fail("project not found");
    });
    if (!written) return fail(written.error());
    return project_reply(*copy);
  });
  b.bind("project_remove", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    if (id == "system:general") return Json(nullptr);
    auto written = update_projects([&](std::vector<Project>& list) -> Result<bool> {
      std::erase_if(list, [&](const Project& p) { return p.id == id; });
      return true;
    });
    if (!written) return fail(written.error());
    return Json(nullptr);
  });
  b.bind("project_rename", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string name(trim_unicode(args.at("name").get<std::string>()));
    if (name.empty()) return fail("name empty");
    return update_project(args.at("id").get<std::string>(), [&](Project& p) -> Status {
      p.name = name;
      return {};
    });
  });
  b.bind("project_set_color", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto color = normalize_project_color(opt_str(args, "color"));
    if (!color) return fail(color.error());
    return update_project(args.at("id").get<std::string>(), [&](Project& p) -> Status {
      p.color = *color;
      return {};
    });
  });
  b.bind("project_set_pinned", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const bool pinned = args.at("pinned").get<bool>();
    return update_project(args.at("id").get<std::string>(), [&](Project& p) -> Status {
      p.pinned = pinned;
      return {};
    });
  });
  b.bind("project_archive_sessions", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    uint64_t count = 0;
    auto written = update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
      for (auto& meta : list) {
        if (meta.projectId && *meta.projectId == id && !meta.archived) {
          meta.archived = true;
          meta.updatedAt = utc_now();
          ++count;
        }
      }
      return true;
    });
    if (!written) return fail(written.error());
    return Json(count);
  });
}

// The project's sandbox profile and permission tier also reach the live session of that project.
void bind_project_policy_commands(CommandBodies& b) {
  b.bind("project_set_sandbox_profile", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    const auto profile = opt_str(args, "profile");
    auto reply = update_project(id, [&](Project& p) -> Status {
      if (!p.trusted) return fail("trust this project before setting a sandbox profile");
      if (!profile) {
        p.sandboxProfile.reset();
        return {};
      }
      const std::string trimmed(trim_unicode(*profile));
      if (is_clear_word(trimmed, {"default", "inherit", "app_default"})) {
        p.sandboxProfile.reset();
        return {};
      }
      auto parsed = parse_sandbox_profile(trimmed);
      if (!parsed) return fail("unknown sandbox profile: " + trimmed);
      p.sandboxProfile = *parsed;
      return {};
    });
    if (!reply) return reply;
    if (app.sessions) {
      auto live = app.sessions->live_session_ids();
      if (live.project_id && *live.project_id == id)
        app.sessions->soft_respawn_live_sessions(app.events, "project_sandbox");
    }
    return reply;
  });
  b.bind("project_set_permission_policy", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    const auto policy = opt_str(args, "policy");
    auto reply = update_project(id, [&](Project& p) -> Status {
      if (!p.trusted) return fail("trust this project before setting a permission tier");
      const std::string trimmed = policy ? std::string(trim_unicode(*policy)) : std::string();
      if (!policy || is_clear_word(trimmed, {"default", "inherit", "app_default"})) {
        p.permissionPolicy.reset();
      } else {
        p.permissionPolicy = std::string(permission_policy_name(parse_permission_policy(trimmed)));
      }
      return {};
    });
    if (!reply) return reply;
    if (app.sessions) {
      auto live = app.sessions->live_session_ids();
      if (live.project_id && *live.project_id == id) {
        auto prefs = resolve_composer_prefs(live.project_id, live.session_id);
        app.sessions->apply_permission_policy(app.events, prefs.permissionPolicy);
      }
    }
    return reply;
  });
}

void bind_project_shell_commands(CommandBodies& b) {
  b.bind("project_add_dialog", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    if (!app.shell) return fail("folder dialog not available");
    auto folder = app.shell->pick_folder("添加项目 / Add project");
    if (!folder) return Json(nullptr);
    auto p = upsert_project_by_path(*folder, args.at("trust").get<bool>());
    if (!p) return fail(p.error());
    return Json(*p);
  });
  b.bind("project_reveal", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    for (const auto& p : load_projects()) {
      if (p.id != id) continue;
      if (auto s = reveal_in_finder(p.path); !s) return fail(s.error());
      return Json(nullptr);
    }
    return fail("project not found");
  });
}

}  // namespace

void bind_project_commands(CommandBodies& b) {
  bind_project_record_commands(b);
  bind_project_policy_commands(b);
  bind_project_shell_commands(b);
}

}  // namespace morvet
