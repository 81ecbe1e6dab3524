// Bringing what a session's journal missed (assistant text, tool steps, prompt attachments) back from
// the agent CLI's own record of the same conversation.
#include "cli_sessions/reconcile.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "cli_sessions/store.hpp"
#include "cli_sessions/session_folders.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "stores/projects.hpp"
#include "session_manager/tool_identity.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReconcileTarget = "morvet_gui_lib::cli_sessions";
// The cap holds for the input and for the result of a step separately; the title is not cut by it.
constexpr size_t kToolStepPartChars = 400;

// What is known of one tool call, keyed by its call id in a ToolTable. The name may be empty, and
// the label then may be too; tool_step_title copes with both.
struct CliToolCallInfo {
  std::string name;
  std::string label;
  std::optional<std::string> target;
};

// Only "tool" entries carry a call id. It is an empty string when the line had none, and
// merge_tool skips such an entry.
struct CliChatEntry {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;
  std::optional<std::string> toolCallId;
};

using ToolTable = std::unordered_map<std::string, CliToolCallInfo>;

// The member `key`, else (only when `key` is absent) the member `other`.
const Json* member_else(const Json& obj, const char* key, const char* other) {
  // A `key` that is present but null still hides `other`. The pointer leads into `obj` and is good
  // only as long as that object lives unchanged.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  it = obj.find(other);
  return it == obj.end() ? nullptr : &*it;
}

// A null pointer, a value that is not a string and a blank string all give nothing, so callers can
// pass a lookup's result straight in.
std::optional<std::string> trimmed_string(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(trim_unicode(v->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A JSON Lines file's objects; a missing or non-UTF-8 file reads as empty.
std::vector<Json> optional_lines(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  return json_object_lines(*text);
}

// Reads the "tool_call" updates found under params.update. A line with toolCallId "c1", title
// "Read" and no "_meta" gives c1 the name "Read" and, for want of a label, the label "Read".
ToolTable tool_table_from_updates(const fs::path& path) {
  ToolTable table;
  for (const Json& line : optional_lines(path)) {
    auto params = line.find("params");
    if (params == line.end() || !params->is_object()) continue;
    auto upd = params->find("update");
    if (upd == params->end() || !upd->is_object()) continue;
    const Json& update = *upd;
    auto kind = update.find("sessionUpdate");
    if (kind == update.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "tool_call") continue;
    auto idv = update.find("toolCallId");
    auto id = idv == update.end() ? std::nullopt : trimmed_string(&*idv);
    if (!id) continue;

    const Json* tool = nullptr;
    if (auto meta = update.find("_meta"); meta != update.end() && meta->is_object()) {
      if (auto t = meta->find("z.od/tool"); t != meta->end() && t->is_object()) tool = &*t;
    }
    // The "name" in the tool's own metadata wins whenever it is present. If it is not a string the
    // name stays empty, as the other keys are tried only when it is absent.
    const Json* name_v = nullptr;
    if (tool && tool->contains("name")) {
      name_v = &tool->at("name");
    } else {
      for (const char* k : {"toolName", "tool_name", "title"}) {
        if (auto it = update.find(k); it != update.end()) {
          name_v = &*it;
          break;
        }
      }
    }
    CliToolCallInfo info;
    if (name_v && name_v->is_string()) info.name = std::string(trim_unicode(name_v->get_ref<const std::string&>()));
    std::optional<std::string> label;
    if (tool) {
      if (auto l = tool->find("label"); l != tool->end()) label = trimmed_string(&*l);
    }
    info.label = label ? *label : info.name;
    info.target = tool_input_target(update);
    // A later update for the same call id replaces the earlier entry as a whole.
    table[*id] = std::move(info);
  }
  return table;
}

// The poorer source: events give a name but no separate label and no target, so steps built from
// this table have no input line. Start and completion of one call write the same id, and the later
// line stands.
ToolTable tool_table_from_events(const fs::path& path) {
  ToolTable table;
  for (const Json& line : optional_lines(path)) {
    auto type = line.find("type");
    if (type == line.end() || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "tool_started" && t != "tool_completed") continue;
    auto name = trimmed_string(member_else(line, "tool_name", "toolName"));
    auto id = trimmed_string(member_else(line, "tool_call_id", "toolCallId"));
    if (!name || !id) continue;
    table[*id] = CliToolCallInfo{*name, *name, std::nullopt};
  }
  return table;
}

// Turns the history into entries in file order. Blank user and assistant lines are dropped, but a
// tool result with empty text is kept, since its step still has a title to show.
std::vector<CliChatEntry> chat_entries(std::string_view history) {
  std::vector<CliChatEntry> out;
  for (const Json& line : json_object_lines(history)) {
    const Json* kind = member_else(line, "type", "role");
    if (!kind || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    auto content = line.find("content");
    std::string text(trim_unicode(content == line.end() ? std::string() : content_to_text(*content)));
    if (k == "user" || k == "assistant") {
      if (text.empty()) continue;
      if (auto inner = strip_user_query(text)) text = std::move(*inner);
      out.push_back({k, std::move(text), std::nullopt});
    } else if (k == "tool_result") {
      const Json* id = member_else(line, "tool_call_id", "toolCallId");
      std::string call_id = id && id->is_string() ? id->get<std::string>() : std::string();
      out.push_back({"tool", std::move(text), std::move(call_id)});
    }
  }
  return out;
}


// The kept length is the trimmed view's offset in `s` plus its size: "  ab  " has offset 2 and
// size 2, so it is resized to 4 and keeps its leading blanks. A fully blank string is cleared
// apart, without using the view's position.
void trim_end(std::string& s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty()) s.clear();
  else s.resize(static_cast<size_t>(t.data() - s.data()) + t.size());
}

// The view without its leading white space.
std::string_view trim_start(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Lines such as "3 → text" or "3->text" (one digit only) lose their number and arrow.
std::string strip_numbered_lines(std::string_view text) {
  std::string out;
  for (std::string_view line : text_lines(text)) {
    const std::string_view rest = trim_start(line);
    bool stripped = false;
    // Only the first digit is passed over, so in "12→x" the next character is "2", no arrow is
    // found and the line stays whole.
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      const std::string_view after = trim_start(rest.substr(1));
      if (starts_with(after, "\xE2\x86\x92")) {
        // The arrow is three bytes in UTF-8. White space after it is kept, so "3 → text" becomes "
        // text" and indentation of the numbered text survives.
        out += after.substr(3);
        stripped = true;
      } else if (starts_with(after, "->")) {
        out += after.substr(2);
        stripped = true;
      }
    }
    if (!stripped) out += line;
    out.push_back('\n');
  }
  // Takes off the line break added after the last line, along with other white space at the end,
  // so a blank result comes out empty.
  trim_end(out);
  return out;
}

// Tries the label, then the name, then the first non-blank line of the result. The word "tool"
// counts as no label or name, being the placeholder returned at the end.
std::string tool_step_title(const CliToolCallInfo* info, std::string_view text) {
  if (info && !info->label.empty() && info->label != "tool") return info->label;
  if (info && !info->name.empty() && info->name != "tool") return info->name;
  for (std::string_view line : text_lines(text)) {
    const std::string_view t = trim_unicode(line);
    if (t.empty()) continue;
    // The length is in bytes and the first non-blank line decides alone: "done" has 4 and gives
    // "tool", while "done." has 5 and becomes the title.
    return t.size() > 4 ? std::string(t) : std::string("tool");
  }
  return "tool";
}

// Builds the stored form of a step: a header line, then the input and the result where there are
// any. The name read_file, label Read, target a.txt and result "1→hi" give the lines
// "tool_step|completed|read_file|Read", "input:a.txt" and "hi".
std::string tool_step_content(const CliToolCallInfo* info, std::string_view text) {
  const std::string name = info ? info->name : std::string();
  std::string content = fmt::format("tool_step|completed|{}|{}", name, tool_step_title(info, text));
  if (info && info->target && !trim_unicode(*info->target).empty()) {
    content += "\ninput:" + utf8_first_chars(*info->target, kToolStepPartChars);
  }
  // Line numbers are removed before the cut, so they take up none of the 400 characters.
  const std::string result = strip_numbered_lines(text);
  if (!result.empty()) content += "\n" + utf8_first_chars(result, kToolStepPartChars);
  return content;
}

// An attachment reference path: absolute POSIX, or a drive letter with ":" and a separator.
bool is_reference_path(std::string_view p) {
  if (p.empty()) return false;
  if (p.front() == '/') return true;
  const unsigned char c = static_cast<unsigned char>(p[0]);
  return p.size() >= 3 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// "/a/b.txt" gives "b.txt". A path ending in a separator has an empty file name, so the whole path
// serves as the name and it is never empty for a reference path.
std::string attachment_name(const std::string& path) {
  const fs::path f = fs::path(path).filename();
  if (f.empty() || f == "." || f == "..") return path;
  return path_text(f);
}

// Merges the CLI's entries into the journal rows in place, in one pass over the transcript.
// Replies are matched forward from cursor_, tool steps go in behind anchor_, and counter_ counts
// the changes. The object holds references to the rows and the tool table, so both must outlive
// it.
class JournalMerge {
 public:
  JournalMerge(std::vector<ChatMessageStored>& journal, const ToolTable& tools)
      : journal_(journal), tools_(tools), base_(utc_now()) {
    // Until a reply is matched or added, new tool steps go behind the last row the journal had. In
    // an empty journal there is no anchor and they are appended.
    if (!journal_.empty()) anchor_ = journal_.size() - 1;
  }

  // Entries must come in transcript order, because each reply sets the place for the tool steps
  // after it. User entries add no rows; they serve only to fill in attachments, which moves no row
  // and can wait until the end.
  uint32_t run(const std::vector<CliChatEntry>& entries) {
    for (const CliChatEntry& e : entries) {
      if (e.role == "assistant") merge_assistant(e.text);
      else if (e.role == "tool") merge_tool(e);
    }
    fill_attachments(entries);
    return counter_;
  }

 private:
  // The counter grows after each inserted row, so rows added in one run get distinct, rising
  // times.
  UtcTime next_time() const { return base_ + std::chrono::milliseconds(counter_); }

  void merge_assistant(const std::string& t) {
    if (trim_unicode(t).empty()) return;
    // Matching goes forward from the last reply matched: a short reply ("ok") is present only as a
    // stored reply equal to it or beginning with it, never because its text occurs inside another one.
    std::optional<size_t> candidate;
    for (size_t i = cursor_; i < journal_.size(); ++i) {
      const ChatMessageStored& m = journal_[i];
      if (m.role != "assistant" || m.isError) continue;
      const std::string_view c = trim_unicode(m.content);
      if (c.empty()) continue;
      // The stored reply is equal or longer, so it counts as present and is left alone. Moving the
      // cursor past it makes two replies "ok" in the transcript need two rows in the journal.
      if (starts_with(c, t)) {
        anchor_ = i;
        cursor_ = i + 1;
        return;
      }
      // The stored reply is only the beginning of the CLI's text, such as "Hello" for "Hello
      // world". It is merely noted here, because a later row may still hold the full text. A later
      // candidate replaces it only if its trimmed text is longer than the noted row's content.
      if (t.size() > c.size() && starts_with(t, c)) {
        if (!candidate || c.size() > journal_[*candidate].content.size()) candidate = i;
      }
    }
    // Completes the partial reply in its own row, which keeps its id, time and place.
    if (candidate) {
      journal_[*candidate].content = t;
      ++counter_;
      anchor_ = *candidate;
      cursor_ = *candidate + 1;
      return;
    }
    // No row fits, so the reply is appended. The cursor then stands at the end, which means later
    // replies of this run are appended as well.
    ChatMessageStored m;
    m.id = make_uuid_v4();
    m.role = "assistant";
    m.content = t;
    m.createdAt = next_time();
    journal_.push_back(std::move(m));
    ++counter_;
    anchor_ = journal_.size() - 1;
    cursor_ = journal_.size();
  }

  void merge_tool(const CliChatEntry& e) {
    // The row id is built from the call id, so a step without one could not be recognised in a
    // later run and would be added again each time.
    if (!e.toolCallId || e.toolCallId->empty()) return;
    auto it = tools_.find(*e.toolCallId);
    const CliToolCallInfo* info = it == tools_.end() ? nullptr : &it->second;
    const std::string id = "tool-" + *e.toolCallId;
    const std::string content = tool_step_content(info, e.text);
    // The whole journal is searched, not just the part after the cursor. A known step is rewritten
    // only when prefer_new_tool_title favours the new content, and it is never inserted a second
    // time.
    for (ChatMessageStored& m : journal_) {
      if (m.id != id) continue;
      if (prefer_new_tool_title(m.content, content)) {
        m.content = content;
        m.marker = "tool_step";
        ++counter_;
      }
      return;
    }
    ChatMessageStored m;
    m.id = id;
    m.role = "tool";
    m.content = content;
    m.createdAt = next_time();
    m.marker = "tool_step";
    // With the anchor at row 4 the step goes in at 5 and the anchor moves to 5, so the next step
    // lands at 6 and consecutive steps keep their order.
    const size_t at = anchor_ ? *anchor_ + 1 : journal_.size();
    journal_.insert(journal_.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
    // An insertion at or before the cursor shifts the rows it points to. After a reply matched at
    // 4 the cursor is 5; a step inserted at 5 makes it 6, still the same next row.
    if (at <= cursor_) ++cursor_;
    anchor_ = at;
    ++counter_;
  }

  // Gives user rows without attachments those of the matching CLI prompt. Each entry is used for
  // at most one row, so when the same prompt was sent twice the two rows take their attachments
  // from different entries.
  void fill_attachments(const std::vector<CliChatEntry>& entries) {
    std::vector<bool> used(entries.size(), false);
    for (ChatMessageStored& m : journal_) {
      if (m.role != "user" || (m.attachments && !m.attachments->empty())) continue;
      const std::string a = normalize_prompt_text(m.content);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (used[i] || entries[i].role != "user") continue;
        auto [rest, list] = split_prompt_attachments(entries[i].text);
        if (list.empty()) continue;
        const std::string b(trim_unicode(rest));
        // Either text may be the beginning of the other, so a prompt stored shorter still matches.
        // Blank texts match only each other, as with prompts made of attachments alone; an empty
        // string begins every text and would otherwise match any prompt.
        const bool match = (a.empty() && b.empty()) ||
                           (!a.empty() && !b.empty() && (starts_with(a, b) || starts_with(b, a)));
        if (!match) continue;
        m.attachments = std::move(list);
        used[i] = true;
        ++counter_;
        break;
      }
    }
  }

  std::vector<ChatMessageStored>& journal_;
  const ToolTable& tools_;
  UtcTime base_;
  std::optional<size_t> anchor_;
  size_t cursor_ = 0;  // where the next reply's match starts
  uint32_t counter_ = 0;
};

}  // namespace

// Splits a prompt into its text and the files it refers to on lines of their own. "look",
// "@/a/b.txt" and "@bob" on three lines give the text "look" and "@bob" and one attachment,
// /a/b.txt named b.txt, since "bob" is no absolute path. Repeated paths are listed once, in order
// of first appearance.
std::pair<std::string, std::vector<MessageAttachmentStored>> split_prompt_attachments(std::string_view text) {
  std::pair<std::string, std::vector<MessageAttachmentStored>> out;
  if (text.empty()) return out;
  std::vector<std::string_view> kept;
  for (std::string_view line : text_lines(text)) {
    const std::string_view t = trim_unicode(line);
    if (!t.empty() && t.front() == '@') {
      const std::string path(trim_unicode(t.substr(1)));
      if (is_reference_path(path)) {
        bool seen = false;
        for (const auto& a : out.second) seen = seen || a.path == path;
        if (!seen) out.second.push_back({path, attachment_name(path), false});
        continue;
      }
    }
    kept.push_back(line);
  }
  while (!kept.empty() && trim_unicode(kept.back()).empty()) kept.pop_back();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.first.push_back('\n');
    out.first += kept[i];
  }
  return out;
}

// The form in which prompts are compared: without attachment lines and outer white space, so a row
// that still holds its "@" lines matches one that does not.
std::string normalize_prompt_text(std::string_view text) {
  return std::string(trim_unicode(split_prompt_attachments(text).first));
}

// Gives the number of changes made to the journal. A missing session folder or a failed journal
// update is an error; a history that is missing, unreadable or without usable entries gives 0 and
// leaves the journal untouched.
Result<uint32_t> reconcile_journal_from_cli_session(const ChatJournalDoor& journal, std::string_view session_id,
                                                    std::string_view agent_session_id,
                                                    const std::optional<std::string>& project_path,
                                                    std::string_view session_data_mode) {
  auto folder = find_cli_session_dir(agent_session_id, project_path, session_data_mode);
  if (!folder) return fail(fmt::format("CLI session dir not found for {}", agent_session_id));
  const fs::path history_path = *folder / "chat_history.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(history_path, ec)) return 0u;

  auto tools = std::make_shared<ToolTable>(tool_table_from_updates(*folder / "updates.jsonl"));
  // The events are read only when the updates name no tool call at all; the two tables are never
  // combined.
  if (tools->empty()) *tools = tool_table_from_events(*folder / "events.jsonl");

  auto history = read_utf8_file(history_path);
  if (!history) return 0u;
  auto entries = std::make_shared<const std::vector<CliChatEntry>>(chat_entries(*history));
  if (entries->empty()) return 0u;

  // The merge runs in the chat's writer, under the journal's lock, so that a row a live turn writes meanwhile is
  // not lost; it owns what it merges, as a write the door's bound leaves behind runs later.
  auto changes = std::make_shared<uint32_t>(0);
  auto st = journal.update(std::string(session_id),
                           [tools, entries, changes](std::vector<ChatMessageStored>& rows) -> Result<bool> {
                             *changes = JournalMerge(rows, *tools).run(*entries);
                             return *changes > 0;
                           });
  if (!st) return fail(st.error());
  // The count is read only after the update succeeded, so a failed one never reports changes.
  const uint32_t changed = *changes;
  if (changed > 0 && log_enabled(LogLevel::Info, kReconcileTarget)) {
    log_emit(LogLevel::Info, kReconcileTarget, "reconciled App journal from agent chat_history",
             {{"session", std::string(session_id)},
              {"agent", std::string(agent_session_id)},
              {"changed", std::to_string(changed)}});
  }
  return changed;
}

// Finds the agent session and project path for a workbench session and reconciles its journal. The
// result is dropped, so a failure does not reach the caller.
void reconcile_linked_session_journal(const ChatJournalDoor& journal, std::string_view session_id) {
  std::optional<SessionMeta> meta;
  for (SessionMeta& m : load_sessions_index()) {
    if (m.id == session_id) {
      meta = std::move(m);
      break;
    }
  }
  // An unknown session, one without a link and one with a blank link all end here without an
  // error.
  if (!meta || !meta->agentSessionId || trim_unicode(*meta->agentSessionId).empty()) return;
  // Stays empty when the session has no project or its project is no longer listed; the folder is
  // then looked up without a path.
  std::optional<std::string> project_path;
  if (meta->projectId) {
    for (const Project& p : load_projects()) {
      if (p.id == *meta->projectId) {
        project_path = p.path;
        break;
      }
    }
  }
  (void)reconcile_journal_from_cli_session(journal, meta->id, *meta->agentSessionId, project_path,
                                           load_settings().sessionDataMode);
}

}  // namespace morvet
