// Transcripts that Cursor, Claude Code and Codex keep under the home folder: the path guard, the
// per-client parsers, titles and working folders, the preview and continuing one as a new session.
#include "cli_sessions/external_transcripts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "cli_sessions/store.hpp"
#include "core/json_members.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

std::string tool_part(const Json& block) {
  return "[tool: " + json_string_member(block, "name").value_or("?") + "]";
}

std::string joined_parts(const Json& content) {
  const std::vector<std::string> parts = transcript_content_parts(content);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

void remove_all_of(std::string& s, std::string_view what) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

struct Candidate {
  std::string role;
  std::string text;
};

std::optional<Candidate> cursor_line(const Json& line) {
  auto role = json_string_member(line, "role");
  const Json* message = json_member(line, "message");
  if (!role || message == nullptr || !message->is_object()) return std::nullopt;
  const Json* content = json_member(*message, "content");
  if (content == nullptr) return std::nullopt;
  return Candidate{*role, joined_parts(*content)};
}

bool only_tool_results(const Json& content) {
  if (!content.is_array()) return false;
  for (const Json& el : content) {
    if (json_string_member(el, "type") != std::optional<std::string>("tool_result")) return false;
  }
  return true;  // an empty array counts as carrying nothing but results
}

std::optional<Candidate> claude_line(const Json& line) {
  auto type = json_string_member(line, "type");
  if (type != std::optional<std::string>("user") && type != std::optional<std::string>("assistant")) {
    return std::nullopt;
  }
  const Json* message = json_member(line, "message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  const std::string role = json_string_member(*message, "role").value_or(*type);
  const Json* content = json_member(*message, "content");
  if (content == nullptr || only_tool_results(*content)) return std::nullopt;
  return Candidate{role, joined_parts(*content)};
}

std::optional<Candidate> codex_line(const Json& line) {
  auto type = json_string_member(line, "type");
  const Json* payload = json_member(line, "payload");
  if (!type || payload == nullptr || !payload->is_object()) return std::nullopt;
  auto ptype = json_string_member(*payload, "type");
  if (*type == "event_msg") {
    if (ptype != std::optional<std::string>("user_message")) return std::nullopt;
    auto text = json_string_member(*payload, "message");
    if (!text) return std::nullopt;
    return Candidate{"user", std::string(trim_unicode(*text))};
  }
  if (*type != "response_item" || !ptype) return std::nullopt;
  if (*ptype == "function_call") return Candidate{"assistant", tool_part(*payload)};
  if (*ptype != "message") return std::nullopt;
  auto role = json_string_member(*payload, "role");
  if (role != std::optional<std::string>("user") && role != std::optional<std::string>("assistant")) {
    return std::nullopt;
  }
  const Json* content = json_member(*payload, "content");
  return Candidate{*role, content == nullptr ? std::string() : joined_parts(*content)};
}

std::optional<std::string> file_name_text(const fs::path& p) {
  if (!p.has_filename()) return std::nullopt;
  return utf8_lossy(p.filename().string());
}

bool is_dir_following_links(const std::string& p) { return is_directory_path(fs::path(p)); }

// Reads a whole transcript within the size cap.
Result<std::string> read_transcript_text(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kExternalTranscriptMaxBytes) {
    return fail("transcript is larger than " + std::to_string(kExternalTranscriptMaxBytes / (1024 * 1024)) + " MiB");
  }
  return read_utf8_file(path);
}

Result<fs::path> guarded_path(ExternalSessionKind kind, std::string_view path) {
  if (!is_external_transcript_path(kind, path)) return fail("path is not an external transcript");
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail("path is not an external transcript");
  return canon;
}

std::optional<std::string> transcript_cwd(ExternalSessionKind kind, const fs::path& path, std::string_view text) {
  switch (kind) {
    case ExternalSessionKind::ClaudeCode: return claude_transcript_cwd(text);
    case ExternalSessionKind::Codex: return codex_transcript_cwd(text);
    case ExternalSessionKind::Cursor: return cursor_transcript_cwd(path);
  }
  return std::nullopt;
}

std::string preview_id(const fs::path& p) {
  if (!p.has_filename() || p.filename() == "..") return "";
  return utf8_lossy(p.stem().string());
}

}  // namespace

std::string_view external_kind_id(ExternalSessionKind kind) {
  switch (kind) {
    case ExternalSessionKind::Cursor: return "cursor";
    case ExternalSessionKind::ClaudeCode: return "claude_code";
    case ExternalSessionKind::Codex: return "codex";
  }
  return "";
}

std::string_view external_kind_label(ExternalSessionKind kind) {
  switch (kind) {
    case ExternalSessionKind::Cursor: return "Cursor";
    case ExternalSessionKind::ClaudeCode: return "Claude Code";
    case ExternalSessionKind::Codex: return "Codex";
  }
  return "";
}

std::optional<ExternalSessionKind> parse_external_kind(std::string_view id) {
  for (ExternalSessionKind k : kExternalSessionKinds) {
    if (external_kind_id(k) == id) return k;
  }
  return std::nullopt;
}

fs::path external_client_root(ExternalSessionKind kind) {
  const fs::path home = user_home_dir();
  switch (kind) {
    case ExternalSessionKind::Cursor: return home / ".cursor" / "projects";
    case ExternalSessionKind::ClaudeCode: return home / ".claude" / "projects";
    case ExternalSessionKind::Codex: return home / ".codex" / "sessions";
  }
  return home;
}

void to_json(Json& j, const ExternalSessionSummary& s) {
  j = Json::object();
  j["kind"] = std::string(external_kind_id(s.kind));
  j["id"] = s.id;
  j["path"] = s.path;
  j["cwd"] = json_or_null(s.cwd);
  j["title"] = s.title;
  j["userTurns"] = s.userTurns;
  j["updatedAtMs"] = s.updatedAtMs;
}

void to_json(Json& j, const ExternalSessionPreview& p) {
  j = Json::object();
  j["summary"] = p.summary;
  j["excerpt"] = p.excerpt;
  j["totalChars"] = p.totalChars;
  j["truncated"] = p.truncated;
}

bool is_external_transcript_path(ExternalSessionKind kind, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  const fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(external_client_root(kind), ec);
  if (ec) return false;
  return path_starts_with(canon, root);
}

std::vector<std::string> transcript_content_parts(const Json& content) {
  std::vector<std::string> parts;
  if (content.is_string()) {
    std::string t(trim_unicode(content.get_ref<const std::string&>()));
    if (!t.empty()) parts.push_back(std::move(t));
    return parts;
  }
  if (!content.is_array()) return parts;
  for (const Json& el : content) {
    auto type = json_string_member(el, "type");
    if (!type) continue;
    if (*type == "text" || *type == "input_text" || *type == "output_text") {
      auto text = json_string_member(el, "text");
      if (!text) continue;
      std::string t(trim_unicode(*text));
      remove_all_of(t, "<user_query>");
      remove_all_of(t, "</user_query>");
      t = std::string(trim_unicode(t));
      if (!t.empty()) parts.push_back(std::move(t));
    } else if (*type == "tool_use" || *type == "function_call") {
      parts.push_back(tool_part(el));
    }
  }
  return parts;
}

std::vector<TranscriptMessage> parse_external_transcript(ExternalSessionKind kind, std::string_view text) {
  std::vector<TranscriptMessage> out;
  for (std::string_view raw : text_lines(text)) {
    if (raw.empty()) continue;
    const Json line = parse_json_or_discarded(raw);
    if (line.is_discarded() || !line.is_object()) continue;
    std::optional<Candidate> c;
    switch (kind) {
      case ExternalSessionKind::Cursor: c = cursor_line(line); break;
      case ExternalSessionKind::ClaudeCode: c = claude_line(line); break;
      case ExternalSessionKind::Codex: c = codex_line(line); break;
    }
    if (!c || c->text.empty()) continue;
    // Codex records a user turn twice in a row (event and response item); only direct repeats collapse.
    if (!out.empty() && out.back().role == c->role && out.back().content == c->text) continue;
    out.push_back(TranscriptMessage{std::move(c->role), std::move(c->text)});
  }
  return out;
}

std::string derive_transcript_title(const std::vector<TranscriptMessage>& messages) {
  for (const TranscriptMessage& m : messages) {
    if (m.role != "user" || starts_with(m.content, "[tool:")) continue;
    for (std::string_view line : text_lines(m.content)) {
      const std::string_view t = trim_unicode(line);
      if (t.empty()) continue;
      if (utf8_char_count(t) > kTranscriptTitleMaxChars) return utf8_first_chars(t, kTranscriptTitleMaxChars) + "…";
      return std::string(t);
    }
    return "Untitled";
  }
  return "Untitled";
}

std::optional<std::string> claude_transcript_cwd(std::string_view text) {
  for (std::string_view raw : text_lines(text)) {
    if (raw.empty()) continue;
    const Json line = parse_json_or_discarded(raw);
    if (line.is_discarded() || !line.is_object()) continue;
    if (auto cwd = json_string_member(line, "cwd")) return cwd;
  }
  return std::nullopt;
}

std::optional<std::string> codex_transcript_cwd(std::string_view text) {
  for (std::string_view raw : text_lines(text)) {
    if (raw.empty()) continue;
    const Json line = parse_json_or_discarded(raw);
    if (line.is_discarded() || json_string_member(line, "type") != std::optional<std::string>("session_meta")) continue;
    const Json* payload = json_member(line, "payload");
    if (payload == nullptr || !payload->is_object()) continue;
    if (auto cwd = json_string_member(*payload, "cwd")) return cwd;
  }
  return std::nullopt;
}

std::optional<std::string> decode_project_folder_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find('-') == std::string_view::npos) return std::nullopt;
  std::string out = "/";
  for (char c : name) out += c == '-' ? '/' : c;
  return out;
}

std::string resolve_dash_path(std::string_view candidate) {
  const std::string whole(candidate);
  if (is_dir_following_links(whole)) return whole;
  std::string_view rest = candidate;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (size_t pos = 0; pos <= rest.size();) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    segments.push_back(rest.substr(pos, slash - pos));
    pos = slash + 1;
  }
  constexpr size_t kMaxJoined = 4;
  std::string prefix;
  for (size_t i = 0; i < segments.size();) {
    std::string component;
    bool found = false;
    for (size_t k = 0; k < kMaxJoined && i + k < segments.size(); ++k) {
      if (k) component += '-';
      component += segments[i + k];
      const std::string attempt = prefix + "/" + component;
      if (is_dir_following_links(attempt)) {
        prefix = attempt;
        i += k + 1;
        found = true;
        break;
      }
    }
    if (!found) return whole;
  }
  return prefix;
}

std::optional<std::string> cursor_transcript_cwd(const fs::path& transcript) {
  // <root>/<project folder>/agent-transcripts/<id>/<id>.jsonl
  const fs::path project = transcript.parent_path().parent_path().parent_path();
  if (transcript.parent_path().empty() || transcript.parent_path().parent_path().empty() || project.empty()) {
    return std::nullopt;
  }
  auto name = file_name_text(project);
  if (!name) return std::nullopt;
  auto decoded = decode_project_folder_name(*name);
  if (!decoded) return std::nullopt;
  return resolve_dash_path(*decoded);
}

uint64_t transcript_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

uint64_t count_user_turns(const std::vector<TranscriptMessage>& messages) {
  uint64_t n = 0;
  for (const TranscriptMessage& m : messages) n += m.role == "user" ? 1 : 0;
  return n;
}

Result<ExternalSessionPreview> read_external_session(ExternalSessionKind kind, std::string_view path,
                                                     std::optional<uint32_t> max_chars) {
  const size_t budget = max_chars ? std::clamp(*max_chars, kPreviewMinChars, kPreviewMaxChars) : kPreviewDefaultChars;
  auto canon = guarded_path(kind, path);
  if (!canon) return fail(canon.error());
  auto text = read_transcript_text(*canon);
  if (!text) return fail(text.error());
  std::vector<TranscriptMessage> messages = parse_external_transcript(kind, *text);
  if (messages.empty()) return fail("transcript has no readable turns");

  const fs::path given{std::string(path)};
  ExternalSessionPreview p;
  p.summary.kind = kind;
  p.summary.id = preview_id(given);
  p.summary.path = std::string(path);
  p.summary.cwd = transcript_cwd(kind, given, *text);
  p.summary.title = derive_transcript_title(messages);
  p.summary.userTurns = count_user_turns(messages);
  p.summary.updatedAtMs = transcript_mtime_ms(*canon);

  std::string full;
  size_t full_chars = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string block = (messages[i].role == "user" ? "User: " : "Assistant: ") + messages[i].content;
    const size_t chars = utf8_char_count(block);
    p.totalChars += chars + 2;
    if (i) {
      full += "\n\n";
      full_chars += 2;
    }
    full += block;
    full_chars += chars;
  }
  if (full_chars <= budget) {
    p.excerpt = std::move(full);
  } else {
    p.excerpt = utf8_first_chars(full, budget) + "\n…";
    p.truncated = true;
  }
  return p;
}

Result<SessionMeta> continue_external_session(ExternalSessionKind kind, std::string_view path,
                                              const std::optional<std::string>& project_id) {
  auto canon = guarded_path(kind, path);
  if (!canon) return fail(canon.error());
  auto text = read_transcript_text(*canon);
  if (!text) return fail(text.error());
  std::vector<TranscriptMessage> messages = parse_external_transcript(kind, *text);
  const std::string title = std::string(external_kind_label(kind)) + " · " + derive_transcript_title(messages);
  return create_session_from_transcript(std::move(messages), title, project_id);
}

}  // namespace morvet
