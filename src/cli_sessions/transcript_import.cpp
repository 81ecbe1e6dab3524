// Conversations from elsewhere as new sessions: reading pasted or picked transcripts (JSON message
// lists, Markdown-like text) and storing the messages as a session.
#include "cli_sessions/transcript_import.hpp"

#include <fmt/format.h>

#include "cli_sessions/store.hpp"
#include "core/ids.hpp"
#include "stores/message_journal.hpp"
#include "core/paths.hpp"
#include "core/json_strict.hpp"
#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {

constexpr const char* kUnparsable =
    "Could not parse transcript. Use JSON messages array or markdown ## User / ## Assistant sections.";

// The strict element forms: {"role": text, "content": text} or [role, content]; nothing otherwise.
std::optional<std::pair<std::string, std::string>> strict_json_msg(const Json& el) {
  if (el.is_object()) {
    auto r = el.find("role");
    auto c = el.find("content");
    if (r == el.end() || c == el.end() || !r->is_string() || !c->is_string()) return std::nullopt;
    return std::make_pair(r->get<std::string>(), c->get<std::string>());
  }
  if (el.is_array() && el.size() == 2 && el[0].is_string() && el[1].is_string()) {
    return std::make_pair(el[0].get<std::string>(), el[1].get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, std::string>>> strict_json_msgs(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& el : v) {
    auto m = strict_json_msg(el);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string item_content(const Json& el) {
  for (const char* k : {"content", "text", "message"}) {
    auto it = el.find(k);
    if (it == el.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) return content_to_text(*it);
    return "";
  }
  return "";
}

// A heading naming a speaker: its role, or nothing.
std::optional<std::string> heading_role(std::string_view t) {
  std::string_view name;
  if (starts_with(t, "### ")) name = t.substr(4);
  else if (starts_with(t, "## ")) name = t.substr(3);
  else if (starts_with(t, "# ")) name = t.substr(2);
  else if (t.size() >= 4 && starts_with(t, "**") && ends_with(t, "**")) name = t.substr(2, t.size() - 4);
  else return std::nullopt;
  const std::string n = ascii_lower(trim_unicode(name));
  if (n.empty()) return std::nullopt;
  const bool speaker = n == "me" || n == "ai" || n == "bot" || n == "zivo" || n == "human" || n == "model" ||
                       n == "agent" || starts_with(n, "user") || starts_with(n, "assistant");
  if (!speaker) return std::nullopt;
  const bool user = n.find("user") != std::string::npos || n.find("human") != std::string::npos || n == "me";
  return std::string(user ? "user" : "assistant");
}

// A "User:"-style prefix: its role and the length of the prefix.
std::optional<std::pair<std::string, size_t>> prefix_role(std::string_view t) {
  static const std::pair<const char*, const char*> prefixes[] = {
      {"User:", "user"},           {"user:", "user"}, {"Human:", "user"}, {"Assistant:", "assistant"},
      {"assistant:", "assistant"}, {"Zivo:", "assistant"}, {"AI:", "assistant"}};
  for (const auto& [p, role] : prefixes) {
    if (starts_with(t, p)) return std::make_pair(std::string(role), std::string_view(p).size());
  }
  return std::nullopt;
}

void flush_transcript_section(const std::optional<std::string>& role, std::vector<std::string_view>& lines,
                              std::vector<TranscriptMessage>& out) {
  if (role) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += lines[i];
    }
    if (auto m = normalize_transcript_message(*role, joined)) out.push_back(std::move(*m));
  }
  lines.clear();
}

std::vector<TranscriptMessage> read_text_transcript(std::string_view text) {
  std::vector<TranscriptMessage> out;
  std::optional<std::string> role;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r' && nl < text.size()) line.remove_suffix(1);
    const std::string_view t = trim_unicode(line);
    if (auto r = heading_role(t)) {
      flush_transcript_section(role, lines, out);
      role = std::move(*r);
      continue;
    }
    if (auto p = prefix_role(t)) {
      flush_transcript_section(role, lines, out);
      role = std::move(p->first);
      const std::string_view rest = trim_unicode(t.substr(p->second));
      if (!rest.empty()) lines.push_back(rest);
      continue;
    }
    if (role) lines.push_back(line);
  }
  flush_transcript_section(role, lines, out);
  return out;
}

std::string derive_title(const std::vector<TranscriptMessage>& messages) {
  for (const TranscriptMessage& m : messages) {
    if (m.role != "user") continue;
    std::string_view line = m.content;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t(trim_unicode(line));
    const std::string cut = utf8_first_chars(t, kTranscriptTitleChars);
    return cut.size() < t.size() ? cut + "\xE2\x80\xA6" : t;
  }
  return "Imported chat";
}

}  // namespace

std::optional<TranscriptMessage> normalize_transcript_message(std::string_view role, std::string_view content) {
  const std::string_view c = trim_unicode(content);
  if (c.empty()) return std::nullopt;
  const std::string r = ascii_lower(trim_unicode(role));
  if (r == "user" || r == "human" || r == "me" || r == "prompt") return TranscriptMessage{"user", std::string(c)};
  if (r == "assistant" || r == "ai" || r == "bot" || r == "zivo" || r == "model" || r == "agent") {
    return TranscriptMessage{"assistant", std::string(c)};
  }
  return std::nullopt;
}

Result<std::vector<TranscriptMessage>> transcript_messages_from_items(const Json& items) {
  std::vector<TranscriptMessage> out;
  if (items.is_array()) {
    for (const Json& el : items) {
      if (!el.is_object()) continue;
      auto r = el.find("role");
      if (r == el.end()) r = el.find("author");
      const std::string role = r != el.end() && r->is_string() ? r->get<std::string>() : std::string();
      if (auto m = normalize_transcript_message(role, item_content(el))) out.push_back(std::move(*m));
    }
  }
  if (out.empty()) return fail("No user/assistant messages found in JSON");
  return out;
}

Result<std::vector<TranscriptMessage>> parse_transcript_messages(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("empty transcript");
  if (t.front() == '[') {
    auto parsed = parse_json(t);
    if (!parsed) return fail(fmt::format("invalid JSON: {}", parsed.error()));
    const Json v = std::move(*parsed);
    if (auto strict = strict_json_msgs(v)) {
      std::vector<TranscriptMessage> out;
      for (const auto& [role, content] : *strict) {
        if (auto m = normalize_transcript_message(role, content)) out.push_back(std::move(*m));
      }
      if (out.empty()) return fail("JSON array had no user/assistant messages");
      return out;
    }
    return transcript_messages_from_items(v);
  }
  if (t.front() == '{') {
    const Json v = parse_json_or_discarded(t);
    if (!v.is_discarded() && v.is_object()) {
      for (const char* k : {"messages", "conversation", "items"}) {
        auto it = v.find(k);
        if (it == v.end()) continue;
        if (it->is_array()) return transcript_messages_from_items(*it);
        break;
      }
    }
  }
  auto messages = read_text_transcript(t);
  if (messages.empty()) return fail(kUnparsable);
  return messages;
}

Result<SessionMeta> create_session_from_transcript(std::vector<TranscriptMessage> messages,
                                                   const std::optional<std::string>& title,
                                                   const std::optional<std::string>& project_id) {
  if (messages.empty()) return fail("empty transcript");
  const std::string chosen =
      title && !trim_unicode(*title).empty() ? std::string(trim_unicode(*title)) : derive_title(messages);
  auto created = create_session_record(project_id, chosen, false);
  if (!created) return fail(created.error());
  SessionMeta meta = *created;
  const UtcTime t = utc_now();
  std::vector<ChatMessageStored> rows;
  rows.reserve(messages.size());
  for (TranscriptMessage& m : messages) {
    ChatMessageStored row;
    row.id = make_uuid_v4();
    row.role = std::move(m.role);
    row.content = std::move(m.content);
    row.createdAt = t;
    rows.push_back(std::move(row));
  }
  if (auto st = save_messages(meta.id, rows); !st) return fail(st.error());
  meta.updatedAt = t;
  (void)upsert_session_meta(meta);
  return meta;
}

Result<SessionMeta> parse_transcript_text(std::string_view text, const std::optional<std::string>& title,
                                          const std::optional<std::string>& project_id) {
  auto messages = parse_transcript_messages(text);
  if (!messages) return fail(messages.error());
  return create_session_from_transcript(std::move(*messages), title, project_id);
}

Result<SessionMeta> import_transcript_file(const std::filesystem::path& path, const std::optional<std::string>& title,
                                           const std::optional<std::string>& project_id) {
  auto text = read_utf8_file(path);
  if (!text) return fail(fmt::format("read file: {}", text.error()));
  std::optional<std::string> chosen = title;
  if (!chosen) {
    const std::string stem = path.stem().string();
    if (is_valid_utf8(stem)) chosen = stem;
  }
  return parse_transcript_text(*text, chosen, project_id);
}

}  // namespace morvet
