// Tool-call cards, their journal lines and their ledger names, shared by live and background sessions.
#include "session_manager/events_tools.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "permissions/tool_ledger.hpp"
#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}
}  // namespace

ToolCardValues derive_tool_card(SessionCore& m, const std::string& session_id, const AcpEvent::ToolCall& tc,
                                const std::optional<std::string>& media_path, bool record) {
  if (record && !session_id.empty()) {
    record_tool_name_from_meta(tables(m).tool_identities, session_id, tc.tool_call_id, tc.kind, tc.title, tc.update);
  }
  ResolvedToolIdentity id =
      resolve_tool_identity(tables(m).tool_identities, session_id, tc.tool_call_id, tc.kind, tc.title);
  NormalizedTool norm = normalize_tool_kind_and_title(tc.update, id.title, id.name);
  ToolTargetInfo target = extract_tool_target(tc.update);

  ToolCardValues v;
  v.detail = non_empty(target.detail);
  v.path = media_path ? media_path : non_empty(target.target);
  v.input = id.input_target;
  v.kind_shown = classify_tool_kind(norm.kind, norm.title);
  if (v.kind_shown.empty()) v.kind_shown = norm.kind;
  if (v.kind_shown.empty()) v.kind_shown = tc.kind;
  const std::string recorded = id.meta_tool_name;
  v.name_shown = (!recorded.empty() && ascii_lower(recorded) != "tool") ? recorded : v.kind_shown;
  v.title_shown = ledger_tool_summary(norm.title, v.name_shown, v.detail, v.path);
  if (v.title_shown.empty() || v.title_shown == "tool") {
    if (!norm.title.empty()) {
      v.title_shown = norm.title;
    } else if (v.detail) {
      v.title_shown = *v.detail;
    } else if (v.path) {
      v.title_shown = *v.path;
    } else if (!v.kind_shown.empty()) {
      v.title_shown = v.kind_shown;
      for (char& c : v.title_shown) {
        if (c == '_') c = ' ';
      }
    } else {
      v.title_shown = "tool";
    }
  }
  return v;
}

std::string ledger_tool_name(const AcpEvent::ToolCall& tc) {
  if (!tc.kind.empty()) return tc.kind;
  if (!tc.title.empty()) return tc.title;
  return "tool";
}

void journal_tool_step(SessionEntry& e, const AppHandle& app, const AcpEvent::ToolCall& tc, const ToolCardValues& v,
                       std::shared_ptr<LentSave>* lend) {
  const std::string& status = tc.status;
  if (status != "completed" && status != "failed" && status != "cancelled" && status != "error") return;
  if (tc.tool_call_id.empty()) return;
  std::string content =
      fmt::format("tool_step|{}|{}|{}", status, v.name_shown, compact_text(v.title_shown, kToolTitleChars));
  if (v.input && !trim_unicode(*v.input).empty()) content += "\ninput:" + compact_text(*v.input, kToolInputChars);
  if (v.detail) content += "\n" + utf8_first_chars(*v.detail, kToolInputChars);
  if (v.path) content += "\n" + *v.path;

  ChatMessageStored row;
  row.id = "tool-" + tc.tool_call_id;
  row.role = "tool";
  row.content = content;
  row.createdAt = utc_now();
  row.isError = status == "failed" || status == "error";
  row.marker = "tool_step";
  auto edit = [content](ChatMessageStored& r) {
    if (!prefer_new_tool_title(r.content, content)) return false;
    r.content = content;
    r.marker = "tool_step";
    return true;
  };
  save_step_row(e, app, StepWrite{std::move(row), std::move(edit)}, lend);
}

Json tool_event_payload(const std::string& session_id, const AcpEvent::ToolCall& tc, const ToolCardValues& v,
                        const EditTexts* edits) {
  Json j = Json::object();
  if (edits) j["after"] = json_or_null(edits->after);
  if (edits) j["before"] = json_or_null(edits->before);
  j["detail"] = json_or_null(v.detail);
  j["input"] = json_or_null(v.input);
  j["kind"] = v.kind_shown;
  j["path"] = json_or_null(v.path);
  j["sessionId"] = session_id;
  j["status"] = tc.status.empty() ? std::string("in_progress") : tc.status;
  j["title"] = v.title_shown;
  j["toolCallId"] = tc.tool_call_id;
  return j;
}

void ledger_automatic_decision(const std::string& session_id, const std::optional<std::string>& project,
                               const std::string& tool, const std::string& decision, const std::string& summary) {
  append_tool_ledger(record_tool_ledger_event(session_id, project, tool, "permission", decision, std::nullopt, summary));
}

}  // namespace morvet
