// Listing the other clients' transcripts of a project folder, newest first, and detecting which of
// those clients are present.
#include "cli_sessions/external_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "core/file_head.hpp"
#include "core/file_identity.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

std::string name_text(const fs::path& p) { return utf8_lossy(p.filename().string()); }

bool has_jsonl_extension(const fs::path& p) { return p.extension() == ".jsonl"; }

// The entries of a folder in listing order; nothing when it cannot be listed.
std::vector<fs::path> folder_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The head of a file ending on a whole line when it was cut. Opened without blocking and judged on what
// was opened: a FIFO or a device another program put at a transcript's name is passed over, never waited
// on. Any length: only the head is held.
std::optional<std::string> read_head(const fs::path& path) {
  WholeFile head =
      read_file_head(path, kTranscriptHeadBytes, {.cap = std::numeric_limits<size_t>::max(), .quiet = true});
  if (!head.read()) return std::nullopt;
  if (head.text.size() >= kTranscriptHeadBytes) {
    const size_t nl = head.text.rfind('\n');
    if (nl != std::string::npos) head.text.resize(nl);
  }
  return std::move(head.text);
}

void collect_cursor(std::vector<ExternalSessionSummary>& out) {
  for (const fs::path& project : folder_entries(external_client_root(ExternalSessionKind::Cursor))) {
    std::optional<std::optional<std::string>> cwd;  // resolved once per project folder, when needed
    for (const fs::path& t : folder_entries(project / "agent-transcripts")) {
      const std::string id = name_text(t);
      const fs::path file = t / (t.filename().string() + ".jsonl");
      if (!is_regular_file_path(file)) continue;
      if (!cwd) {
        auto decoded = decode_project_folder_name(name_text(project));
        cwd = decoded ? std::optional<std::string>(resolve_dash_path(*decoded)) : std::nullopt;
      }
      if (auto s = summarize_transcript_file(ExternalSessionKind::Cursor, id, file, *cwd)) out.push_back(std::move(*s));
    }
  }
}

std::optional<std::string> claude_folder_cwd(const std::string& name) {
  if (name.size() <= 1 || name.front() != '-') return std::nullopt;
  std::string path = "/";
  for (char c : std::string_view(name).substr(1)) path += c == '-' ? '/' : c;
  return resolve_dash_path(path);
}

void collect_claude(std::vector<ExternalSessionSummary>& out) {
  for (const fs::path& project : folder_entries(external_client_root(ExternalSessionKind::ClaudeCode))) {
    const std::vector<fs::path> files = folder_entries(project);
    std::optional<std::optional<std::string>> folder_cwd;
    for (const fs::path& f : files) {
      if (!has_jsonl_extension(f)) continue;
      auto s = summarize_transcript_file(ExternalSessionKind::ClaudeCode, utf8_lossy(f.stem().string()), f,
                                         std::nullopt);
      if (!s) continue;
      if (!s->cwd) {
        if (!folder_cwd) folder_cwd = claude_folder_cwd(name_text(project));
        s->cwd = *folder_cwd;
      }
      out.push_back(std::move(*s));
    }
  }
}

void collect_codex(std::vector<ExternalSessionSummary>& out) {
  // Folders reached through links are walked too; (device, inode) pairs cut link cycles.
  std::set<FileIdentity> seen;
  std::vector<fs::path> stack{external_client_root(ExternalSessionKind::Codex)};
  std::vector<fs::path> files;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0 || !seen.insert(identity_of(dst)).second) continue;
    for (const fs::path& e : folder_entries(dir)) {
      struct stat st {};
      if (::stat(e.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) stack.push_back(e);
      else if (has_jsonl_extension(e)) files.push_back(e);
    }
  }
  for (const fs::path& f : files) {
    if (auto s = summarize_transcript_file(ExternalSessionKind::Codex, utf8_lossy(f.stem().string()), f,
                                           std::nullopt)) {
      out.push_back(std::move(*s));
    }
  }
}

}  // namespace

std::string normalize_cwd_key(std::string_view cwd) { return ascii_lower(normalize_path_text(cwd)); }

std::optional<ExternalSessionSummary> summarize_transcript_file(ExternalSessionKind kind, std::string_view id,
                                                                const fs::path& path,
                                                                const std::optional<std::string>& cwd) {
  auto head = read_head(path);
  if (!head) return std::nullopt;
  const std::string text = utf8_lossy(*head);
  const std::vector<TranscriptMessage> messages = parse_external_transcript(kind, text);
  const uint64_t user_turns = count_user_turns(messages);
  if (user_turns == 0) return std::nullopt;
  ExternalSessionSummary s;
  s.kind = kind;
  s.id = std::string(id);
  s.path = path_text(path);
  if (cwd) s.cwd = cwd;
  else if (kind == ExternalSessionKind::ClaudeCode) s.cwd = claude_transcript_cwd(text);
  else if (kind == ExternalSessionKind::Codex) s.cwd = codex_transcript_cwd(text);
  s.title = derive_transcript_title(messages);
  s.userTurns = user_turns;
  s.updatedAtMs = transcript_mtime_ms(path);
  return s;
}

std::vector<ExternalSessionSummary> list_external_sessions(const std::optional<std::string>& project_cwd, size_t limit,
                                                           const std::optional<std::vector<ExternalSessionKind>>& kinds) {
  auto selected = [&](ExternalSessionKind k) {
    return !kinds || std::find(kinds->begin(), kinds->end(), k) != kinds->end();
  };
  std::vector<ExternalSessionSummary> all;
  if (selected(ExternalSessionKind::Cursor)) collect_cursor(all);
  if (selected(ExternalSessionKind::ClaudeCode)) collect_claude(all);
  if (selected(ExternalSessionKind::Codex)) collect_codex(all);
  if (project_cwd) {
    const std::string key = normalize_cwd_key(*project_cwd);
    std::erase_if(all, [&](const ExternalSessionSummary& s) { return !s.cwd || normalize_cwd_key(*s.cwd) != key; });
  }
  std::stable_sort(all.begin(), all.end(), [](const ExternalSessionSummary& a, const ExternalSessionSummary& b) {
    return a.updatedAtMs > b.updatedAtMs;
  });
  if (all.size() > std::max<size_t>(limit, 1)) all.resize(std::max<size_t>(limit, 1));
  return all;
}

std::vector<ExternalSessionKind> detect_external_clients() {
  std::vector<ExternalSessionKind> out;
  for (ExternalSessionKind k : kExternalSessionKinds) {
    if (is_directory_path(external_client_root(k))) out.push_back(k);
  }
  return out;
}

}  // namespace morvet
