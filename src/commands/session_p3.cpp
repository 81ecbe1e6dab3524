// Command bodies of session media roots, relative media, the session window and agent CLI sessions.
#include "commands/session_p3.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <system_error>

#include "session_manager/app_context.hpp"
#include "commands/args.hpp"
#include "commands/session_p2.hpp"
#include "stores/message_journal.hpp"
#include "cli_sessions/cli_sessions.hpp"
#include "stores/path_scope.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "stores/projects.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/titles.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Binds the commands that edit a session's index record, keep its plan bar record, list its rewind
// points, find its media files and open it in a window of its own. The pin, archive, schedule and
// worktree setters share one helper that changes the record and answers the changed copy. Media
// lookups turn a session id into up to two root folders, match relative paths under them, check
// where the real file lies and only then register it. The bodies keep no state of their own
// between calls; what they change lives in the stores and in the shell.
constexpr double kSessionWindowWidth = 1000;
constexpr double kSessionWindowHeight = 720;

using args::opt_str;

// Accepts ASCII letters, digits, '-' and '_', so an id such as "a/b" or "a.b" is refused.
// open_session_window puts the id into both the window label and the page's URL fragment without
// escaping it, so this check has to run before either is built.
bool valid_label_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A matched media file is registered for serving; a link that leads out of the session's folders
// would register a folder the user never opened. The link's target must stay under one of the two
// roots, or be in scope already (then registering it grants nothing new).
bool media_target_stays_inside(const fs::path& match, const SessionMediaRoots& roots) {
  std::error_code ec;
  // canonical resolves links and needs the file to exist, so the comparison below is about where
  // the file really lies. A path that can't be resolved is refused.
  const fs::path target = fs::canonical(match, ec);
  if (ec) return false;
  auto under = [&](const fs::path& root) {
    std::error_code rec;
    // The root is resolved as well: if it is itself reached through a link, the resolved target
    // would not share its prefix. A root that can't be resolved matches nothing.
    const fs::path real_root = fs::canonical(root, rec);
    return !rec && path_under_root(target, real_root);
  };
  if (roots.agentSessionDir && under(*roots.agentSessionDir)) return true;
  if (roots.projectPath && under(fs::path(*roots.projectPath))) return true;
  return path_in_scope(target);
}

// Changes one record under the index lock (so a record another writer adds meanwhile is kept) and
// answers the changed copy.
Result<Json> update_session(const std::string& id, const std::function<void(SessionMeta&)>& change) {
  // Set by the callback just before it reports success. The dereference at the end relies on a
  // failed callback coming back as a failed write.
  std::optional<SessionMeta> copy;
  auto written = update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
    for (auto& m : list) {
      if (m.id != id) continue;
      change(m);
      // Copied after the change and inside the callback, so the answer is the record as this call
      // left it, not as a later writer did.
      copy = m;
      return true;
    }
    return fail("session not found");
  });
  if (!written) return fail(written.error());
  return Json(*copy);
}

// Folds a missing value and a blank one into unset, so the record never gets an empty path or
// branch: "  " becomes unset and " main " becomes "main".
std::optional<std::string> trimmed_or_unset(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The stored plan bar record the front-end sent, or the dispatcher-style argument error.
Result<PlanChromeStored> decode_chrome(const Json& chrome) {
  auto bad = [](const std::string& why) {
    return fail(fmt::format("invalid args `chrome` for command `session_plan_chrome_set`: {}", why));
  };
  if (!chrome.is_object()) return bad("expected an object");
  // Both ids are checked before the conversion so that the error can name the field. A missing or
  // null id passes; -1 and 1.5 are refused.
  for (const char* key : {"rpcId", "closedRpcId"}) {
    auto it = chrome.find(key);
    if (it == chrome.end() || it->is_null() || it->is_number_unsigned()) continue;
    // A non-negative number can also be held as a signed integer, which is_number_unsigned doesn't
    // report, so the sign is looked at here.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) continue;
    return bad(fmt::format("`{}` must be null or a non-negative integer", key));
  }
  // The conversion can throw on a field of the wrong type; the exception becomes the same kind of
  // argument error instead of leaving the command body.
  try {
    return chrome.get<PlanChromeStored>();
  } catch (const std::exception& e) {
    return bad(e.what());
  }
}

// Judges the length of a UTF-8 sequence from its lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives
// 3 and 0xF0 gives 4. A stray continuation byte such as 0x80 counts as 1, so a scan built on this
// always moves forward.
size_t utf8_char_len(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Walks the text one UTF-8 character at a time and holds a white space run back as a flag, which
// is written as one space once another visible character follows. So "  a \n b  " becomes "a b",
// with nothing left at either end.
std::string rewind_preview(std::string_view content) {
  std::string joined;
  bool pending_space = false;
  for (size_t i = 0; i < content.size();) {
    // A sequence cut off at the end of the text is clamped to the bytes that are left, so the step
    // can't run past the content.
    const size_t n = std::min(utf8_char_len(static_cast<unsigned char>(content[i])), content.size() - i);
    const std::string_view ch = content.substr(i, n);
    i += n;
    if (trim_unicode(ch).empty()) {
      // Leading white space leaves the flag off, because nothing has been written yet.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(ch);
  }
  if (joined.empty()) return "…";
  return truncate_with_ellipsis(joined, kRewindPreviewChars);
}

// An unknown id gives two unset roots. The project path is looked up before the agent's folder
// because find_cli_session_dir takes it as an input; with the steps swapped, that search would run
// without it. A project id that is not in the project list leaves the path unset, and the agent's
// folder is still looked for.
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
    roots.agentSessionDir = find_cli_session_dir(*meta->agentSessionId, roots.projectPath, load_settings().sessionDataMode);
  }
  return roots;
}

// Rebuilds the path part by part instead of joining the text as given, so empty and "." parts
// vanish and a ".." at any place refuses the whole path. "./images//a.png" gives
// root/images/a.png, while "images/../a.png" gives nothing although it would stay under the root.
std::optional<fs::path> resolve_relative_media_path(const fs::path& root, std::string_view relative) {
  std::string_view rest = trim_unicode(relative);
  while (starts_with(rest, "./")) rest.remove_prefix(2);
  // Checked after the "./" prefixes are gone, so ".//etc/x" has become "/etc/x" by now and is
  // refused as absolute.
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  fs::path clean;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    // The last part has no slash after it, so it runs to the end of the text and pos then becomes
    // size + 1, which ends the loop. "a/b" yields "a" from 0 and "b" from 2, then pos is 4.
    if (next == std::string_view::npos) next = rest.size();
    std::string_view part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    clean /= std::string(part);
  }
  // Input such as "." leaves no part at all and so names no file.
  if (clean.empty()) return std::nullopt;
  fs::path candidate = root / clean;
  std::error_code ec;
  // The test follows links, so a link to a regular file matches here. Where it leads is left to
  // media_target_stays_inside, which the command calls on the match.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// The id goes in unescaped; open_session_window passes one that valid_label_id has accepted.
std::string session_window_page(std::string_view trimmed_id) {
  return fmt::format("index.html#/session/{}", trimmed_id);
}

// A missing or wrongly typed required argument makes args.at or get throw, and the bodies don't
// catch that themselves. The fail results cover what is refused after decoding.
void bind_session_p3_commands(CommandBodies& b) {
  b.bind("session_rename", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto meta = rename_session_in_index(args.at("id").get<std::string>(), args.at("title").get<std::string>());
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });
  b.bind("session_set_pinned", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const bool pinned = args.at("pinned").get<bool>();
    // Pinning leaves updatedAt alone, unlike archiving and scheduling below.
    return update_session(args.at("id").get<std::string>(), [&](SessionMeta& m) { m.pinned = pinned; });
  });
  b.bind("session_set_archived", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const bool archived = args.at("archived").get<bool>();
    return update_session(args.at("id").get<std::string>(), [&](SessionMeta& m) {
      m.archived = archived;
      m.updatedAt = utc_now();
    });
  });
  b.bind("session_set_scheduled", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const bool scheduled = args.at("scheduled").get<bool>();
    return update_session(args.at("id").get<std::string>(), [&](SessionMeta& m) {
      m.scheduled = scheduled;
      m.updatedAt = utc_now();
    });
  });
  b.bind("session_set_worktree", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const auto path = trimmed_or_unset(opt_str(args, "worktreePath"));
    // A branch is kept only together with a worktree path. A blank path therefore clears both and
    // turns the flag off, so the three fields stay in step.
    const auto branch = path ? trimmed_or_unset(opt_str(args, "worktreeBranch")) : std::nullopt;
    return update_session(args.at("id").get<std::string>(), [&](SessionMeta& m) {
      m.worktreePath = path;
      m.worktreeBranch = branch;
      m.isWorktreeSession = path.has_value();
    });
  });

  b.bind("session_plan_chrome_get", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto record = load_plan_chrome(args.at("sessionId").get<std::string>());
    // A session without a stored bar record is answered with null, not with an error.
    if (!record) return Json(nullptr);
    return Json(*record);
  });
  b.bind("session_plan_chrome_set", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("sessionId").get<std::string>();
    auto record = decode_chrome(args.at("chrome"));
    if (!record) return fail(record.error());
    if (auto s = save_plan_chrome(id, *record); !s) return fail(s.error());
    return Json(nullptr);
  });

  b.bind("session_rewind_points", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<std::string> sid = opt_str(args, "sessionId");
    // A blank id counts as not given, which lets the live session stand in for it.
    if (sid && trim_unicode(*sid).empty()) sid.reset();
    if (!sid && app.sessions) sid = snapshot_session_ids(*app.sessions).session_id;
    if (!sid) return fail("no active session");
    const auto rows = load_messages(*sid);
    bool indexed = false;
    for (const auto& m : load_sessions_index()) indexed = indexed || m.id == *sid;
    // A session missing from the index is still served when its journal has rows. An indexed
    // session without messages answers an empty list.
    if (!indexed && rows.empty()) return fail(fmt::format("session not found: {}", *sid));
    Json out = Json::array();
    uint32_t index = 0;
    for (const auto& row : rows) {
      // The index counts user prompts, not journal rows: user, assistant, user gives the prompt
      // indexes 0 and 1.
      if (row.role != "user") continue;
      Json point = Json::object();
      point["promptIndex"] = index;
      point["messageId"] = row.id;
      point["preview"] = rewind_preview(row.content);
      out.push_back(std::move(point));
      // Stays at the largest value instead of wrapping to 0, which would name the first prompt
      // again.
      if (index < UINT32_MAX) ++index;
    }
    return out;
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

  b.bind("session_media_root", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto roots = resolve_session_media_roots(args.at("id").get<std::string>());
    // Only the agent's folder is answered, so a session that has just a project path gets null.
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
      if (roots.agentSessionDir) match = resolve_relative_media_path(*roots.agentSessionDir, rel);
      // The project folder is tried only when the agent's folder has no such file, so a name found
      // in both resolves to the agent's copy.
      if (!match && roots.projectPath) match = resolve_relative_media_path(fs::path(*roots.projectPath), rel);
      // This has to come before allow_path_entry, or a link's target would be registered before it
      // was checked. A name that fails is left out without an error, so the answer can be shorter
      // than the list sent and can't be matched to it by position.
      if (!match || !media_target_stays_inside(*match, roots)) continue;
      const std::string text = path_text(*match);
      allow_path_entry(text);
      // Two spellings of one file, such as "a.png" and "./a.png", give the same text and are
      // answered once, at the place of the first.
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
    // Runs on the trimmed id, so white space around it is accepted while a blank id is refused as
    // empty.
    if (!valid_label_id(id)) return fail("invalid session id for window label");
    const std::string label = "session-" + id;
    std::string title = "Morvet";
    if (auto t = opt_str(args, "title")) {
      const std::string_view trimmed = trim_unicode(*t);
      if (!trimmed.empty()) title = fmt::format("Zivo · {}", trimmed);
    }
    if (!app.shell) return fail("open session window: no shell");
    // A session has one window, found by its label. An open one gets the new title and is brought
    // forward; its size and page are left as they are.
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

  b.bind("cli_sessions_delete", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // The data mode comes from the settings at the time of the call, not from the caller.
    const std::string mode = load_settings().sessionDataMode;
    if (auto s = delete_cli_session(args.at("agentSessionId").get<std::string>(), opt_str(args, "dir"), mode); !s) {
      return fail(s.error());
    }
    return Json(nullptr);
  });
}

}  // namespace morvet
