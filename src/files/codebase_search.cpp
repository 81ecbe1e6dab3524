// Keyword search over a project's file names and contents: ripgrep when it is on the PATH, else a folder walk.
#include "files/codebase_search.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <system_error>
#include <unordered_set>

#include "agent_config/memory_text.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/file_head.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "files/preview.hpp"
#include "permissions/project_permissions.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Finds files in a project by name, by content or by both, and returns a bounded, ordered list of
// hits. search_project_codebase checks the folder first, then picks an engine: name searches use
// the folder walk, and content searches try ripgrep and fall back to the walk when it gives no
// usable result. For mode "all" with ripgrep, a second walk adds name matches that the content
// hits do not already cover. Refusals are reported in soft_fail with an empty hit list, not as
// errors.
constexpr uint64_t kMaxSearchedFileBytes = 2097152;
// The walk searches this much of a file's beginning. The same figure is ripgrep's --max-filesize,
// but there a larger file is skipped altogether.
constexpr size_t kMaxReadBytes = 524288;
// Bounds the cost of a walk that finds little; it counts files looked at, not folders.
constexpr size_t kMaxExaminedFiles = 8000;
constexpr size_t kSnippetMaxChars = 160;

constexpr std::string_view kSkippedFolders[] = {"node_modules", "dist",  "build", "target",
                                                              "vendor",       "coverage", "out", "venv",
                                                              "Pods",         "repos", "__pycache__", "DerivedData"};

constexpr std::string_view kBinaryExtensions[] = {
    ".png", ".jpg",  ".jpeg", ".gif", ".webp",  ".ico",  ".bmp", ".avif",   ".mp4",  ".webm", ".mov", ".mkv",
    ".mp3", ".wav",  ".ogg",  ".m4a", ".flac",  ".pdf",  ".zip", ".gz",     ".tgz",  ".bz2",  ".7z",  ".rar",
    ".woff", ".woff2", ".ttf", ".otf", ".eot",  ".dylib", ".so", ".dll",    ".exe",  ".bin",  ".o",   ".a",
    ".class", ".pyc", ".pyo", ".sqlite", ".db", ".wasm", ".icns", ".lock"};

// Works on the text of the paths alone, so both must already be in the same resolved form. The
// root itself gives an empty string.
std::string relative_slash(const fs::path& path, const fs::path& root) {
  std::string out;
  for (const auto& part : path.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += path_text(part);
  }
  return out;
}

// Compares whole components, not characters, so "/a/proj2" is not taken to be under "/a/proj".
bool under_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Tested on folders met during the walk, never on the root, so a project that itself lives in a
// folder called "build" can still be searched. The listed names are case-sensitive.
bool skipped_folder(const std::string& name) {
  return name.starts_with('.') ||
         std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

bool content_searchable_name(const std::string& name) {
  const std::string lower = ascii_lower(name);
  // Let through by name because the ".lock" suffix in the list would otherwise exclude it.
  if (lower == "cargo.lock") return true;
  return std::none_of(std::begin(kBinaryExtensions), std::end(kBinaryExtensions),
                      [&](std::string_view ext) { return lower.ends_with(ext); });
}

// 0 stands for "no line number": empty text, trailing characters such as "12a" and values too
// large for 32 bits all give it, and the caller then leaves the hit's line unset.
uint32_t parse_line_number(std::string_view text) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// Never 0, so the snippet builder always gets a match length of at least one character.
uint32_t effective_query_chars(std::string_view query) {
  const size_t n = utf8_char_count(query);
  return static_cast<uint32_t>(std::max<size_t>(n, 1));
}

void sort_by_newest(std::vector<CodebaseHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const CodebaseHit& a, const CodebaseHit& b) { return a.mtime_ms > b.mtime_ms; });
}

}  // namespace

void to_json(Json& j, const CodebaseHit& h) {
  j = Json{{"path", h.path},       {"name", h.name},         {"relativePath", h.relative_path},
           {"size", h.size},       {"mtimeMs", h.mtime_ms},  {"snippet", h.snippet},
           {"contentMatch", h.content_match}};
  // The key is left out, not written as null, when no line is known; softFail in the result
  // follows the same rule.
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

// Matching is case-sensitive after trimming, and unknown words fall back to "all", so "body" gives
// "content" but "Body" gives "all".
std::string normalize_search_mode(const std::optional<std::string>& mode) {
  if (!mode) return "all";
  const std::string_view m = trim_unicode(*mode);
  if (m == "filename" || m == "name" || m == "path") return "name";
  if (m == "content" || m == "body" || m == "text") return "content";
  return "all";
}

// Keeps the limit within 1 to 100: absent gives 50, 0 gives 1 and 500 gives 100.
uint32_t normalize_search_limit(std::optional<uint64_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(*limit, 100));
}

// Content matches come first, then paths in order without regard to ASCII case. The stable sort
// keeps equal entries in the order they were found.
void sort_codebase_hits(std::vector<CodebaseHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const CodebaseHit& a, const CodebaseHit& b) {
    if (a.content_match != b.content_match) return a.content_match;
    return ascii_lower(a.relative_path) < ascii_lower(b.relative_path);
  });
}

// Returns nothing when ripgrep is not found or its run is unusable, which tells the caller to walk
// instead. An empty hit list is a real answer and starts no content walk. At most one matching
// line per file is requested, so a file gives one hit.
std::optional<RgSearchOutcome> search_codebase_with_rg(const fs::path& root, const std::string& query,
                                                       uint32_t limit) {
  auto rg = find_in_path("rg");
  if (!rg) return std::nullopt;
  Command cmd(rg->string(), {"--color=never", "--line-number", "--no-heading", "--with-filename", "--ignore-case",
                             "--max-count", "1", "--max-filesize", "524288"});
  for (const char* glob : {"!node_modules/**", "!.git/**", "!target/**", "!dist/**", "!build/**", "!.next/**",
                           "!vendor/**", "!*.png", "!*.jpg", "!*.jpeg", "!*.gif", "!*.webp", "!*.mp4", "!*.woff*",
                           "!*.pdf", "!*.zip"}) {
    cmd.args.push_back("--glob");
    cmd.args.push_back(glob);
  }
  // "--" ends the options, so a query such as "-v" is searched for and not obeyed. --fixed-strings
  // makes characters like "(" or "*" literal, and "." searches the working directory, set to the
  // root below.
  for (const std::string& tail : {std::string("--fixed-strings"), std::string("--"), query, std::string(".")}) {
    cmd.args.push_back(tail);
  }
  cmd.cwd = root;
  cmd.stdin_mode = Stdio::Null;
  // The hits shown are few; a tree of long lines is read to its end and only the run cap of it kept.
  auto out = run_process(cmd, std::nullopt, {}, kCliRunOutputBytes);
  // Exit code 1 means ripgrep ran and matched nothing, so it is accepted; higher codes are errors.
  if (!out || !out->status.exited() || out->status.code > 1) return std::nullopt;

  RgSearchOutcome result;
  const std::string lower_query = ascii_lower(query);
  const uint32_t qchars = effective_query_chars(query);
  std::unordered_set<std::string> seen;
  const std::string text = utf8_lossy(out->stdout_bytes);
  for (std::string_view line : text_lines(text)) {
    // A line such as "./src/a.cpp:12:  int x;" splits at its first two colons into the path, 12
    // and the matched text. Later colons belong to the text.
    size_t first = line.find(':');
    if (line.size() > 3 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':') {
      // A drive prefix: the path ends at the first colon followed by digits and another colon.
      first = std::string_view::npos;
      // In "C:\a.txt:7:x" the scan starts after the drive's colon and stops at the one before 7,
      // because digits and another colon follow it.
      for (size_t c = line.find(':', 2); c != std::string_view::npos; c = line.find(':', c + 1)) {
        size_t d = c + 1;
        while (d < line.size() && std::isdigit(static_cast<unsigned char>(line[d]))) ++d;
        if (d > c + 1 && d < line.size() && line[d] == ':') {
          first = c;
          break;
        }
      }
    }
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view file = line.substr(0, first);
    const uint32_t line_no = parse_line_number(line.substr(first + 1, second - first - 1));
    const std::string_view matched = trim_unicode(line.substr(second + 1));

    fs::path path = file.starts_with('/') ? fs::path(std::string(file)) : root / std::string(file);
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    // Resolving links gives the spelling used for the root test and for duplicates. If that fails,
    // the path is just tidied as text, and the regular-file test below still has to pass.
    path = ec ? path.lexically_normal() : canon;
    if (!under_root(path, root)) continue;
    if (!seen.insert(path.string()).second) continue;
    // Tested after the duplicate check, so a repeated path does not mark the result as truncated.
    if (result.hits.size() >= limit) {
      result.truncated = true;
      return result;
    }
    std::string snippet;
    if (!matched.empty()) {
      const size_t at = ascii_lower(matched).find(lower_query);
      // ripgrep ignores case for all of Unicode, but this lookup does so for ASCII only. A line
      // with "É" found by "é" has no offset here, so the snippet is the start of the line.
      snippet = at == std::string::npos ? utf8_first_chars(matched, kSnippetMaxChars)
                                        : build_match_snippet(matched, at, qchars);
    }
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    CodebaseHit hit;
    hit.path = path_text(path);
    hit.name = path.has_filename() ? path_text(path.filename()) : std::string();
    hit.relative_path = relative_slash(path, root);
    hit.size = static_cast<uint64_t>(fs::file_size(path, ec));
    hit.mtime_ms = file_mtime_ms(path);
    hit.snippet = std::move(snippet);
    hit.content_match = true;
    if (line_no != 0) hit.line = line_no;
    result.hits.push_back(std::move(hit));
  }
  result.truncated = result.hits.size() >= limit;
  return result;
}

// Breadth-first search from the root, so files near the top are found before deep ones when a cap
// ends the walk. match_names and search_contents decide which tests run, while mode decides which
// result keeps a file; the caller has to pass them in agreement, since a test that did not run
// counts as no match.
WalkOutcome walk_codebase(const fs::path& root, const std::string& query, const std::string& mode, uint32_t limit,
                          bool match_names, bool search_contents) {
  WalkOutcome w;
  const std::string lower_query = ascii_lower(query);
  const uint32_t qchars = effective_query_chars(query);
  std::deque<fs::path> queue{root};
  // Checked before each folder and each entry. Stopping with entries still waiting is what sets
  // truncated.
  auto capped = [&] { return w.hits.size() >= limit || w.examined >= kMaxExaminedFiles; };
  while (!queue.empty()) {
    if (capped()) {
      w.truncated = true;
      break;
    }
    const fs::path dir = queue.front();
    queue.pop_front();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened adds nothing, and an error partway keeps the entries already
    // read; neither ends the walk.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Directory order is unspecified, so sorting makes the walk visit entries in a repeatable
    // order and cut off at the same place when a cap is reached.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (size_t i = 0; i < entries.size(); ++i) {
      if (capped()) {
        w.truncated = true;
        break;
      }
      const fs::directory_entry& e = entries[i];
      const std::string name = path_text(e.path().filename());
      if (name == ".DS_Store" || name == "Thumbs.db") continue;
      std::error_code sec;
      // Judges the entry itself, not a link's target. A link is then neither a folder nor a
      // regular file and is passed over, which keeps the walk out of link cycles and inside the
      // root.
      const fs::file_status lst = e.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(lst)) {
        if (!skipped_folder(name)) queue.push_back(e.path());
        continue;
      }
      if (!fs::is_regular_file(lst)) continue;

      const std::string rel = relative_slash(e.path(), root);
      bool name_hit = false;
      if (match_names) {
        // An empty query matches every name. The relative path is tested as well, so "files/pre"
        // can find "src/files/preview.cpp".
        name_hit = lower_query.empty() || ascii_lower(name).find(lower_query) != std::string::npos ||
                   ascii_lower(rel).find(lower_query) != std::string::npos;
      }
      bool content_hit = false;
      std::string snippet;
      std::optional<uint32_t> line;
      if (search_contents && !lower_query.empty() && content_searchable_name(name)) {
        // Opened without blocking and judged on what was opened: a FIFO, a device or a link exchanged in
        // since the listing is passed over, never waited on.
        const WholeFile head = read_file_head(e.path(), kMaxReadBytes,
                                              {.cap = kMaxSearchedFileBytes, .follow_link = false, .quiet = true});
        // A NUL byte marks the contents as binary, which catches files the extension list does not
        // cover.
        if (head.read() && !head.text.empty() && head.text.find('\0') == std::string::npos) {
          const std::string decoded = utf8_lossy(head.text);
          // ASCII lowering keeps the byte length, so an offset found in the lowered copy is valid
          // in the decoded text.
          const size_t at = ascii_lower(decoded).find(lower_query);
          if (at != std::string::npos) {
            content_hit = true;
            line = static_cast<uint32_t>(1 + std::count(decoded.begin(), decoded.begin() + at, '\n'));
            snippet = build_match_snippet(decoded, at, qchars);
          }
        }
      }
      // Counts files that did not match too, which is how a fruitless search reaches the cap.
      ++w.examined;
      const bool keep = mode == "name" ? name_hit : mode == "content" ? content_hit : (name_hit || content_hit);
      if (!keep) continue;
      CodebaseHit hit;
      hit.path = path_text(e.path());
      hit.name = name;
      hit.relative_path = rel;
      hit.size = static_cast<uint64_t>(e.file_size(sec));
      hit.mtime_ms = file_mtime_ms(e.path());
      hit.snippet = std::move(snippet);
      hit.content_match = content_hit;
      hit.line = line;
      w.hits.push_back(std::move(hit));
    }
  }
  sort_codebase_hits(w.hits);
  if (w.hits.size() > limit) {
    w.hits.resize(limit);
    w.truncated = true;
  }
  return w;
}

// Runs its checks in a fixed order, and the result carries what was learned up to the one that
// failed: a folder refused as out of scope still reports that it exists and is a directory.
// Callers have to read soft_fail to tell a refusal from a search without matches.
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
  const fs::file_status st = fs::status(input, ec);
  if (ec || !fs::exists(st)) {
    r.soft_fail = "path_missing";
    return r;
  }
  r.project_path_exists = true;
  if (!fs::is_directory(st)) {
    r.soft_fail = "not_a_dir";
    return r;
  }
  r.project_is_dir = true;
  // Links are resolved before the scope check, so the decision is about the real folder. The same
  // resolved root is then searched, which the root and relative-path helpers rely on.
  const fs::path root = fs::canonical(input, ec);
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
    // An empty query is allowed for names, where it lists files; content search has nothing to
    // look for.
    if (r.mode != "name") {
      r.soft_fail = "empty_query";
      return r;
    }
    WalkOutcome w = walk_codebase(root, "", "name", r.limit, true, false);
    // Replaces the walk's path order, because with no query recency is the more useful order.
    sort_by_newest(w.hits);
    r.hits = std::move(w.hits);
    r.truncated = w.truncated;
    r.engine = "walk";
    return r;
  }
  if (r.mode == "name") {
    WalkOutcome w = walk_codebase(root, r.query, "name", r.limit, true, false);
    r.hits = std::move(w.hits);
    r.truncated = w.truncated;
    r.engine = "walk";
    return r;
  }
  auto rg = search_codebase_with_rg(root, r.query, r.limit);
  if (!rg) {
    // Names are matched alongside contents for "all" only, so one walk covers both and no merge is
    // needed.
    WalkOutcome w = walk_codebase(root, r.query, r.mode, r.limit, r.mode == "all", true);
    r.hits = std::move(w.hits);
    r.truncated = w.truncated;
    r.engine = "walk";
    return r;
  }
  r.engine = "rg";
  if (r.mode == "content") {
    r.hits = std::move(rg->hits);
    r.truncated = rg->truncated;
    return r;
  }
  // Both engines spell paths from the resolved root, so equal strings mean the same file. A file
  // matching by content and by name keeps the content hit, with its line and snippet.
  std::unordered_set<std::string> paths;
  for (const auto& h : rg->hits) paths.insert(h.path);
  r.hits = std::move(rg->hits);
  WalkOutcome names = walk_codebase(root, r.query, "name", r.limit, true, false);
  bool merged_truncated = false;
  for (auto& h : names.hits) {
    // With a limit of 50, 48 content hits and four name hits of which the first is a duplicate,
    // two are added and the last sets the flag.
    if (r.hits.size() >= r.limit) {
      merged_truncated = true;
      break;
    }
    if (!paths.insert(h.path).second) continue;
    r.hits.push_back(std::move(h));
  }
  // Merged name hits were appended at the end, so the list is sorted again to order them by path
  // after the content matches.
  sort_codebase_hits(r.hits);
  if (r.hits.size() > r.limit) {
    r.hits.resize(r.limit);
    merged_truncated = true;
  }
  // A cut in either search or in the merge means that more files may match than are returned.
  r.truncated = merged_truncated || rg->truncated || names.truncated;
  return r;
}

}  // namespace morvet
