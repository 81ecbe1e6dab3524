// Command bodies of a session record's fields: title, pin, archive, schedule, worktree, plan bar and rewind points.
#include "commands/session_meta.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <system_error>

#include "cli_sessions/session_folders.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/projects.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "session_manager/manager.hpp"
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

using args::opt_str;

// Changes one record under the index lock (so a record another writer adds meanwhile is kept) and
// answers the changed copy.
Result<Json> update_session(const std::string& id, const std::function<void(SessionMeta&)>& change) {
  // Filled inside the update, at the same point where the callback reports success. So it holds a
  // value whenever the write succeeded, and the reply shows the record as changed without reading
  // the index again.
  std::optional<SessionMeta> copy;
  auto written = update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
    for (auto& m : list) {
      if (m.id != id) continue;
      change(m);
      copy = m;
      return true;
    }
    return fail("session not found");
  });
  if (!written) return fail(written.error());
  return Json(*copy);
}

// Absent, empty and all-white-space values all become unset, so a blank string from the caller
// clears a field instead of being stored.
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
  // The ids are checked before the decode because the JSON library's numeric `get` casts a
  // negative or fractional number instead of refusing it. Absent and null are both accepted.
  for (const char* key : {"rpcId", "closedRpcId"}) {
    auto it = chrome.find(key);
    if (it == chrome.end() || it->is_null() || it->is_number_unsigned()) continue;
    // An integer may be held as signed even when it is not negative, so 5 in signed form is
    // accepted here while -1 and 1.5 fall through to the refusal.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) continue;
    return bad(fmt::format("`{}` must be null or a non-negative integer", key));
  }
  // Other mismatches surface as exceptions from the conversion and are turned into the same
  // argument error, so the caller sees one wording.
  try {
    return chrome.get<PlanChromeStored>();
  } catch (const std::exception& e) {
    return bad(e.what());
  }
}

// Reads the length from the lead byte alone: 0xE2, which starts "…", gives 3. ASCII and stray
// continuation bytes give 1, so a scan over malformed text still advances. The caller must bound
// the result by the bytes left.
size_t utf8_char_len(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Walks the text one character at a time and holds white space back until another visible
// character follows. "  a \n b " becomes "a b": leading space is dropped, the run in the middle
// becomes one space, and the trailing one is not written.
std::string rewind_preview(std::string_view content) {
  std::string joined;
  bool pending_space = false;
  for (size_t i = 0; i < content.size();) {
    // Bounded by the bytes left, so a character cut off at the end of the content is not counted
    // past it.
    const size_t n = std::min(utf8_char_len(static_cast<unsigned char>(content[i])), content.size() - i);
    const std::string_view ch = content.substr(i, n);
    i += n;
    // The whole character is tested, not its bytes, so Unicode white space of several bytes is
    // collapsed as well.
    if (trim_unicode(ch).empty()) {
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

void bind_session_meta_commands(CommandBodies& b) {
  b.bind("session_rename", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // The index is renamed first, and the live session then gets the id and title from the
    // returned record, not the raw arguments, so both hold the same text.
    auto meta = rename_session_in_index(args.at("id").get<std::string>(), args.at("title").get<std::string>());
    if (!meta) return fail(meta.error());
    // The live entry saves its record on later setting changes: it must hold the new title by then.
    if (app.sessions) app.sessions->set_live_session_title(app.events, meta->id, meta->title);
    return Json(*meta);
  });
  b.bind("session_set_pinned", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const bool pinned = args.at("pinned").get<bool>();
    // Pinning leaves `updatedAt` as it was, unlike archiving and scheduling, which set it to the
    // current time.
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
    // A branch is kept only together with a path. All three fields are then overwritten, so a call
    // with no path, or a blank one, clears the worktree and its flag.
    const auto branch = path ? trimmed_or_unset(opt_str(args, "worktreeBranch")) : std::nullopt;
    return update_session(args.at("id").get<std::string>(), [&](SessionMeta& m) {
      m.worktreePath = path;
      m.worktreeBranch = branch;
      m.isWorktreeSession = path.has_value();
    });
  });

  b.bind("session_plan_chrome_get", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto record = load_plan_chrome(args.at("sessionId").get<std::string>());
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
    // A blank id counts as not given, and the live session is used in its place. Without either,
    // the command fails.
    if (sid && trim_unicode(*sid).empty()) sid.reset();
    if (!sid && app.sessions) sid = app.sessions->live_session_ids().session_id;
    if (!sid) return fail("no active session");
    const auto rows = chat_journal_door(app.sessions).load(*sid);
    // A session missing from the index is still answered if its journal has rows, and an indexed
    // one without rows gives an empty array. "Not found" needs both to be missing.
    bool indexed = false;
    for (const auto& m : load_sessions_index()) indexed = indexed || m.id == *sid;
    if (!indexed && rows.empty()) return fail(fmt::format("session not found: {}", *sid));
    Json out = Json::array();
    // Counts user messages only, from 0: rows of user, assistant, user give the prompt indexes 0
    // and 1.
    uint32_t index = 0;
    for (const auto& row : rows) {
      if (row.role != "user") continue;
      Json point = Json::object();
      point["promptIndex"] = index;
      point["messageId"] = row.id;
      point["preview"] = rewind_preview(row.content);
      out.push_back(std::move(point));
      // Stops at the largest value instead of wrapping to 0, which would repeat the index of the
      // first prompt.
      if (index < UINT32_MAX) ++index;
    }
    return out;
  });





}

}  // namespace morvet
