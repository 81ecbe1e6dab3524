// The App session mirror of remote turns.
#include "remote_im/app_sessions.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/compaction_marker.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

constexpr const char* kMirrorTarget = "morvet_gui_lib::remote_im::app_sessions";

std::optional<std::string> trimmed_agent_id(const ScopeBinding& b) {
  if (!b.agentSessionId) return std::nullopt;
  std::string t(trim_unicode(*b.agentSessionId));
  if (t.empty()) return std::nullopt;
  return t;
}

// Titles that were never chosen by anyone: the defaults and earlier remote titles.
bool replaceable_title(const std::string& title) {
  const std::string_view t = trim_unicode(title);
  return t.empty() || t == "新对话" || ascii_lower(t) == "new chat" || starts_with(title, "Remote IM");
}

ChatMessageStored journal_row(std::string role, std::string content) {
  ChatMessageStored row;
  row.id = make_uuid_v4();
  row.role = std::move(role);
  row.content = std::move(content);
  row.createdAt = utc_now();
  return row;
}

}  // namespace

void emit_remote_index_changed(platform::EventEmitter* events, const std::string& session_id) {
  if (events) events->emit("session://index_changed", Json{{"sessionId", session_id}, {"source", "remote_im"}});
}

std::optional<std::string> find_app_session(const std::string& local_id, const std::optional<std::string>& agent_id) {
  const auto index = load_sessions_index();
  for (const auto& s : index) {
    if (s.id == local_id) return local_id;
  }
  if (agent_id) {
    for (const auto& s : index) {
      if (s.agentSessionId && *s.agentSessionId == *agent_id) return s.id;
    }
  }
  return std::nullopt;
}

std::string remote_session_title(std::string_view text, std::string_view channel) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.size() < text.size() && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string title = utf8_first_chars(trim_unicode(first), 48);
  if (title.empty()) return fmt::format("Remote IM · {}", channel);
  return title;
}

std::optional<std::string> ensure_app_session(ScopeBinding& binding, std::string_view text, std::string_view channel) {
  const auto agent = trimmed_agent_id(binding);
  if (auto found = find_app_session(binding.localSessionId, agent)) {
    for (auto meta : load_sessions_index()) {
      if (meta.id != *found) continue;
      if (agent) meta.agentSessionId = agent;
      if (!meta.projectId) meta.projectId = binding.projectId;
      if (replaceable_title(meta.title)) meta.title = remote_session_title(text, channel);
      meta.updatedAt = utc_now();
      (void)upsert_session_meta(meta);
      break;
    }
    binding.localSessionId = *found;
    return found;
  }
  auto created = create_session_record(binding.projectId, remote_session_title(text, channel), false);
  if (!created) {
    log_emit(LogLevel::Warn, kMirrorTarget, "remote_im: create App session failed", {{"error", created.error()}});
    return std::nullopt;
  }
  if (agent) {
    created->agentSessionId = agent;
    (void)upsert_session_meta(*created);
  }
  binding.localSessionId = created->id;
  log_emit(LogLevel::Info, kMirrorTarget, "remote_im: created App session for IM turn",
           {{"app_session", created->id}, {"agent", agent.value_or("")}});
  return created->id;
}

void append_turn_messages(const ChatJournalDoor& journal, const std::string& session_id, std::string_view channel,
                          std::string_view text, const std::string& reply, bool is_error,
                          platform::EventEmitter* events) {
  const ChatMessageStored user = journal_row("user", fmt::format("[Remote IM · {}]\n{}", channel, text));
  ChatMessageStored answer = journal_row("assistant", reply);
  answer.isError = is_error;
  // One write for the pair: a slow disk takes one write (the exit waits for it), and the journal never holds
  // the message without its reply. At the journal's end: a long chat costs the pair, not the journal.
  auto st = journal.append(session_id, {user, answer});
  if (!st)
    log_emit(LogLevel::Warn, kMirrorTarget, "remote_im: append of the message and its reply failed",
             {{"error", st.error()}, {"session", session_id}});
  emit_remote_index_changed(events, session_id);
}

std::optional<std::string> append_compact_marker(const ChatJournalDoor& journal, const ScopeBinding& binding,
                                                 const ContextCompactSnapshot& c, platform::EventEmitter* events) {
  const auto session = find_app_session(binding.localSessionId, trimmed_agent_id(binding));
  if (!session) return std::nullopt;
  const std::string content = compaction_marker_content(c.trigger, c.tokensBefore, c.tokensAfter, c.note, c.summaryPreview);
  ChatMessageStored marker = journal_row("tool", content);
  marker.marker = "context_compact";
  if (auto st = journal.upsert(*session, {marker}); !st) {
    log_emit(LogLevel::Warn, kMirrorTarget, "remote_im: append compact marker failed", {{"error", st.error()}, {"session", *session}});
    return std::nullopt;
  }
  if (events) {
    events->emit("session://context_compact",
                 Json{{"sessionId", *session},
                      {"messageId", marker.id},
                      {"trigger", c.trigger},
                      {"tokensBefore", json_or_null(c.tokensBefore)},
                      {"tokensAfter", json_or_null(c.tokensAfter)},
                      {"summaryPreview", json_or_null(c.summaryPreview)},
                      {"note", json_or_null(c.note)},
                      {"content", content}});
  }
  emit_remote_index_changed(events, *session);
  return marker.id;
}

uint64_t estimate_transcript_tokens(const std::vector<ChatMessageStored>& messages) {
  uint64_t chars = 0;
  for (const auto& m : messages) {
    if (m.role == "tool") continue;
    if (m.marker && (*m.marker == "turn_end" || *m.marker == "tool_step" || *m.marker == "turn_cancelled" ||
                     *m.marker == "context_compact"))
      continue;
    chars += utf8_char_count(m.content);
    if (m.thought) chars += utf8_char_count(*m.thought);
  }
  return (chars + 3) / 4;
}

}  // namespace morvet
