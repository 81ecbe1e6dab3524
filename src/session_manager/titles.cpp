// Session titles: placeholders, provisional titles, and the parsing of titles written by the agent CLI.
#include "session_manager/titles.hpp"

#include "core/option_args.hpp"
#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "agent_env/cli_run.hpp"

namespace morvet {

// Decides which titles may be replaced, derives a provisional one from the user's message, and
// reads a better one out of CLI output. Placeholder words are matched after trimming, the English
// ones in any ASCII case. That test is the gate for the rest: a prompt titles a session only while
// it holds a placeholder, and an answer that is itself a placeholder is refused. Lengths are
// counted in characters, except the byte limit on a CLI answer. Stored changes go through the
// sessions index update.
bool is_placeholder_title(std::string_view title) {
  std::string_view t = trim_unicode(title);
  if (t.empty()) return true;
  const std::string lower = ascii_lower(t);
  if (lower == "new chat" || lower == "untitled" || lower == "new conversation") return true;
  for (const char* exact : {"新会话", "新对话", "新對話", "未命名", "新建会话"}) {
    if (t == exact) return true;
  }
  return false;
}

// The ellipsis counts toward n: "abcdef" with n = 4 gives "abc…", and n = 1 gives the ellipsis
// alone.
std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  if (utf8_char_count(text) <= n) return std::string(text);
  if (n == 0) return std::string();
  return utf8_first_chars(text, n - 1) + "\u2026";
}

std::string fallback_session_title(std::string_view message) {
  std::string first;
  for (auto line : text_lines(message)) {
    if (!trim_unicode(line).empty()) {
      first = std::string(trim_unicode(line));
      break;
    }
  }
  if (first.empty()) first = "Chat";
  // The byte length passed to compact_text is never below the character count, so that call only
  // collapses white space. The cut is left to truncate_with_ellipsis, which marks it: a line of 30
  // characters becomes 27 and "…".
  return truncate_with_ellipsis(compact_text(first, first.size()), kProvisionalTitleChars);
}

bool is_cli_noise_line(std::string_view line) {
  std::string_view t = trim_unicode(line);
  // Must come before the last test below, since front() needs a non-empty string.
  if (t.empty()) return true;
  const std::string l = ascii_lower(t);
  return starts_with(l, "error:") || starts_with(l, "max turns") || l.find("max turns reached") != std::string::npos ||
         starts_with(l, "usage:") || l.front() == '{';
}

// Takes the first line that is not noise and ignores the rest, then strips quotes, then one
// prefix, and checks what is left.
std::optional<std::string> parse_title_answer(std::string_view output) {
  std::string text;
  bool found = false;
  for (auto line : text_lines(trim_unicode(output))) {
    if (!is_cli_noise_line(line)) {
      text = std::string(trim_unicode(line));
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"\"", "\""}, {"\u300C", "\u300D"}, {"\u201C", "\u201D"}, {"'", "'"}};
  // Each round removes at most one pair, so up to three nested pairs go: "'Fix login'" loses the
  // double quotes in the first round and the single ones in the second.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [open, close] : kQuotes) {
      // A lone quote mark is too short for the pair test below; it is emptied here and so ends as
      // no title.
      if (text == open && open == close) {
        text.clear();
        break;
      }
      if (text.size() >= open.size() + close.size() && starts_with(text, open) && ends_with(text, close)) {
        text = std::string(trim_unicode(std::string_view(text).substr(open.size(), text.size() - open.size() - close.size())));
        break;
      }
    }
  }
  for (std::string_view prefix : {"标题：", "标题:", "Title:", "Title："}) {
    if (starts_with(text, prefix)) {
      text = std::string(trim_unicode(std::string_view(text).substr(prefix.size())));
      break;
    }
  }
  // This limit is in bytes: a Chinese character usually takes 3 in UTF-8, so 40 of them just fit.
  // A longer answer is refused as not being a title, while one within the limit but over 32
  // characters is cut.
  if (text.empty() || text.size() > kTitleAnswerMaxBytes) return std::nullopt;
  // Noise is tested again because stripping can uncover it: a quoted "New chat" passes the line
  // filter and is caught only here.
  if (is_placeholder_title(text) || is_cli_noise_line(text)) return std::nullopt;
  return truncate_with_ellipsis(text, kGeneratedTitleChars);
}

std::string title_prompt(UiLocale locale, std::string_view message) {
  std::string head;
  switch (locale) {
    case UiLocale::ZhCn:
      head = "为下面这条用户消息起一个简短会话标题。要求：最多16个汉字或8个英文单词；只输出标题；不要引号、标点前缀、解释。\n\n用户消息：\n";
      break;
    case UiLocale::ZhTw:
      head = "為下面這則使用者訊息起一個簡短對話標題。要求：最多16個漢字或8個英文單詞；只輸出標題；不要引號、標點前綴、解釋。\n\n使用者訊息：\n";
      break;
    case UiLocale::En:
      head =
          "Write a short session title for the user message below.\n"
          "Requirements: at most 8 English words (or match the message language if it is not English); output the "
          "title only; no quotes, prefixes, or explanation.\n\nUser message:\n";
      break;
  }
  return head + utf8_first_chars(message, kTitleSnippetChars);
}

std::vector<std::string> title_cli_args(const std::string& prompt) {
  return side_job_cli_args(prompt,
                           "run_terminal_cmd,run_terminal_command,web_search,web_fetch,search_replace,write,Agent,"
                           "spawn_subagent,bash,bash_tool");
}

Result<SessionMeta> rename_session_in_index(const std::string& session_id, std::string_view title) {
  const std::string trimmed(trim_unicode(title));
  if (trimmed.empty()) return fail("title empty");
  std::optional<SessionMeta> changed;
  auto st = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != session_id) continue;
      r.title = trimmed;
      r.updatedAt = utc_now();
      changed = r;
      return true;
    }
    return fail("session not found");
  });
  if (!st) return fail(st.error());
  // Reached only when the update succeeded, which needs the matching record, so the optional is
  // set.
  return *changed;
}

Result<SessionMeta> title_session_from_prompt(const std::string& session_id, std::string_view message) {
  for (const auto& r : load_sessions_index()) {
    if (r.id != session_id) continue;
    // The rename looks the session up again under the index update, so one removed since the load
    // gives "session not found". A blank message stores "Chat", which is no placeholder, so later
    // prompts leave it alone.
    if (is_placeholder_title(r.title)) return rename_session_in_index(session_id, fallback_session_title(message));
    return r;
  }
  return fail("session not found");
}

}  // namespace morvet
