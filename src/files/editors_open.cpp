// Opening a file or folder in a chosen editor, terminal, git client or the system opener.
#include "files/editors_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/open_inside.hpp"
#include "core/scoped_fd.hpp"

#include "core/process.hpp"
#include "core/spawn_outliving.hpp"
#include "core/text_util.hpp"
#include "files/editors_catalog.hpp"
#include "files/editors_list.hpp"
#include "platform/editor_apps.hpp"
#include "platform/opener.hpp"
#include "stores/path_scope.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns a path and an editor id into one started program. The path is first checked and pinned to
// the place it really leads to, and only that place is handed on. The id's kind then picks the
// route: terminals and git clients get a folder, editors get the file itself, and the system ids
// go to the platform's opener. Commands come from the detected list and may carry a prefix meaning
// "open by application name", so each launch tests for it before treating the text as a program.
bool is_system_open_id(std::string_view lower) {
  return lower == "finder" || lower == "system" || lower == "default" || lower == "explorer";
}

// Success means only that the program was started; how it ends is not reported.
Status editors_start(const Command& cmd) {
  auto child = spawn_outliving(cmd);
  if (!child) return fail(child.error());
  return {};  // never waited for: the reaper collects it when it ends
}

Command editors_launch_command(const std::string& program, std::vector<std::string> args) {
  Command cmd(program, std::move(args));
  cmd.stdin_mode = Stdio::Inherit;
  cmd.stdout_mode = Stdio::Inherit;
  cmd.stderr_mode = Stdio::Inherit;
  ensure_child_home_env(cmd);
  return cmd;
}

Status open_in_app(const std::string& app, const std::string& path) {
  if (auto st = editors_start(platform::open_app_command(app, path)); !st) {
    return fail(fmt::format("open -a {}: {}", app, st.error()));
  }
  return {};
}

}  // namespace

// Ids not listed here, "terminal" and "pwsh" among them, open the standard Terminal application.
std::string terminal_app_name(std::string_view lower_id) {
  if (lower_id == "warp") return "Warp";
  if (lower_id == "iterm") return "iTerm";
  if (lower_id == "kitty") return "kitty";
  if (lower_id == "wezterm") return "WezTerm";
  if (lower_id == "alacritty") return "Alacritty";
  return "Terminal";
}

// A folder is returned as it is and a file gives its parent: "/w/a.txt" becomes "/w". An empty
// path becomes ".".
fs::path containing_dir(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  if (!p.has_relative_path()) return ".";
  return p.parent_path();
}

// Has three outcomes: a command, an empty optional that tells the caller to use the system opener,
// or a failure for an id that is not allowed.
Result<std::optional<std::string>> resolve_editor_command(std::string_view id, std::string_view settings_program) {
  const std::vector<DetectedEditor> detected = editors_for_launch();
  const std::string trimmed(trim_unicode(id));
  if (trimmed.empty()) return std::optional<std::string>{};
  const std::string lower = ascii_lower(trimmed);
  if (is_system_open_id(lower)) return std::optional<std::string>{};
  if (lower == "editor") {
    if (detected.empty()) {
      // The environment variable counts only when nothing was detected, and only if it is valid
      // UTF-8.
      if (const char* v = std::getenv("ZIVO_APP_EDITOR"); v != nullptr && is_valid_utf8(v)) {
        return std::optional<std::string>(std::string(v));
      }
      return std::optional<std::string>{};
    }
    // The preference is the outer loop, so cursor wins over code although code comes first in the
    // catalogue.
    for (const char* preferred : {"cursor", "code"}) {
      for (const auto& e : detected) {
        if (e.id == preferred) return std::optional<std::string>(e.command);
      }
    }
    return std::optional<std::string>(detected.front().command);
  }
  for (const auto& e : detected) {
    if (e.id == lower) return std::optional<std::string>(e.command);
  }
  // Not detected: a catalogue id is started by its own name; any other text only when the settings
  // name it, so that no caller's text becomes a program.
  if (find_editor_entry(lower) == nullptr && trimmed != trim_unicode(settings_program)) {
    return fail(fmt::format("editor not allowed: {}", trimmed));
  }
  // A catalogue id is returned lowered, so an undetected "Zed" starts "zed"; a program named by
  // the settings keeps its case, since it may be a path.
  return std::optional<std::string>(find_editor_entry(lower) ? lower : trimmed);
}

Status open_in_editor(const std::string& path, std::optional<uint32_t> line, const std::optional<std::string>& editor) {
  const AppSettings settings = load_settings();
  // A missing or blank editor falls back to the default from the settings.
  const std::string id = editor && !trim_unicode(*editor).empty() ? *editor : settings.defaultOpenTarget;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // An error and a missing file are answered alike. The status follows symbolic links, so a
  // dangling link counts as not found.
  if (ec || !fs::exists(st)) return fail(fmt::format("path not found: {}", path));
  auto scoped = resolve_scoped_path(path);
  if (!scoped) return fail(scoped.error());
  // Opened and judged by what was opened: the place the kernel gives must still be in scope and no
  // private file, whatever the name leads to since the check; that place is what the editor gets.
  ScopedFd opened(::open(scoped->c_str(), O_PATH | O_CLOEXEC));
  struct stat opened_st {};
  if (opened.fd < 0 || ::fstat(opened.fd, &opened_st) != 0) return fail(fmt::format("path not found: {}", path));
  const fs::path place = fd_path(opened.fd);
  if (place.empty() || !path_in_scope(place) ||
      (S_ISREG(opened_st.st_mode) && current_private_files().holds(opened.fd, opened_st)))
    return fail(kPathNotAllowed);
  // From here on only `target` is used, never `path`, so what is launched is what was checked
  // above.
  const std::string target = path_text(place);
  const std::string lower = ascii_lower(trim_unicode(id));
  const EditorKind kind = editor_kind_for_id(lower);

  if (!lower.empty() && !is_system_open_id(lower) && kind == EditorKind::Terminal) {
    // Terminals skip the command lookup and are opened by application name in the target's folder.
    return open_in_app(terminal_app_name(lower), path_text(containing_dir(target)));
  }
  if (!lower.empty() && !is_system_open_id(lower) && kind == EditorKind::GitClient) {
    const std::string folder = path_text(containing_dir(target));
    auto cmd = resolve_editor_command(lower, settings.defaultOpenTarget);
    // A detected client gives its stored command and an undetected one its own id.
    if (!cmd) return fail(cmd.error());
    const std::string command = cmd->value_or(lower);
    // With the prefix cut off, "__mac_open__:Fork" opens the application "Fork".
    if (command.starts_with(kMacOpenPrefix)) return open_in_app(command.substr(kMacOpenPrefix.size()), folder);
    if (auto st = editors_start(editors_launch_command(command, {folder})); !st) {
      return fail(fmt::format("failed to open {}: {}", lower, st.error()));
    }
    return {};
  }
  auto cmd = resolve_editor_command(id, settings.defaultOpenTarget);
  if (!cmd) return fail(cmd.error());
  // An empty optional is not an error; it selects the system opener.
  if (!*cmd) return editors_start(platform::opener_command(target));
  const std::string& command = **cmd;
  if (command.starts_with(kMacOpenPrefix)) return open_in_app(command.substr(kMacOpenPrefix.size()), target);
  std::vector<std::string> args;
  // Only editors of this kind get the line, joined to the path as in "-g /w/a.cpp:12"; for other
  // kinds it is dropped.
  if (kind == EditorKind::GotoEditor && line) {
    args = {"-g", fmt::format("{}:{}", target, *line)};
  } else {
    args = {target};
  }
  if (auto st = editors_start(editors_launch_command(command, std::move(args))); !st) {
    return fail(fmt::format("failed to open editor `{}`: {}", command, st.error()));
  }
  return {};
}

}  // namespace morvet
