// Bringing agent CLI sessions into the workbench: importing one (or the newest ones) as linked sessions.
#include "cli_sessions/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cli_sessions/session_folders.hpp"
#include "cli_sessions/store.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "morvet_gui_lib::cli_sessions";

// One kept message: the role is exactly "user" or "assistant", because collect_turns drops lines
// of any other kind.
struct Turn {
  std::string role;
  std::string text;
};

// The role is read from "type", and from "role" only when "type" is absent, so a line whose "type"
// is not a string is dropped even if its "role" would fit. For example {"type":"user","content":"
// hi "} gives the turn user, "hi", while a tool result gives none.
std::vector<Turn> collect_turns(std::string_view history) {
  std::vector<Turn> turns;
  for (const Json& line : json_object_lines(history)) {
    auto kind = line.find("type");
    if (kind == line.end()) kind = line.find("role");
    if (kind == line.end() || !kind->is_string()) continue;
    const std::string& role = kind->get_ref<const std::string&>();
    if (role != "user" && role != "assistant") continue;
    auto content = line.find("content");
    std::string text(trim_unicode(content == line.end() ? std::string() : content_to_text(*content)));
    if (text.empty()) continue;
    if (auto inner = strip_user_query(text)) text = std::move(*inner);
    turns.push_back({role, std::move(text)});
  }
  return turns;
}

// Trailing "/" and then trailing "\" removed; the comparison stays exact otherwise.
std::string_view without_trailing_separators(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  // The result is a view into the argument, which must outlive it. Because slashes go first,
  // "C:\app\/" becomes "C:\app", but "C:\app/\" keeps its slash; a lone "/" becomes empty.
  return s;
}

// The first project in load order whose path equals the folder wins; "/work/app/" and "/work/app"
// count as equal. Without a folder or a match the session gets no project.
std::optional<std::string> project_for_cwd(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  const std::string_view want = without_trailing_separators(*cwd);
  for (const Project& p : load_projects()) {
    if (without_trailing_separators(p.path) == want) return p.id;
  }
  return std::nullopt;
}

}  // namespace

// Everything that can be refused from the CLI side (folder, history, turns) is checked before the
// record is created, so those failures leave no new session behind. After that the messages are
// saved first and the link to the agent session is written to the index last.
Result<SessionMeta> import_cli_session(SessionManager& sessions, const AppHandle& app,
                                       std::string_view agent_session_id, const std::optional<std::string>& dir,
                                       const std::optional<std::string>& project_id,
                                       std::string_view session_data_mode) {
  // Importing the same agent session again returns the linked record as it is; `dir` and
  // `project_id` have no effect then.
  for (const SessionMeta& m : load_sessions_index()) {
    if (m.agentSessionId && *m.agentSessionId == agent_session_id) return m;
  }

  fs::path folder;
  if (dir && !dir->empty()) {
    // A caller-named folder is read only when it is a session folder of the agent's own store.
    auto checked = check_cli_session_dir(agent_session_id, *dir, session_data_mode);
    if (!checked) return fail(checked.error());
    folder = *checked;
  } else {
    auto found = find_cli_session_dir(agent_session_id, std::nullopt, session_data_mode);
    if (!found) return fail(fmt::format("CLI session dir not found for {}", agent_session_id));
    // A found folder may be a link (or sit under a linked cwd folder) leading out of the store.
    auto checked = check_cli_session_dir(agent_session_id, path_text(*found), session_data_mode);
    if (!checked) return fail(checked.error());
    folder = *checked;
  }
  // With the error code overload a file system error reads as "not a directory" and becomes a
  // failed result instead of an exception.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(fmt::format("not a directory: {}", path_text(folder)));

  // The folder above the session folder is named after the working folder in encoded form, so its
  // decoded name is handed over as the fallback.
  const std::string parent_name = folder.parent_path().filename().string();
  const std::string fallback_cwd = decode_cwd_dir_name(parent_name);
  const CliSessionSummary summary = read_session_summary(folder / "summary.json", fallback_cwd, agent_session_id);

  auto history = read_utf8_file(folder / "chat_history.jsonl");
  if (!history) return fail(fmt::format("read chat_history: {}", history.error()));
  const std::vector<Turn> turns = collect_turns(*history);
  if (turns.empty()) return fail("no user/assistant messages in chat_history.jsonl");

  // A project named by the caller wins; the working folder is matched against the projects only
  // without one.
  const std::optional<std::string> project = project_id ? project_id : project_for_cwd(summary.cwd);
  auto created = create_session_record(project, summary.title, false);
  if (!created) return fail(created.error());
  SessionMeta meta = *created;
  meta.agentSessionId = std::string(agent_session_id);
  const UtcTime t = utc_now();

  std::vector<ChatMessageStored> messages;
  messages.reserve(turns.size());
  for (size_t k = 0; k < turns.size(); ++k) {
    ChatMessageStored m;
    m.id = make_uuid_v4();
    m.role = turns[k].role;
    m.content = turns[k].text;
    // Each turn is one millisecond later than the one before, so sorting by time keeps the
    // conversation's order: three turns get t, t+1 and t+2.
    m.createdAt = t + std::chrono::milliseconds(k);
    messages.push_back(std::move(m));
  }
  if (auto st = save_messages(meta.id, messages); !st) {
    // An empty, unlinked session would only look like a failed import in the list.
    (void)sessions.delete_session(app, meta.id);
    return fail(st.error());
  }

  // This copy is what the caller gets if the record is no longer in the index when the update
  // runs; otherwise the stored record replaces it.
  SessionMeta result = meta;
  result.updatedAt = t;
  auto saved = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    auto it = std::find_if(records.begin(), records.end(), [&](const SessionMeta& r) { return r.id == meta.id; });
    if (it != records.end()) {
      it->agentSessionId = std::string(agent_session_id);
      it->updatedAt = t;
      result = *it;
    }
    return true;
  });
  if (!saved) return fail(saved.error());
  return result;
}

Result<std::vector<SessionMeta>> import_all_cli_sessions(SessionManager& sessions, const AppHandle& app,
                                                         std::optional<uint32_t> limit,
                                                         std::string_view session_data_mode) {
  // A limit of 500 becomes 100, and a limit of 0 imports nothing, though the listing still runs
  // and can fail.
  const uint32_t n = limit ? std::min(*limit, kImportAllMaxLimit) : kImportAllDefaultLimit;
  auto listed = list_cli_sessions(session_data_mode);
  if (!listed) return fail(listed.error());
  std::vector<SessionMeta> imported;
  uint32_t attempts = 0;
  for (const CliSessionEntry& e : *listed) {
    if (attempts >= n) break;
    if (e.alreadyLinked) continue;
    // The limit counts attempts, not successes: with n = 2 and one failed import, at most one
    // session is returned. Entries already linked are passed over without using up the limit.
    ++attempts;
    auto r = import_cli_session(sessions, app, e.agentSessionId, e.dir, std::nullopt, session_data_mode);
    if (r) imported.push_back(std::move(*r));
    else log::warn(kTarget, "cli import skip {}: {}", e.agentSessionId, r.error());
  }
  return imported;
}

}  // namespace morvet
