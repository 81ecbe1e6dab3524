// Keyword search over a project's files with a built-in folder walk.
#include "files/codebase_search.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <system_error>

#include "files/file_preview.hpp"
#include "stores/path_scope.hpp"
#include "permissions/project_permissions.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxContentBytes = 2097152;
constexpr size_t kMaxWalkEntries = 50000;
constexpr size_t kSnippetChars = 160;
constexpr std::array<std::string_view, 15> kSkipped = {
    "out", ".git", "dist", "venv", "build", ".next", "repos", ".venv", "target", "vendor", ".cache", ".turbo",
    "coverage", "__pycache__", "node_modules"};

bool skipped(const std::string& name) { return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end(); }

std::string make_snippet(std::string_view line) {
  std::string s(trim_unicode(line));
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (chars == kSnippetChars) {
        out += "\xE2\x80\xA6";
        break;
      }
      ++chars;
    }
    out.push_back(s[i] == '\t' ? ' ' : s[i]);
  }
  return utf8_lossy(out);
}

}  // namespace

void to_json(Json& j, const CodebaseHit& h) {
  j = Json{{"path", h.path},       {"name", h.name},         {"relativePath", h.relative_path},
           {"size", h.size},       {"mtimeMs", h.mtime_ms},  {"snippet", h.snippet},
           {"contentMatch", h.content_match}};
  if (h.line) j["line"] = *h.line;
}

void to_json(Json& j, const CodebaseSearchResult& r) {
  j = Json::object();
  j["hits"] = Json::array();
  for (const auto& h : r.hits) j["hits"].push_back(Json(h));
  j["projectPath"] = r.project_path;
  j["projectPathExists"] = r.project_path_exists;
  j["projectIsDir"] = r.project_is_dir;
  j["query"] = r.query;
  j["mode"] = r.mode;
  j["limit"] = r.limit;
  j["truncated"] = r.truncated;
  j["engine"] = r.engine;
  j["searchKind"] = "keyword";
  if (r.soft_fail) j["softFail"] = *r.soft_fail;
}

std::string normalize_search_mode(const std::optional<std::string>& mode) {
  if (!mode) return "all";
  if (*mode == "filename" || *mode == "name" || *mode == "path") return "name";
  if (*mode == "content" || *mode == "body" || *mode == "text") return "content";
  return "all";
}

uint32_t normalize_search_limit(std::optional<uint64_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(*limit, 100));
}

CodebaseSearchResult search_project_codebase(const std::string& project_path, const std::string& query,
                                             const std::optional<std::string>& mode, std::optional<uint64_t> limit) {
  CodebaseSearchResult r;
  r.project_path = std::string(trim_unicode(project_path));
  r.query = std::string(trim_unicode(query));
  r.mode = normalize_search_mode(mode);
  r.limit = normalize_search_limit(limit);
  if (r.project_path.empty()) {
    r.soft_fail = "no_project";
    return r;
  }
  std::error_code ec;
  const fs::path input(r.project_path);
  r.project_path_exists = fs::exists(input, ec);
  r.project_is_dir = fs::is_directory(input, ec);
  if (!r.project_path_exists) {
    r.soft_fail = "path_missing";
    return r;
  }
  if (!r.project_is_dir) {
    r.soft_fail = "not_a_dir";
    return r;
  }
  fs::path root = fs::canonical(input, ec);
  if (ec) {
    r.soft_fail = "path_unreadable:" + ec.message();
    return r;
  }
  if (!canonical_path_in_scope(root.string())) {
    r.soft_fail = "untrusted_project";
    return r;
  }
  r.project_path = path_text(root);
  if (r.query.empty()) {
    r.soft_fail = "empty_query";
    return r;
  }
  r.engine = "walk";
  const std::string needle = unicode_lower(r.query);
  const bool names = r.mode != "content";
  const bool contents = r.mode != "name";
  std::deque<fs::path> queue{root};
  size_t examined = 0;
  auto add_hit = [&](CodebaseHit hit) {
    if (r.hits.size() >= r.limit) {
      r.truncated = true;
      return false;
    }
    r.hits.push_back(std::move(hit));
    return true;
  };
  while (!queue.empty() && !r.truncated && examined < kMaxWalkEntries) {
    fs::path dir = queue.front();
    queue.pop_front();
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      if (r.truncated || ++examined >= kMaxWalkEntries) break;
      const std::string name = path_text(e.path().filename());
      if (skipped(name)) continue;
      std::error_code sec;
      auto st = e.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        queue.push_back(e.path());
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const std::string rel = path_text(fs::relative(e.path(), root, sec));
      CodebaseHit base{path_text(e.path()), name, rel, static_cast<uint64_t>(e.file_size(sec)),
                       file_mtime_ms(e.path()), "", false, std::nullopt};
      if (names && unicode_lower(rel).find(needle) != std::string::npos) {
        CodebaseHit hit = base;
        hit.snippet = rel;
        if (!add_hit(std::move(hit))) break;
        continue;
      }
      if (!contents || base.size > kMaxContentBytes) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string line;
      uint32_t lineno = 0;
      while (std::getline(in, line)) {
        ++lineno;
        if (line.find('\0') != std::string::npos) break;  // binary content
        if (unicode_lower(line).find(needle) != std::string::npos) {
          CodebaseHit hit = base;
          hit.content_match = true;
          hit.line = lineno;
          hit.snippet = make_snippet(line);
          add_hit(std::move(hit));
          break;
        }
      }
    }
  }
  return r;
}

}  // namespace morvet
