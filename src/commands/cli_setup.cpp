// Command bodies of the agent CLI probe and sidecar repair, external links and the file pickers.
#include "commands/cli_setup.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent_env/cli_probe.hpp"
#include "agent_env/open_links.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Locates the agent CLI, repairs the link that stands beside it, and lets the user choose files
// through the platform's dialogs. The repair picks a CLI path, makes sure the folder exists, works
// out what the link should point at and only then replaces the link. Its command body settles the
// input first and probes the CLI again afterwards, so one answer carries both the link and the
// versions. The pickers answer null when nothing was chosen.
constexpr const char* kProfileDialogTitle = "Select agent profile / 选择 Agent profile 文件";
constexpr const char* kCliDialogTitle = "Select Morvet binary / 选择 Morvet 可执行文件";

// The single chosen file, or nothing when the dialog is cancelled or there is no shell.
std::optional<std::string> pick_one(AppContext& app, const char* title,
                                    const std::vector<platform::DialogFilter>& filters = {}) {
  if (!app.shell) return std::nullopt;
  return app.shell->pick_file(title, filters);
}

std::vector<platform::DialogFilter> profile_dialog_filters() {
  // The second filter admits any file, so a picked profile need not have one of the listed
  // extensions.
  return {{"Agent profile", {"md", "markdown", "json", "toml"}}, {"All files", {"*"}}};
}

using args::opt_str;

// Follows links, so a link whose target is gone counts as missing. The error_code form keeps a
// failed lookup from throwing; it counts as missing too.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<std::string> repair_agent_sidecar(const std::optional<std::string>& input) {
  const fs::path bin = user_home_dir() / ".morvet" / "bin";
  const fs::path link = bin / "agent";
  fs::path cli = bin / "morvet";
  if (input) {
    fs::path given(std::string(trim_unicode(*input)));
    // A given path is used only if it exists; otherwise the default stays in force without an
    // error. A path to a deleted file thus ends up at ~/.morvet/bin/morvet, and the call fails
    // only if that is missing as well.
    if (!given.empty() && exists_following(given)) cli = given;
  }
  if (!exists_following(cli)) {
    return fail("morvet-v1 binary not found — install morvet-v1 first (then imorvet / morvet) or set path in Settings");
  }
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated repairs pass this step.
  fs::create_directories(bin, ec);
  if (ec) return fail(ec.message());

  fs::path target = cli;
  if (fs::is_symlink(cli, ec)) {
    std::error_code rec;
    // Reads one step of the link and keeps its text as stored. If bin/morvet points to "morvet-a",
    // target becomes "morvet-a", which the new link in the same folder resolves to bin/morvet-a.
    // If the read fails, target stays the CLI path itself.
    fs::path stored = fs::read_symlink(cli, rec);
    if (!rec) target = stored;
  } else {
    std::error_code cec;
    fs::path canon = fs::canonical(cli, cec);
    if (!cec) target = canon;
  }
  // Removing the link first would delete the CLI itself when it is the link's own path, leaving a
  // link that points at nothing but itself.
  const fs::path resolved = (target.is_absolute() ? target : bin / target).lexically_normal();
  std::error_code lec;
  const fs::path link_canon = fs::weakly_canonical(link, lec);
  if (path_components_eq(resolved, link.lexically_normal()) || (!lec && path_components_eq(resolved, link_canon))) {
    return fail(fmt::format("refusing to link {} to itself", path_text(link)));
  }

  // Only a file or a link is taken away: a folder in its place, even an empty one, makes the link fail.
  (void)::unlink(link.c_str());
  // The unlink result is ignored because there may be no link yet; anything still in the way shows
  // up as an error here.
  fs::create_symlink(target, link, ec);
  if (ec) return fail(fmt::format("symlink agent → {}: {}", path_text(target), ec.message()));
  return path_text(link);
}

void bind_cli_setup_commands(CommandBodies& b) {
  b.bind("probe_cli", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return Json(resolve_agent_cli(opt_str(args, "manualPath")));
  });
  b.bind("cli_repair_agent_sidecar", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<std::string> input;
    if (auto it = args.find("zivoPath"); it != args.end() && !it->is_null()) {
      input = it->get<std::string>();
    } else {
      input = load_settings().manualCliPath;
    }
    // A blank text becomes no input, so "  " leads the repair to its default path. This comes
    // after the choice above, so a blank argument does not bring the stored setting back.
    if (input && trim_unicode(*input).empty()) input.reset();
    auto agent_path = repair_agent_sidecar(input);
    if (!agent_path) return fail(agent_path.error());
    // Must follow the repair, so that the probe runs with the new link in place; it gets the same
    // input as the repair did.
    const auto probe = resolve_agent_cli(input);
    Json out = Json::object();
    out["ok"] = true;
    out["agentPath"] = *agent_path;
    out["agentBinarySkew"] = probe.agentBinarySkew;
    // Unknown versions are written as null, so the object has the same five keys in each
    // successful answer.
    out["agentVersion"] = probe.agentVersion ? Json(*probe.agentVersion) : Json(nullptr);
    out["zivoVersion"] = probe.version ? Json(*probe.version) : Json(nullptr);
    return out;
  });

  b.bind("open_external_url", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string url = args.at("url").get<std::string>();
    if (auto s = check_open_url(trim_unicode(url)); !s) return fail(s.error());
    return Json(nullptr);
  });
  b.bind("pick_agent_profile", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto path = pick_one(app, kProfileDialogTitle, profile_dialog_filters());
    if (!path) return Json(nullptr);
    // The user's choice is recorded before the path is answered, so the caller does not hold the
    // path before the lesson is made. A cancelled dialog returns earlier and records nothing.
    learn_scope_of(*path, ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}});
    return Json(*path);
  });
  b.bind("pick_cli_binary", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // No filters are passed, so the default empty list applies; unlike the profile picker, this
    // body records no scope for the chosen path.
    auto path = pick_one(app, kCliDialogTitle);
    if (!path) return Json(nullptr);
    return Json(*path);
  });
}

}  // namespace morvet
