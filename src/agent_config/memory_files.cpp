// The agent's memory files: the memory root, which workspace folders belong to a folder, listing, search, deletion.
#include "agent_config/memory_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "agent_config/memory_embed.hpp"
#include "agent_config/memory_text.hpp"
#include "core/file_head.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Lists, searches and deletes the notes and index files under the agent home's "memory" folder. A
// listing takes the root's MEMORY.md, then the files directly in each workspace folder and in its
// "sessions" folder, and labels them by relative path. With a working folder given, a workspace
// folder belongs to it when its MEMORY.md names a related path or its name fits a slug made from
// the folder name or the git origin. Search runs over the finished listing and reads the contents
// again, so both share the same choice of files. Deletion takes a path from the caller, resolves
// it and applies the same path classification before it removes anything.
constexpr size_t kPreviewReadBytes = 8192;
constexpr size_t kPreviewChars = 400;
// The owner check stops at whichever comes first, 2048 characters or 20 lines, so a path named
// further down in MEMORY.md does not claim the folder.
constexpr size_t kOwnerCheckChars = 2048;
constexpr size_t kOwnerCheckLines = 20;
// A word that occurs only beyond these bytes can still give a hit through the file's name or path.
constexpr size_t kMemoryContentBytes = 262144;
constexpr uint64_t kMemorySearchMaxLimit = 50;
constexpr const char* kMemoryLog = "morvet_gui_lib::agent_memory";
const std::string kOutsideStore = "refusing to delete path outside memory store";
// A memory file's head, opened without blocking and judged on what was opened: a FIFO or a device put in
// at a note's name is passed over, never waited on. Any length: only the head is held.
const WholeFileHow kMemoryHeadHow{.cap = std::numeric_limits<size_t>::max(), .quiet = true};

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

// Case counts here, unlike in is_database_name, which expects a name already in lower case. The
// prefix test also takes in names such as "index.sqlite-journal".
bool is_index_name(std::string_view name) {
  return name.starts_with("index.sqlite") || ends_with_any(name, {".sqlite", ".sqlite-wal", ".sqlite-shm"});
}

// Wider than is_index_name: ".db" and ".bin" files are not classified as an index, but their
// contents are not read for a preview or a search either.
bool is_database_name(std::string_view lower_name) {
  return ends_with_any(lower_name, {".sqlite", ".sqlite-wal", ".sqlite-shm", ".db", ".bin"});
}

bool hidden(const fs::path& p) { return p.filename().string().starts_with('.'); }

// Links followed; 0 when unknown or before 1970.
uint64_t mtime_ms_of(const fs::path& p) {
  struct stat st {};
  // A negative time would wrap to a huge number in the unsigned cast below, so it counts as
  // unknown.
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // 1 s and 500000000 ns give 1000 + 500 = 1500.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// True when `p` lies below `root` component by component (equal counts as inside).
bool within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// "My App_1" becomes "my-app_1". The loop steps by whole characters, so a character outside ASCII
// gives one dash however many bytes it has. A path without a last component, such as "/", gives an
// empty slug, which the caller leaves out.
std::string folder_slug(const fs::path& cwd) {
  const fs::path last = cwd.filename();
  const std::string name = last.string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return {};
  std::string out;
  for (size_t i = 0; i < name.size(); i += utf8_char_len(name, i)) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80 && std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
    else if (c == '_') out.push_back('_');
    else out.push_back('-');
  }
  return out;
}

// A folder without a repository or an origin, a failed start, a timeout and an empty answer all
// give nothing, so the caller goes on with the folder name alone. This blocks until git ends or
// the timeout passes.
std::optional<std::string> git_origin_url(const fs::path& cwd) {
  Command cmd("git", {"remote", "get-url", "origin"});
  cmd.cwd = cwd;
  cmd.stdin_mode = Stdio::Null;
  auto out = run_process(cmd, kMemoryGitTimeout);
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  std::string url(trim_unicode(utf8_lossy(out->stdout_bytes)));
  if (url.empty()) return std::nullopt;
  return url;
}

// The folder's MEMORY.md names a project path that contains, or lies in, the working folder.
bool memory_md_claims(const fs::path& folder, std::string_view cwd_text) {
  auto bytes = read_whole_file(folder / "MEMORY.md", kSettingsFileCap);
  if (!bytes || !is_valid_utf8(*bytes)) return false;
  const std::string head = utf8_first_chars(*bytes, kOwnerCheckChars);
  std::vector<std::string> candidates;
  size_t n = 0;
  for (std::string_view raw : text_lines(head)) {
    // Blank lines count towards the 20 as well.
    if (n++ >= kOwnerCheckLines) break;
    const std::string_view line = trim_unicode(raw);
    for (std::string_view heading : {"# Project Memory", "# Workspace Memory", "# Project memory"}) {
      if (!line.starts_with(heading)) continue;
      std::string_view rest = trim_unicode(line.substr(heading.size()));
      // Drops a run of colons, hyphens, en dashes and em dashes after the heading; the two dashes
      // are three bytes each in UTF-8. "# Project Memory: /home/a/app" leaves "/home/a/app" as a
      // candidate.
      while (true) {
        if (rest.starts_with(':') || rest.starts_with('-')) rest.remove_prefix(1);
        else if (rest.starts_with("\xE2\x80\x93") || rest.starts_with("\xE2\x80\x94")) rest.remove_prefix(3);
        else break;
      }
      rest = trim_unicode(rest);
      if (!rest.empty()) candidates.emplace_back(rest);
      break;
    }
    // A line that is itself an absolute path also counts, in the "/..." form or with a drive
    // letter as in "C:\work".
    const bool drive = line.size() > 1 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':';
    if (line.size() > 2 && (line.front() == '/' || drive) &&
        std::find(candidates.begin(), candidates.end(), line) == candidates.end()) {
      candidates.emplace_back(line);
    }
  }
  const std::string b = path_compare_key(cwd_text);
  for (const auto& c : candidates) {
    const std::string a = path_compare_key(c);
    // The added slash makes the prefix end at a component, so "/a/b" claims "/a/b/c" but not
    // "/a/bc". The test runs both ways: a note for a subfolder claims its parent as well.
    if (a == b || b.starts_with(a + "/") || a.starts_with(b + "/")) return true;
  }
  return false;
}

// Appends one entry, or nothing when the path is not a regular file after links are followed. A
// file whose content is not shown is still listed, with an empty preview.
void collect_memory_file(std::vector<MemoryFileEntry>& out, const fs::path& root, const fs::path& path,
                         bool matched) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return;
  MemoryFileEntry e;
  e.size = static_cast<uint64_t>(fs::file_size(path, ec));
  e.mtime_ms = mtime_ms_of(path);
  e.relative_path = relative_slash_path(root, path);
  MemoryPathKind k = classify_memory_path(e.relative_path);
  e.kind = std::move(k.kind);
  e.workspace_slug = std::move(k.workspace_slug);
  const std::string file = path.filename().string();
  if (!file.empty() && file != "." && file != "..") {
    e.name = path_text(path.filename());
  } else {
    const size_t slash = e.relative_path.rfind('/');
    e.name = slash == std::string::npos ? e.relative_path : e.relative_path.substr(slash + 1);
  }
  const bool skip_name = is_valid_utf8(file) && is_database_name(ascii_lower(file));
  if (e.kind != "index" && !skip_name) {
    const WholeFile head = read_file_head(path, kPreviewReadBytes, kMemoryHeadHow);
    // A NUL byte marks the content as binary, and the preview stays empty.
    if (head.read() && head.text.find('\0') == std::string::npos) {
      const std::string text = utf8_lossy(head.text);
      std::string preview = utf8_first_chars(text, kPreviewChars);
      // The ellipsis appears only when text was cut. The 8192 bytes read hold at least 2048
      // characters at four bytes each, so a longer file always shows more than 400 here.
      if (utf8_char_count(text) > kPreviewChars) preview += "\xE2\x80\xA6";
      e.preview = redact_memory_text(preview);
    }
  }
  e.path = path_text(path);
  e.matched = matched;
  out.push_back(std::move(e));
}

// The names of the folder's entries that do not begin with a full stop, in listing order.
std::vector<fs::path> visible_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error while opening or stepping ends the loop quietly: the caller gets the names found so
  // far, or none for a folder that cannot be read.
  for (; !ec && it != end; it.increment(ec)) {
    if (!hidden(it->path())) out.push_back(dir / it->path().filename());
  }
  return out;
}

}  // namespace

// memory_md_claims puts both the noted path and the working folder through this, so case and slash
// style do not matter there. " C:\Work\" becomes "c:/work". Only the text changes; links and ".."
// stay.
std::string path_compare_key(std::string_view path) {
  std::string key(trim_unicode(path));
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return ascii_lower(key);
}

// For the root "/h/memory", the path "/h/memory/app/sessions/n.md" gives "app/sessions/n.md", and
// the root itself gives an empty string. classify_memory_path depends on this form.
std::string relative_slash_path(const fs::path& root, const fs::path& path) {
  std::string out;
  if (within(path, root)) {
    auto pi = path.begin();
    // Moves past as many components as the root has; within() has already shown that they are
    // equal.
    for (auto ri = root.begin(); ri != root.end(); ++ri) {
      if (!ri->empty()) ++pi;
    }
    for (; pi != path.end(); ++pi) {
      if (pi->empty()) continue;
      if (!out.empty()) out.push_back('/');
      out += pi->string();
    }
  } else {
    out = path.string();
  }
  out = utf8_lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Judges by depth and exact, case-sensitive names, without touching the disk. "MEMORY.md" is
// global, "app/MEMORY.md" workspace, "app/index.sqlite-wal" index and "app/sessions/x.md" session.
// "app/notes.md" is other but keeps the slug "app", while a lone file other than MEMORY.md has no
// slug. Empty segments are skipped, so doubled slashes do not change the depth.
MemoryPathKind classify_memory_path(std::string_view rel) {
  std::vector<std::string_view> seg;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view s = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!s.empty()) seg.push_back(s);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (seg.empty()) return {"other", std::nullopt};
  if (seg.size() == 1) return {seg[0] == "MEMORY.md" ? "global" : "other", std::nullopt};
  const std::string slug(seg[0]);
  if (seg.size() == 2 && seg[1] == "MEMORY.md") return {"workspace", slug};
  if (seg.size() == 2 && is_index_name(seg[1])) return {"index", slug};
  if (seg.size() == 3 && seg[1] == "sessions") return {"session", slug};
  return {"other", slug};
}

std::optional<std::string> remote_workspace_slug(std::string_view url) {
  std::string_view t = url;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  while (t.ends_with(".git")) t.remove_suffix(4);
  if (const size_t colon = t.find(':'); colon != std::string_view::npos) {
    const std::string_view rest = t.substr(colon + 1);
    if (rest.find("://") == std::string_view::npos && rest.find('/') != std::string_view::npos) {
      std::vector<std::string_view> pieces;
      size_t start = 0;
      while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        std::string_view p = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!p.empty()) pieces.push_back(p);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      if (pieces.size() >= 2) {
        return fmt::format("{}/{}", pieces[pieces.size() - 2], pieces.back());
      }
    }
  }
  // Reached by a remote without a colon, such as a local path: "/srv/git/app" gives "git/app".
  const size_t last = t.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view repo = t.substr(last + 1);
  const std::string_view before = t.substr(0, last);
  const size_t owner_slash = before.rfind('/');
  if (owner_slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = before.substr(owner_slash + 1);
  if (repo.empty() || owner.empty() || owner.find(':') != std::string_view::npos) return std::nullopt;
  // An owner with a dot in it needs at least two slashes in the part before the repository, so
  // "../../app" gives nothing.
  if (owner.find('.') != std::string_view::npos && std::count(before.begin(), before.end(), '/') < 2) {
    return std::nullopt;
  }
  return fmt::format("{}/{}", owner, repo);
}

// For the folder "Work" with the origin "Team/App" this gives "work", "team-app", "app" and
// "team/app". Duplicates stay, which does no harm to the any_of test in search_agent_memory. Each
// call starts git once.
std::vector<std::string> workspace_slug_candidates(const fs::path& cwd) {
  std::vector<std::string> out;
  if (std::string f = folder_slug(cwd); !f.empty()) out.push_back(std::move(f));
  if (auto url = git_origin_url(cwd)) {
    if (auto slug = remote_workspace_slug(*url)) {
      std::string dashed = *slug;
      std::replace(dashed.begin(), dashed.end(), '/', '-');
      out.push_back(ascii_lower(dashed));
      out.push_back(ascii_lower(slug->substr(slug->rfind('/') + 1)));
      out.push_back(ascii_lower(*slug));
    }
  }
  return out;
}

void to_json(Json& j, const MemoryFileEntry& e) {
  j = Json{{"path", e.path},   {"name", e.name},         {"relativePath", e.relative_path},
           {"size", e.size},   {"mtimeMs", e.mtime_ms},  {"preview", e.preview},
           {"kind", e.kind}};
  // Without a slug the key is left out rather than set to null; cwd in the listing is treated the
  // same way.
  if (e.workspace_slug) j["workspaceSlug"] = *e.workspace_slug;
  j["matched"] = e.matched;
}

void to_json(Json& j, const MemoryListing& l) {
  j = Json::object();
  j["entries"] = Json::array();
  for (const auto& e : l.entries) j["entries"].push_back(Json(e));
  j["memoryRoot"] = l.memory_root;
  j["memoryRootExists"] = l.memory_root_exists;
  j["zivoHome"] = l.zivo_home;
  if (l.cwd) j["cwd"] = *l.cwd;
  j["workspaceSlugs"] = l.workspace_slugs;
}

MemoryListing search_agent_memory(const std::optional<std::string>& cwd_arg, std::string_view session_data_mode) {
  MemoryListing out;
  const fs::path home = agent_home_dir(session_data_mode);
  const fs::path root = home / "memory";
  std::error_code ec;
  out.memory_root = path_text(root);
  out.zivo_home = path_text(home);
  out.memory_root_exists = fs::is_directory(root, ec);
  std::optional<fs::path> cwd;
  if (cwd_arg) {
    // Resolving links lets the folder match the real path written in a MEMORY.md. A folder that
    // cannot be resolved, for instance because it is gone, is used as given.
    fs::path canon = fs::canonical(*cwd_arg, ec);
    cwd = ec ? fs::path(*cwd_arg) : canon;
    out.cwd = path_text(*cwd);
  }
  // The root paths and cwd are already filled in, so a caller still learns where the memory would
  // be. Git is not started in this case.
  if (!out.memory_root_exists) return out;

  std::vector<std::string> slugs;
  if (cwd) slugs = workspace_slug_candidates(*cwd);
  std::vector<std::pair<fs::path, bool>> folders;
  for (const fs::path& entry : visible_entries(root)) {
    if (!fs::is_directory(entry, ec)) continue;
    // Without a working folder every workspace folder counts as matched.
    bool matched = true;
    if (cwd) {
      matched = memory_md_claims(entry, out.cwd.value_or(""));
      if (!matched) {
        const std::string name = ascii_lower(entry.filename().string());
        matched = std::any_of(slugs.begin(), slugs.end(), [&](const std::string& s) {
          // The slug "app" fits "app" and "app-2f1c" but not "apple".
          return !s.empty() && (name == s || name.starts_with(s + "-"));
        });
      }
    }
    if (matched) out.workspace_slugs.push_back(path_text(entry.filename()));
    folders.emplace_back(entry, matched);
  }

  // Marked as matched, so the global memory survives the filter at the end for any working folder.
  if (fs::is_regular_file(root / "MEMORY.md", ec)) collect_memory_file(out.entries, root, root / "MEMORY.md", true);
  for (const auto& [folder, matched] : folders) {
    for (const fs::path& entry : visible_entries(folder)) {
      std::error_code sec;
      const fs::file_status st = fs::status(entry, sec);
      // The separate error code lets one entry that cannot be examined be passed over without
      // ending the walk.
      if (sec) continue;
      if (fs::is_regular_file(st)) {
        collect_memory_file(out.entries, root, entry, matched);
      } else if (entry.filename() == "sessions" && fs::is_directory(st)) {
        // Goes one level deep: folders inside "sessions" are dropped by collect_memory_file, which
        // takes regular files only.
        for (const fs::path& note : visible_entries(entry)) collect_memory_file(out.entries, root, note, matched);
      }
    }
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const MemoryFileEntry& a, const MemoryFileEntry& b) {
    return memory_entry_precedes({a.kind, a.relative_path, a.matched}, {b.kind, b.relative_path, b.matched});
  });
  // Unmatched folders were collected as well and leave the result only here.
  if (cwd) std::erase_if(out.entries, [](const MemoryFileEntry& e) { return !e.matched; });
  return out;
}

void to_json(Json& j, const MemorySearchResult& r) {
  j = Json::object();
  j["hits"] = Json::array();
  for (const auto& h : r.hits) {
    Json hit{{"path", h.path}, {"name", h.name}, {"relativePath", h.relative_path}, {"kind", h.kind}};
    if (h.workspace_slug) hit["workspaceSlug"] = *h.workspace_slug;
    hit["size"] = h.size;
    hit["mtimeMs"] = h.mtime_ms;
    hit["snippet"] = h.snippet;
    hit["contentMatch"] = h.content_match;
    hit["matched"] = h.matched;
    j["hits"].push_back(std::move(hit));
  }
  j["memoryRoot"] = r.memory_root;
  j["memoryRootExists"] = r.memory_root_exists;
  j["zivoHome"] = r.zivo_home;
  if (r.cwd) j["cwd"] = *r.cwd;
  j["query"] = r.query;
  j["limit"] = r.limit;
  j["truncated"] = r.truncated;
  j["searchKind"] = r.search_kind;
}

uint64_t normalize_memory_search_limit(std::optional<uint64_t> limit) {
  if (!limit) return kMemorySearchMaxLimit;
  if (*limit == 0) return 1;
  return std::min(*limit, kMemorySearchMaxLimit);
}

MemorySearchResult memory_search_task(std::optional<uint64_t> limit, std::string_view query,
                                      std::string_view session_data_mode, const std::optional<std::string>& cwd) {
  MemorySearchResult r;
  // A configured embedding model changes only this label; the matching below is by keyword in both
  // cases.
  if (read_memory_embed_view(session_data_mode).embedding_configured) r.search_kind = "hybrid_unavailable";
  r.query = std::string(trim_unicode(query));
  r.limit = normalize_memory_search_limit(limit);
  MemoryListing listing = search_agent_memory(cwd, session_data_mode);
  r.memory_root = listing.memory_root;
  r.memory_root_exists = listing.memory_root_exists;
  r.zivo_home = listing.zivo_home;
  r.cwd = listing.cwd;
  // An empty query returns no hits, but with the roots, limit and search kind set.
  if (r.query.empty()) return r;
  const std::string needle = ascii_lower(r.query);
  for (const MemoryFileEntry& e : listing.entries) {
    const bool by_name = ascii_lower(e.name).find(needle) != std::string::npos ||
                         ascii_lower(e.relative_path).find(needle) != std::string::npos;
    const std::string lower_name = ascii_lower(e.name);
    bool by_content = false;
    std::string snippet;
    if (e.kind != "index" && !is_database_name(lower_name) && !lower_name.starts_with("index.sqlite")) {
      // Reads the file anew because the entry's preview is shortened and masked, so a match in it
      // would miss text.
      const WholeFile head = read_file_head(fs::path(e.path), kMemoryContentBytes, kMemoryHeadHow);
      if (head.read() && head.text.find('\0') == std::string::npos) {
        const std::string text = utf8_lossy(head.text);
        // ASCII lower-casing keeps the byte length, so this offset is valid in the unchanged text
        // too.
        const size_t at = ascii_lower(text).find(needle);
        if (at != std::string::npos) {
          by_content = true;
          snippet = redact_memory_text(build_match_snippet(text, at, needle.size()));
        }
      }
    }
    // A hit by name or path alone carries an empty snippet.
    if (!by_content && !by_name) continue;
    r.hits.push_back({e.path, e.name, e.relative_path, e.kind, e.workspace_slug, e.size, e.mtime_ms,
                      std::move(snippet), by_content, e.matched});
  }
  std::stable_sort(r.hits.begin(), r.hits.end(), [](const MemorySearchHit& a, const MemorySearchHit& b) {
    if (a.content_match != b.content_match) return a.content_match;
    return ascii_lower(a.relative_path) < ascii_lower(b.relative_path);
  });
  // Cutting after the sort drops name-only hits before content hits.
  if (r.hits.size() > r.limit) {
    r.hits.resize(r.limit);
    r.truncated = true;
  }
  return r;
}

// Refuses unless the path resolves to a regular file below the resolved memory root and its kind
// or name is one that may go. The order counts: location and file type are settled before the name
// is looked at.
Result<std::string> delete_memory_file_task(std::string_view path_arg, std::string_view session_data_mode) {
  const fs::path composed_root = agent_home_dir(session_data_mode) / "memory";
  std::error_code ec;
  const fs::path root = fs::canonical(composed_root, ec);
  if (ec) return fail(kOutsideStore);
  const fs::path given{std::string(path_arg)};
  const fs::path first = fs::canonical(given, ec);
  if (ec) return fail(kOutsideStore);
  // Both sides are canonical here, so a link inside the store that leads outside it is refused, as
  // is the root itself.
  if (!within(first, root) || first == root) return fail(kOutsideStore);
  const fs::file_status st = fs::status(first, ec);
  if (ec || !fs::is_regular_file(st)) return fail(kOutsideStore);
  const fs::path resolved = fs::canonical(given, ec);
  if (ec) return fail(fmt::format("cannot resolve path: {}", ec.message()));
  // The path is resolved a second time and refused when it now leads elsewhere.
  if (resolved != first) return fail(kOutsideStore);
  fs::path root_again = fs::canonical(composed_root, ec);
  if (ec) root_again = composed_root;
  const MemoryPathKind kind = classify_memory_path(relative_slash_path(root_again, resolved));
  // The four known kinds pass whatever their extension, so "app/sessions/x.txt" may go. Anything
  // else needs a name below: "app/notes.md" passes, "app/notes.txt" and "app/data.db" do not.
  if (kind.kind == "other") {
    const std::string name = resolved.filename().string();
    const std::string lower = ascii_lower(name);
    const bool allowed = !name.empty() && is_valid_utf8(name) &&
                         (lower.ends_with(".md") || lower.starts_with("index.sqlite") ||
                          ends_with_any(lower, {".sqlite", ".sqlite-wal", ".sqlite-shm"}));
    if (!allowed) return fail("refusing to delete non-memory file");
  }
  // Removes the resolved file; if a link was given, the link itself stays.
  fs::remove(resolved, ec);
  if (ec) return fail(fmt::format("delete failed: {}", ec.message()));
  const std::string shown = path_text(resolved);
  log::info(kMemoryLog, "agent_memory: deleted {}", shown);
  return shown;
}

}  // namespace morvet
