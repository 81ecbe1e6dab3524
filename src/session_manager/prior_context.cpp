// Prior-conversation transcript and session-lookup hint for the first prompt after a restart.
#include "session_manager/prior_context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"

namespace morvet {

const std::string_view kPriorContextHeader =
    "[Prior conversation context — this chat continues an existing Morvet GUI session. The agent process was "
    "restarted; use the following transcript for continuity ONLY. Rules: do NOT re-greet; do NOT restate, quote, or "
    "re-answer prior assistant turns; do NOT reprint the transcript in your reply; answer ONLY the new user message "
    "below.]\n\n";

const std::string_view kPriorContextTail =
    "---\n\n[End of prior context. Continue with the user's new message below.]\n";

// Rows refused here do not use up any of the 16 places in the transcript.
bool prior_context_takes(std::string_view role, std::string_view content) {
  return (role == "user" || role == "assistant") && !trim_unicode(content).empty();
}

std::optional<std::string> build_prior_context_transcript(const std::vector<TranscriptRow>& journal) {
  std::vector<const TranscriptRow*> taken;
  // Walks back from the newest row and stops at 16 taken: of 20 fitting rows the last 16 are kept.
  // They are then reversed, so the transcript reads oldest first.
  for (auto it = journal.rbegin(); it != journal.rend() && taken.size() < kPriorContextRows; ++it) {
    if (prior_context_takes(it->role, it->content)) taken.push_back(&*it);
  }
  if (taken.empty()) return std::nullopt;
  std::reverse(taken.begin(), taken.end());

  std::string rows;
  for (const TranscriptRow* row : taken) {
    std::string_view label = row->role == "user" ? "User" : row->is_error ? "Assistant (error)" : "Assistant";
    std::string_view trimmed = trim_unicode(row->content);
    // The limit is compared in bytes, the cut is made in characters. A 2000-byte ASCII body passes
    // whole; one of 2001 bytes keeps 1960 characters, and with the ellipsis and note comes to 1986
    // bytes, still under the limit.
    std::string body = trimmed.size() > kPriorContextBodyLimit
                           ? fmt::format("{}…\n[truncated {} chars]", utf8_first_chars(trimmed, kPriorContextBodyKeep),
                                         row->content.size())
                           : std::string(trimmed);
    std::string block = fmt::format("### {}\n{}\n\n", label, body);
    if (rows.size() + block.size() > kPriorContextRowsBudget) {
      rows += "### …\n[earlier turns omitted for length]\n\n";
      break;
    }
    rows += block;
  }
  std::string out;
  // The header and tail come on top of kPriorContextRowsBudget, which is compared with the row
  // blocks alone.
  out.reserve(kPriorContextHeader.size() + rows.size() + kPriorContextTail.size());
  out.append(kPriorContextHeader);
  out.append(rows);
  out.append(kPriorContextTail);
  return out;
}

// The result is a view into `text` and is valid only as long as that text is.
std::optional<std::string_view> find_uuid_in_text(std::string_view text) {
  // Walk character starts; a window is a UUID only when its 36 characters are 36 ASCII bytes.
  for (size_t i = 0; i + 36 <= text.size();) {
    auto w = text.substr(i, 36);
    bool ok = true;
    for (size_t k = 0; k < 36 && ok; ++k) {
      // `isxdigit` is undefined for negative values, which a plain `char` can hold for non-ASCII
      // bytes.
      unsigned char c = static_cast<unsigned char>(w[k]);
      // Only the 8-4-4-4-12 shape is checked, in either letter case. The characters around the
      // window are not looked at, so a UUID joined to other text is found too.
      if (k == 8 || k == 13 || k == 18 || k == 23) ok = c == '-';
      else ok = std::isxdigit(c) != 0;
    }
    if (ok) return w;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length, so "会" is passed in one step of 3. A stray
    // continuation byte advances by 1, so the loop always moves on.
    size_t step = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i += step;
  }
  return std::nullopt;
}

bool wants_session_lookup_hint(std::string_view text) {
  if (!find_uuid_in_text(text)) return false;
  std::string lower = ascii_lower(text);
  for (std::string_view kw : {"会话", "session", "上下文", "继续", "resume", "复述", "历史"}) {
    // Keywords match as substrings, so "sessions" counts as "session". A UUID with no keyword
    // beside it gives no hint.
    if (lower.find(kw) != std::string::npos) return true;
  }
  return false;
}

std::string session_lookup_hint(std::string_view app_home) {
  // `{0}` is filled with the application home in both places; the names in angle brackets stay as
  // literal text for the agent to read.
  return fmt::format(
      "[Host hint — session lookup]\n"
      "This looks like a request to read a **Morvet GUI / agent session** by UUID.\n"
      "Do **not** scan the whole home directory or assume Claude/Codex/Cursor storage first.\n"
      "Prefer, in order:\n"
      "1. Morvet GUI journal: `{0}/sessions/<id>/messages.json` (and `sessions_index.json` for meta).\n"
      "2. Morvet agent-home: `{0}/agent-home/sessions/<encoded-cwd>/<agentSessionId>/` (chat_history.jsonl, "
      "updates.jsonl) — map app session id via sessions_index.agentSessionId.\n"
      "3. Only if missing there, try Claude/Codex/Cursor resume paths with a **narrow** query.\n"
      "Avoid unbounded `find ~` / multi-GB scans; use index files and known roots.\n"
      "[/Host hint]\n",
      app_home);
}

}  // namespace morvet
