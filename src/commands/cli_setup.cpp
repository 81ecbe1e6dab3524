// Command bodies of external links and the file pickers.
#include "commands/cli_setup.hpp"

#include "app_context.hpp"
#include "open_links.hpp"
#include "path_scope.hpp"
#include "platform/shell.hpp"
#include "text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kProfileDialogTitle = "Select agent profile / 选择 Agent profile 文件";
constexpr const char* kCliDialogTitle = "Select Morvet binary / 选择 Morvet 可执行文件";

// The single chosen file, or nothing when the dialog is cancelled or there is no shell.
std::optional<std::string> pick_one(AppContext& app, const char* title) {
  if (!app.shell) return std::nullopt;
  auto picked = app.shell->pick_files(title);
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

}  // namespace

void bind_cli_setup_commands(CommandBodies& b) {
  b.bind("open_external_url", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string url = args.at("url").get<std::string>();
    if (auto s = check_open_url(trim_unicode(url)); !s) return fail(s.error());
    return Json(nullptr);
  });
  b.bind("pick_agent_profile", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto path = pick_one(app, kProfileDialogTitle);
    if (!path) return Json(nullptr);
    allow_path_root(*path);
    return Json(*path);
  });
  b.bind("pick_cli_binary", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto path = pick_one(app, kCliDialogTitle);
    if (!path) return Json(nullptr);
    return Json(*path);
  });
}

}  // namespace morvet
