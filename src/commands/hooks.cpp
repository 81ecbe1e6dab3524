// Commands of the hook panel: the hook folders, their listing, reveal and a trial run.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "extensions/hooks_folders.hpp"
#include "extensions/rule_files.hpp"
#include "files/local_path.hpp"
#include "git/worktrees.hpp"
#include "permissions/hook_scripts.hpp"

namespace morvet {

namespace {

// A projectPath trimmed on arrival; blank counts as missing.
std::optional<std::string> hooks_project_arg(const Json& a) {
  auto p = args::opt_str(a, "projectPath");
  if (!p) return std::nullopt;
  std::string t(trim_unicode(*p));
  if (t.empty()) return std::nullopt;
  return t;
}

// Reply shared by hooks_ensure_dir and hooks_open_dir. The scope is echoed as the caller sent it,
// and a missing one is reported as "user".
Json hooks_folder_result(const std::filesystem::path& dir, const std::optional<std::string>& scope) {
  Json j = Json::object();
  j["path"] = path_text(dir);
  j["scope"] = scope.value_or("user");
  return j;
}

}  // namespace

// Registers the hook panel's handlers. Those that take a project read it through
// hooks_project_arg, so a blank project and a missing one lead to the same folders and roots.
void bind_hooks_commands(CommandBodies& b) {
  b.bind("hooks_list", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return Json(list_hooks(hooks_project_arg(a)));
  });
  b.bind("hooks_ensure_dir", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // Kept optional up to the reply: a missing scope and "" both look the folder up with "", but
    // the first is answered as "user" and the second as "".
    const auto scope = args::opt_str(a, "scope");
    auto dir = ensure_hooks_folder(scope.value_or(""), hooks_project_arg(a));
    if (!dir) return fail(dir.error());
    return hooks_folder_result(*dir, scope);
  });
  b.bind("hooks_open_dir", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    const auto scope = args::opt_str(a, "scope");
    const auto project = hooks_project_arg(a);
    // Only an explicit true takes the ensuring path; false or a missing "create" looks for an
    // existing folder. Either way a failed lookup ends the command before anything is opened.
    auto dir = args::opt_bool(a, "create").value_or(false) ? ensure_hooks_folder(scope.value_or(""), project)
                                                           : existing_hooks_folder(scope.value_or(""), project);
    if (!dir) return fail(dir.error());
    if (auto st = open_path(path_text(*dir)); !st) return fail(st.error());
    return hooks_folder_result(*dir, scope);
  });
  b.bind("hooks_reveal", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // get_ref borrows the string from the arguments without a copy and throws if "path" is not a
    // string.
    if (auto st = reveal_path(a.at("path").get_ref<const std::string&>()); !st) return fail(st.error());
    return Json(nullptr);
  });
  b.bind("hooks_try_run", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    const auto project = hooks_project_arg(a);
    // The outcome of the run is converted as it stands, with no error branch, so the caller has to
    // read a script's failure from the value itself. The roots come from the same trimmed project.
    return Json(run_hook_script(a.at("path").get_ref<const std::string&>(), hook_roots_for(project),
                                args::opt_str(a, "stdinJson"), args::opt_u64(a, "timeoutSecs")));
  });
}

}  // namespace morvet
