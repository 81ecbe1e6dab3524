// Command bodies of the workflow and agent definition files: create from the template, list, catalogue.
#include "commands/agent_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>

#include "agent_config/agent_definitions.hpp"
#include "agent_config/agent_home_config.hpp"
#include "agent_config/named_files.hpp"
#include "agent_config/workflow_names.hpp"
#include "agent_setup/workflow_run.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

struct ScaffoldKind {
  const char* scope_error;    // "unknown … scope: {}"
  const char* outside_error;  // the target left its folder
  const char* exists_error;   // "… already exists: {} (pass force to overwrite)"
  const char* user_subdir;    // below the user-scope root
  const char* extension;
};

constexpr ScaffoldKind kWorkflowKind{"unknown workflow scope: {}", "path not allowed: outside workflows directory",
                                     "workflow already exists: {} (pass force to overwrite)", "workflows", ".rhai"};
constexpr ScaffoldKind kAgentKind{"unknown agent scope: {}", "path not allowed: outside agents directory",
                                  "agent already exists: {} (pass force to overwrite)", "agents", ".md"};

struct ScaffoldTarget {
  fs::path dir;
  fs::path file;
  std::string scope;
};

bool has_dotdot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// `user_root` is the folder that holds the user scope's subfolder.
Result<ScaffoldTarget> resolve_scaffold_file(const ScaffoldKind& kind, const std::string& name,
                                             const std::optional<std::string>& scope_arg,
                                             const std::optional<std::string>& project_arg, const fs::path& user_root) {
  const std::string scope = ascii_lower(trim_unicode(scope_arg.value_or("")));
  ScaffoldTarget t;
  if (scope.empty() || scope == "user") {
    t.dir = user_root / kind.user_subdir;
    t.scope = "user";
  } else if (scope == "project") {
    const std::string project(trim_unicode(project_arg.value_or("")));
    if (project.empty()) return fail("project path required for project scope");
    if (project.find('\0') != std::string::npos || has_dotdot(fs::path(project))) return fail("invalid project path");
    t.dir = fs::path(project) / ".zivo" / kind.user_subdir;
    t.scope = "project";
  } else {
    return fail(fmt::format(fmt::runtime(kind.scope_error), scope));
  }
  t.file = t.dir / (name + kind.extension);
  if (has_dotdot(t.file)) return fail("path not allowed: traversal");
  if (!t.file.has_parent_path() || !path_components_eq(t.file.parent_path(), t.dir)) return fail(kind.outside_error);
  return t;
}

// Steps shared by both scaffolds once the name is checked: existence, folder, render, write.
Result<Json> write_scaffold(const ScaffoldKind& kind, const std::string& name, const ScaffoldTarget& t, bool force,
                            const std::function<Result<std::string>()>& render,
                            std::string (*dir_error)(std::string_view), std::string (*file_error)(std::string_view)) {
  std::error_code ec;
  const fs::file_status st = fs::status(t.file, ec);
  bool existing = false;
  bool created = true;
  if (!ec && fs::exists(st)) {
    existing = fs::is_regular_file(st);
    created = !existing;
    if (existing && !force) return fail(fmt::format(fmt::runtime(kind.exists_error), path_text(t.file)));
  }
  fs::create_directories(t.dir, ec);
  if (ec) return fail(dir_error(ec.message()));
  auto text = render();
  if (!text) return fail(text.error());
  if (auto w = replace_file_keeping_mode(t.file, *text); !w) return fail(file_error(w.error()));
  return Json{{"name", name},
              {"path", path_text(t.file)},
              {"scope", t.scope},
              {"created", created},
              {"overwritten", existing && force}};
}

std::optional<std::string> trimmed_project(const Json& args) {
  auto p = args::opt_str(args, "projectPath");
  if (!p) return std::nullopt;
  std::string t(trim_unicode(*p));
  if (t.empty()) return std::nullopt;
  return t;
}

// (name, full path) of the agent definition files directly in `dir`, ordered by name ignoring ASCII case.
std::vector<std::pair<std::string, fs::path>> scan_agent_md_dir(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (auto& f : list_named_files(dir, agent_name_from_md_file)) out.emplace_back(std::move(f.name), std::move(f.path));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return ascii_lower(a.first) < ascii_lower(b.first); });
  return out;
}

}  // namespace

Result<Json> workflows_create(const Json& args) {
  auto name = sanitize_workflow_name(args.at("name").get<std::string>());
  if (!name) return fail(name.error());
  auto target = resolve_scaffold_file(kWorkflowKind, *name, args::opt_str(args, "scope"),
                                      args::opt_str(args, "projectPath"), user_home_dir() / ".zivo");
  if (!target) return fail(target.error());
  return write_scaffold(kWorkflowKind, *name, *target, args::opt_bool(args, "force").value_or(false),
                        [&] { return render_workflow_scaffold(*name); }, workflows_dir_error, workflow_file_error);
}

Result<Json> workflows_list(const Json& args) {
  const std::optional<std::string> project = trimmed_project(args);
  const fs::path user_dir = user_home_dir() / ".zivo" / "workflows";
  const fs::path agent_dir = agent_home_dir(load_settings().sessionDataMode) / "workflows";
  const bool agent_is_user = is_same_path(agent_dir, user_dir);
  Json list = Json::array();
  for (const auto& e : list_all_workflows(project.value_or(""), agent_dir)) list.push_back(Json(e));
  return Json{{"workflows", list},
              {"userDir", path_text(user_dir)},
              {"projectDir", project ? Json(path_text(fs::path(*project) / ".zivo" / "workflows")) : Json(nullptr)},
              {"agentHomeDir", agent_is_user ? Json(nullptr) : Json(path_text(agent_dir))},
              {"createWorkflowSkill",
               path_text(user_home_dir() / ".zivo" / "bundled" / "skills" / "create-workflow" / "SKILL.md")}};
}

Result<Json> agents_scaffold(const Json& args) {
  auto name = sanitize_agent_name(args.at("name").get<std::string>());
  if (!name) return fail(name.error());
  const std::optional<std::string> scope = args::opt_str(args, "scope");
  const std::string scope_word = ascii_lower(trim_unicode(scope.value_or("")));
  // The user scope of agents is the agent home of the data mode; only that scope reads the settings.
  const fs::path user_root =
      (scope_word.empty() || scope_word == "user") ? agent_home_dir(load_settings().sessionDataMode) : fs::path();
  auto target = resolve_scaffold_file(kAgentKind, *name, scope, args::opt_str(args, "projectPath"), user_root);
  if (!target) return fail(target.error());
  const std::optional<std::string> description = args::opt_str(args, "description");
  return write_scaffold(
      kAgentKind, *name, *target, args::opt_bool(args, "force").value_or(false),
      [&] {
        return render_agent_scaffold(*name, description ? std::optional<std::string_view>(*description) : std::nullopt);
      },
      agents_dir_error, agent_file_error);
}

Result<Json> agents_catalog(const Json& args) {
  const fs::path user_dir = user_home_dir() / ".zivo" / "agents";
  const fs::path bundled_dir = user_home_dir() / ".zivo" / "bundled" / "agents";
  const std::optional<std::string> project = trimmed_project(args);
  std::optional<fs::path> project_dir;
  if (project) project_dir = fs::path(*project) / ".zivo" / "agents";

  auto user = scan_agent_md_dir(user_dir);
  const fs::path agent_dir = agent_home_dir(load_settings().sessionDataMode) / "agents";
  if (!path_components_eq(agent_dir, user_dir)) {
    for (auto& pair : scan_agent_md_dir(agent_dir)) {
      const bool known = std::any_of(user.begin(), user.end(),
                                     [&](const auto& u) { return ascii_lower(u.first) == ascii_lower(pair.first); });
      if (!known) user.push_back(std::move(pair));
    }
  }
  struct Entry {
    std::string name;
    const char* source;
    std::optional<std::string> path;
  };
  std::map<std::string, Entry> by_key;
  for (const char* builtin : {"explore", "general-purpose", "plan"}) by_key[builtin] = {builtin, "builtin", std::nullopt};
  auto insert_all = [&](const std::vector<std::pair<std::string, fs::path>>& list, const char* source) {
    for (const auto& [name, path] : list) by_key[ascii_lower(name)] = {name, source, path_text(path)};
  };
  insert_all(scan_agent_md_dir(bundled_dir), "bundled");
  insert_all(user, "user");
  if (project_dir) insert_all(scan_agent_md_dir(*project_dir), "project");

  std::vector<Entry> entries;
  for (auto& [key, e] : by_key) entries.push_back(std::move(e));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return ascii_lower(a.name) < ascii_lower(b.name); });
  Json agents = Json::array();
  for (const auto& e : entries) {
    Json j{{"name", e.name}, {"source", e.source}};
    if (e.path) j["path"] = *e.path;
    agents.push_back(std::move(j));
  }
  Json out{{"agents", agents}, {"userDir", path_text(user_dir)}};
  if (project_dir) out["projectDir"] = path_text(*project_dir);
  out["bundledDir"] = path_text(bundled_dir);
  return out;
}

void bind_agent_files_commands(CommandBodies& b) {
  auto plain = [](Result<Json> (*fn)(const Json&)) {
    return [fn](AppContext&, const Json& args, const Invocation&) -> Result<Json> { return fn(args); };
  };
  b.bind("workflows_create", plain(workflows_create));
  b.bind("workflows_list", plain(workflows_list));
  b.bind("agents_scaffold", plain(agents_scaffold));
  b.bind("agents_catalog", plain(agents_catalog));
  b.bind("workflows_run", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return Json(run_workflow_headless(app.events, args.at("name").get<std::string>(),
                                      args::opt_str(args, "projectPath"), args::opt_str(args, "mode"),
                                      args::opt_u64(args, "timeoutMs")));
  });
}

}  // namespace morvet
