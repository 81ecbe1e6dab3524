// Tool-call classification, compact summaries and the ledger feed.
#include "session_manager/tool_classify.hpp"

#include <vector>

#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {


}  // namespace

// Turns the loose words of a tool call into a fixed kind, a short summary and a ledger event. The
// functions keep no state; the caller passes in whether the call has started or finished. Here the
// first match wins, so a title holding both "web_fetch" and "__" is a "web_fetch".
std::string classify_tool_kind(std::string_view kind, std::string_view title) {
  const std::string k = ascii_lower(trim_unicode(kind));
  const std::string t = ascii_lower(trim_unicode(title));
  if (k == "fetch" || starts_with(t, "fetch:") || t.contains("web_fetch")) return "web_fetch";
  if (k == "search" || starts_with(t, "web search") || t.contains("web_search")) return "web_search";
  if (k == "search_tool" || t == "search_tool" || starts_with(t, "search tools")) return "search_tool";
  if (k == "use_tool" || t == "use_tool" || t.contains("__")) return "use_tool";
  return std::string(trim_unicode(kind));
}

std::string compact_text(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_char_len(text, i);
    std::string_view ch = text.substr(i, len);
    if (trim_unicode(ch).empty()) {
      // A blank is only remembered here and written before the next visible character, so none
      // lands at either end: " a \n b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(ch);
    }
    i += len;
  }
  return utf8_first_chars(out, max_chars);
}

std::string ledger_tool_summary(std::string_view title, std::string_view tool_word, const std::optional<std::string>& detail,
                                const std::optional<std::string>& path) {
  std::string_view t = trim_unicode(title);
  // A bare tool name says little, so these titles give way to the path, then the detail, then the
  // tool word, where "read_file" reads "read file".
  if (!t.empty() && ascii_lower(t) != "tool" && t != "web_fetch" && t != "web_search") {
    return compact_text(t, kToolTitleChars);
  }
  if (path && !path->empty()) return *path;
  if (detail && !detail->empty()) return *detail;
  std::string_view w = trim_unicode(tool_word);
  if (w.empty() || ascii_lower(w) == "tool") return t.empty() ? std::string("tool") : std::string(t);
  std::string out(w);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// An end is reported once: a terminal status gives nothing if the call had already finished. It
// wins over a start, so an update that is both gives only "tool_end".
std::optional<ToolLedgerFeed> tool_ledger_feed_for(std::string_view status, bool started, bool already_finished) {
  if (!is_terminal_tool_status(status)) {
    if (started) return ToolLedgerFeed{"tool_start", std::nullopt};
    return std::nullopt;
  }
  if (already_finished) return std::nullopt;
  std::string s = ascii_lower(status);
  return ToolLedgerFeed{"tool_end", (s == "complete" || s == "completed") ? "ok" : "err"};
}

}  // namespace morvet
