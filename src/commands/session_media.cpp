// Command bodies of a session's media: its media roots, relative media paths and the session window.
#include "commands/session_media.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <functional>
#include <set>
#include <system_error>

#include "cli_sessions/session_folders.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/projects.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/titles.hpp"
#include "stores/message_journal.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns a session id into the folders its media may come from, resolves relative paths against
// them, and opens a window per session. The roots come from the session index, the project list
// and the CLI session folders. A path is first matched by text and file type, then opened and
// registered for serving, and just the paths that pass both steps are answered. The window command
// uses the trimmed id for both the window label and the page address.
constexpr double kSessionWindowWidth = 1000;
constexpr double kSessionWindowHeight = 720;

using args::opt_str;

// Accepts ASCII letters, digits, '-' and '_' and refuses an empty id. An id that passes can go
// into the window label and the page's URL fragment without escaping.
bool valid_label_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A matched media file is registered for serving when what was opened lies under one of the session's
// two folders (a link on the way may stay inside) or in scope already: one that leads out, or a folder
// swapped since the match, registers nothing and is left out.
bool register_session_media(const fs::path& match, const SessionMediaRoots& roots) {
  // O_PATH gives a handle on the file without opening its contents for reading, and O_CLOEXEC
  // keeps it from programs started later. The scope check gets this descriptor, so it judges the
  // file actually opened, not just a path that may since lead elsewhere.
  ScopedFd fd(::open(match.c_str(), O_PATH | O_CLOEXEC));
  if (fd.fd < 0) return false;
  ScopeLesson lesson;
  if (roots.agentSessionDir) lesson.within.push_back(*roots.agentSessionDir);
  if (roots.projectPath) lesson.within.push_back(fs::path(*roots.projectPath));
  return learn_scope(fd.fd, match, lesson);
}

}  // namespace

// Either root may be unset, and an unknown id leaves both unset, so callers must test them before
// use.
SessionMediaRoots resolve_session_media_roots(std::string_view session_id) {
  SessionMediaRoots roots;
  std::optional<SessionMeta> meta;
  for (auto& m : load_sessions_index()) {
    if (m.id == session_id) {
      meta = std::move(m);
      break;
    }
  }
  if (!meta) return roots;
  if (meta->projectId) {
    for (const auto& p : load_projects()) {
      if (p.id == *meta->projectId) {
        roots.projectPath = p.path;
        break;
      }
    }
  }
  if (meta->agentSessionId) {
    // The project path is an input to the folder search, which is why the project is resolved
    // first. It may still be unset here, when the session has no project or its project is not in
    // the list.
    roots.agentSessionDir = find_cli_session_dir(*meta->agentSessionId, roots.projectPath, load_settings().sessionDataMode);
  }
  return roots;
}

// Works on the text first and touches the disk last. For example, " ./img//a.png" is trimmed,
// loses "./", drops the empty part and becomes root/img/a.png.
std::optional<fs::path> resolve_relative_media_path(const fs::path& root, std::string_view relative) {
  std::string_view rest = trim_unicode(relative);
  while (starts_with(rest, "./")) rest.remove_prefix(2);
  // Tested after the "./" prefixes are gone, so ".//x", which has become "/x", is refused as
  // absolute too.
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  fs::path clean;
  size_t pos = 0;
  // `pos` may equal the size after a trailing slash; `substr` then gives an empty part, which is
  // skipped, and the next step ends the loop.
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b" that would stay under the root. Whole parts are
    // compared, so a name such as "a..b" is allowed.
    if (part == "..") return std::nullopt;
    clean /= std::string(part);
  }
  if (clean.empty()) return std::nullopt;
  fs::path candidate = root / clean;
  std::error_code ec;
  // Follows symbolic links, so a match may still point outside the root; `register_session_media`
  // decides that. With the error code, a missing or unreachable path gives false instead of
  // throwing.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::string session_window_page(std::string_view trimmed_id) {
  return fmt::format("index.html#/session/{}", trimmed_id);
}

void bind_session_media_commands(CommandBodies& b) {
  b.bind("session_media_root", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto roots = resolve_session_media_roots(args.at("id").get<std::string>());
    if (!roots.agentSessionDir) return Json(nullptr);
    return Json(path_text(*roots.agentSessionDir));
  });
  b.bind("session_resolve_relative_media", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const auto id = args.at("id").get<std::string>();
    const auto relatives = args.at("relatives").get<std::vector<std::string>>();
    Json out = Json::array();
    auto roots = resolve_session_media_roots(id);
    if (!roots.agentSessionDir && !roots.projectPath) return out;
    std::set<std::string> emitted;
    for (const auto& rel : relatives) {
      std::optional<fs::path> match;
      // The agent's session folder takes precedence; the project folder is searched just when the
      // first has no such file.
      if (roots.agentSessionDir) match = resolve_relative_media_path(*roots.agentSessionDir, rel);
      if (!match && roots.projectPath) match = resolve_relative_media_path(fs::path(*roots.projectPath), rel);
      if (!match || !register_session_media(*match, roots)) continue;
      const std::string text = path_text(*match);
      // Different spellings such as "a.png" and "./a.png" resolve to one path, which is listed
      // once, at its first position.
      if (!emitted.insert(text).second) continue;
      Json el = Json::object();
      el["path"] = text;
      el["name"] = match->has_filename() ? path_text(match->filename()) : text;
      el["isDir"] = false;
      out.push_back(std::move(el));
    }
    return out;
  });
  b.bind("open_session_window", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string raw = args.at("sessionId").get<std::string>();
    const std::string id(trim_unicode(raw));
    // Checked after trimming, so surrounding white space is tolerated but a space inside the id is
    // refused.
    if (!valid_label_id(id)) return fail("invalid session id for window label");
    const std::string label = "session-" + id;
    std::string title = "Morvet";
    if (auto t = opt_str(args, "title")) {
      const std::string_view trimmed = trim_unicode(*t);
      if (!trimmed.empty()) title = fmt::format("Zivo · {}", trimmed);
    }
    if (!app.shell) return fail("open session window: no shell");
    // The label derives from the id, so asking again for the same session reuses its window
    // instead of creating a second one.
    if (app.shell->has_window(label)) {
      // Each step is tried even when an earlier one fails.
      (void)app.shell->set_window_title(label, title);
      (void)app.shell->show_window(label);
      (void)app.shell->unminimize_window(label);
      (void)app.shell->focus_window(label);
      return Json(nullptr);
    }
    platform::WindowConfig config;
    config.label = label;
    config.title = title;
    config.url = session_window_page(id);
    config.width = kSessionWindowWidth;
    config.height = kSessionWindowHeight;
    if (auto s = app.shell->create_window(config); !s) return fail(fmt::format("open session window: {}", s.error()));
    return Json(nullptr);
  });
}

}  // namespace morvet
