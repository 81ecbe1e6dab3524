// The skill roots, the SKILL.md path guard, skill names and the new-skill template, and the file work
// behind creating, reading and saving a skill.
#include "mcp/skill_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "files/preview.hpp"
#include "files/fs_resolve.hpp"
#include "files/project_files.hpp"
#include "mcp/text_words.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Settles where skills may live and runs each read, save and creation through one path check
// before a file is touched. A read takes its roots from collect_skill_roots; a save or a creation
// takes them from collect_skill_write_roots, which leaves out the roots of an unknown project.
// ensure_path_in_skill_roots then compares the wanted path with those roots, first as written and
// then with links followed, and the callers go on with the path it returns, not the one they were
// given. No state is kept here between calls: the roots are rebuilt each time.
constexpr const char* kSkillEditLog = "morvet_gui_lib::skill_edit";
constexpr size_t kSkillNameMin = 2;
constexpr size_t kSkillNameMax = 64;
constexpr size_t kSkillTextMax = 2000;

// Keeps the order of first appearance, so a project that is the home folder itself adds no second
// copy of the same roots.
void push_unique_root(std::vector<fs::path>& roots, fs::path p) {
  for (const auto& r : roots) {
    if (path_components_eq(r, p)) return;
  }
  roots.push_back(std::move(p));
}

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> skill_path_parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // "/a/b/" iterates as "/", "a", "b" and ""; the empty last part would otherwise pass for the
    // file name.
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Judges the path as written, without touching the disk. Whole components are compared, so a
// folder named "..a" passes.
bool has_dot_component(const fs::path& p) {
  for (const auto& c : skill_path_parts(p)) {
    if (c == "." || c == "..") return true;
  }
  return false;
}

// A path that cannot be resolved, for example because it does not exist yet, is compared as
// written.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Set resolve_roots when p is already resolved: under a home folder reached through a link, a
// resolved path equals a root only once the root is resolved too.
bool matches_any_root(const fs::path& p, const std::vector<fs::path>& roots, bool resolve_roots) {
  for (const auto& r : roots) {
    if (skill_root_matches(p, resolve_roots ? canonical_or_same(r) : r)) return true;
  }
  return false;
}

// Where the path really is: its existing part with links followed, the rest as written.
fs::path resolved_as_far_as_exists(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

// A project's skills folder counts only where it really lies inside the project: a link out of a
// (perhaps cloned) project must not steer reads and writes to another place.
bool really_inside(const fs::path& path, const fs::path& folder) {
  // Both sides are resolved, so a project opened through a link still contains its own skills
  // folder.
  return path_starts_with(resolved_as_far_as_exists(path), canonical_or_same(folder));
}

bool is_known_project(std::string_view trimmed) {
  const fs::path wanted(trimmed);
  const fs::path wanted_real = canonical_or_same(wanted);
  for (const auto& project : load_projects()) {
    const fs::path p(project.path);
    // A project counts when its stored path equals the wanted one either as written or with links
    // followed on both sides.
    if (path_components_eq(p, wanted) || path_components_eq(canonical_or_same(p), wanted_real)) return true;
  }
  return false;
}

std::string upper_first(std::string_view piece) {
  std::string out(piece);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The search goes on after the inserted text, so one pass can leave new matches: four newlines
// with three replaced by two become three. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string trim_end_unicode(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty()) return {};
  // Relies on trim_unicode returning a view into s: the distance between the two starts is the
  // leading space to keep. For "  ab " that is 2 + 2 = 4 bytes, giving "  ab".
  return std::string(s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size()));
}

// stat follows links, so a link to a regular file counts; a failed stat gives false.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The three user roots are listed whether or not they exist. The project's roots come last, and
// only after their real place has been checked.
std::vector<fs::path> collect_skill_roots(const std::optional<std::string>& project_path) {
  std::vector<fs::path> roots;
  const fs::path home = user_home_dir();
  push_unique_root(roots, home / ".zivo" / "skills");
  push_unique_root(roots, home / ".morvet" / "skills");
  push_unique_root(roots, app_home_dir() / "agent-home" / "skills");
  if (project_path) {
    const std::string_view trimmed = trim_unicode(*project_path);
    if (!trimmed.empty()) {
      const fs::path project(trimmed);
      for (const fs::path& root : {project / ".zivo" / "skills", project / ".morvet" / "skills"}) {
        // A project without a .zivo folder still gets its root, because the missing part is taken
        // as written; creating the first skill there depends on that.
        if (really_inside(root, project)) push_unique_root(roots, root);
      }
    }
  }
  return roots;
}

std::vector<fs::path> collect_skill_write_roots(const std::optional<std::string>& project_path) {
  // Only a non-blank path that is not among the stored projects loses its two roots; a blank one
  // adds none in either branch.
  if (project_path && !trim_unicode(*project_path).empty() && !is_known_project(trim_unicode(*project_path))) {
    return collect_skill_roots(std::nullopt);
  }
  return collect_skill_roots(project_path);
}

bool skill_root_matches(const fs::path& a, const fs::path& b) {
  if (path_components_eq(a, b)) return true;
  return replace_all(path_text(a), "\\", "/") == replace_all(path_text(b), "\\", "/");
}

// Checks run from the text of the path to the disk. The result is the canonical path when the file
// exists, otherwise the path rebuilt from its parts.
Result<fs::path> ensure_path_in_skill_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  // Must come first: the parent folders below are taken from the text, and with ".." in it they
  // would not be the folders the system opens.
  if (has_dot_component(path)) return fail("path not allowed: traversal");
  const auto parts = skill_path_parts(path);
  if (parts.empty()) return fail("path not allowed: only SKILL.md may be edited");
  const std::string file = parts.back().string();
  if (!is_valid_utf8(file) || ascii_lower(file) != "skill.md") return fail("path not allowed: only SKILL.md may be edited");
  if (parts.size() < 2) return fail("path not allowed: invalid skill name");
  const std::string folder_name = parts[parts.size() - 2].string();
  if (folder_name.empty() || !is_valid_utf8(folder_name)) return fail("path not allowed: invalid skill name");
  if (ascii_lower(folder_name) == "bundled") return fail("path not allowed: bundled skills are read-only");
  fs::path file_path;
  // Rebuilding from the parts drops a trailing separator, so parent_path() gives the skill's
  // folder and not the file's own name.
  for (const auto& p : parts) file_path /= p;
  if (path.is_absolute() && !file_path.is_absolute()) file_path = fs::path("/") / file_path;
  const fs::path folder = file_path.parent_path();
  const fs::path root = folder.parent_path();
  if (!matches_any_root(root, roots, false)) {
    log_emit(LogLevel::Warn, kSkillEditLog, "skill_edit: denied path outside allowlisted skills roots",
             {{"path", path_text(path)}});
    return fail("path not allowed: outside known skills roots");
  }
  struct stat lst {};
  struct stat st {};
  // lstat looks at the link itself while stat below follows it; together they tell a dangling link
  // from a plain missing file.
  const bool is_link = ::lstat(file_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (::stat(file_path.c_str(), &st) != 0) {
    // A link that leads nowhere could be created through; a missing file must still sit in a folder
    // that really lies in a root.
    if (is_link) return fail("path not allowed: dangling SKILL.md link");
    std::error_code ec;
    // When the folder is missing as well, there is nothing to resolve yet and the match as written
    // decides; create_skill checks the real place again once it has made the folder.
    if (fs::exists(folder, ec)) {
      const fs::path real_folder = canonical_or_same(folder);
      if (!matches_any_root(real_folder.parent_path(), roots, true)) return fail("path not allowed: outside known skills roots");
    }
    return file_path;
  }
  std::error_code ec;
  // Follows links in the file and in its folders, so the grandparent compared below is the real
  // one and the roots have to be resolved too.
  const fs::path real = fs::canonical(file_path, ec);
  if (ec) return fail(fmt_path_not_found_error(ec.message()));
  const fs::path grand = real.parent_path().parent_path();
  if (grand.empty()) return fail("path not allowed: outside skills root");
  if (!matches_any_root(grand, roots, true)) return fail("path not allowed: outside known skills roots");
  return real;
}

// Works byte by byte and drops what is not an ASCII letter, digit, dash, underscore or space:
// "My_Skill!! v2" becomes "my-skill-v2", and "Café" becomes "caf".
Result<std::string> sanitize_skill_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return fail("skill name is required");
  std::string kept;
  for (char raw : trimmed) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_' || c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      // Looks at what was kept, not at the input, so dashes parted only by dropped characters also
      // merge: "a-!-b" gives "a-b".
      if (c == '-' && !kept.empty() && kept.back() == '-') continue;
      kept.push_back(c);
    }
  }
  while (!kept.empty() && kept.front() == '-') kept.erase(kept.begin());
  while (!kept.empty() && kept.back() == '-') kept.pop_back();
  // Lengths are taken after the cleaning, so a name made only of dropped characters ends here as
  // too short. What is kept is ASCII, so bytes equal characters.
  if (kept.size() < kSkillNameMin) {
    return fail(fmt::format("skill name too short (min {} characters after sanitize)", kSkillNameMin));
  }
  if (kept.size() > kSkillNameMax) return fail(fmt::format("skill name too long (max {} characters)", kSkillNameMax));
  // ensure_path_in_skill_roots refuses a folder of this name, so such a skill could not be saved.
  if (kept == "bundled") return fail("skill name is reserved");
  return kept;
}

std::string normalize_skill_text(std::string_view text) {
  std::string s = replace_all(std::string(text), "\r\n", "\n");
  s = std::string(trim_unicode(s));
  if (s.empty()) return s;
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    const std::string_view line = std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    lines.push_back(trim_end_unicode(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Lines are stripped before blank runs are shortened, so lines holding only spaces count as
  // blank: "a\n  \n \nb" becomes "a\n\nb". The replacement repeats because one pass can leave
  // three newlines in a row.
  s = join_lines(lines);
  while (s.find("\n\n\n") != std::string::npos) s = replace_all(s, "\n\n\n", "\n\n");
  // The limit counts bytes, not characters. The cut can leave a space or a newline at the end,
  // hence the second trim.
  if (s.size() > kSkillTextMax) s = trim_end_unicode(utf8_cut_bytes(s, kSkillTextMax));
  return s;
}

std::string build_skill_md(std::string_view raw_name, std::string_view description) {
  auto sanitized = sanitize_skill_name(raw_name);
  // A name that was sanitized before comes out unchanged; one that sanitizing refuses is used
  // trimmed and in lower case instead of failing.
  const std::string name = sanitized ? *sanitized : ascii_lower(trim_unicode(raw_name));
  const std::string normalized = normalize_skill_text(description);
  std::string front;
  if (normalized.empty()) {
    front = "Describe what this skill does and when to use it (include trigger phrases).";
  } else {
    // The description has to fit on one front-matter line, since apply_skill_front_matter reads
    // line by line; line breaks therefore become single spaces here, while the body keeps them.
    for (const auto word : split_unicode_whitespace(normalized)) {
      if (!front.empty()) front.push_back(' ');
      front += word;
    }
    front = replace_all(front, "\"", "\\\"");
  }
  const std::string body = normalized.empty() ? std::string("Describe the workflow this skill should automate.") : normalized;
  std::string title;
  size_t start = 0;
  // Each dash-separated piece becomes a capitalized word: "my-skill-v2" gives "My Skill V2".
  for (;;) {
    const size_t dash = name.find('-', start);
    const std::string piece = name.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (start > 0) title.push_back(' ');
    title += upper_first(piece);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (trim_unicode(title).empty()) title = name;
  return fmt::format(
      "---\nname: {}\ndescription: {}\n---\n\n# {}\n\n{}\n\n## Steps\n\n"
      "1. Clarify the goal with the user if anything is ambiguous.\n"
      "2. Perform the task following the instructions above.\n"
      "3. Summarize what you did and any follow-ups.\n",
      name, front, title, body);
}

// Never overwrites a skill file it finds: that one is reported with already_existed set. Otherwise
// the folder is made only after the root, the path and the real location have passed, and its
// location is checked again before the file is written.
Result<SkillCreateResult> create_skill(std::string_view raw_name, std::string_view description,
                                       const std::optional<std::string>& project_path,
                                       const std::optional<std::string>& raw_scope) {
  auto name = sanitize_skill_name(raw_name);
  if (!name) return fail(name.error());
  const std::string scope = ascii_lower(trim_unicode(raw_scope.value_or("user")));
  fs::path root;
  if (scope.empty() || scope == "user" || scope == "global") {
    // This root depends on the saved settings, so it too must be found among the write roots
    // below.
    root = agent_home_dir(load_settings().sessionDataMode) / "skills";
  } else if (scope == "project") {
    const std::string_view project = project_path ? trim_unicode(*project_path) : std::string_view{};
    if (project.empty()) return fail("project scope requires an active project path");
    if (has_dot_component(fs::path(project))) return fail("invalid project path");
    // New project skills go under .zivo, even though .morvet is a root as well.
    root = fs::path(project) / ".zivo" / "skills";
  } else {
    return fail(fmt::format("invalid skill scope '{}' (expected user or project)", scope));
  }
  // The write roots are what stops an unknown project: its path gets through the scope branch but
  // then matches no root.
  const auto roots = collect_skill_write_roots(project_path);
  if (!matches_any_root(root, roots, false)) {
    log_emit(LogLevel::Warn, kSkillEditLog, "skill_create: root not in allowlisted skills roots", {{"root", path_text(root)}});
    return fail("path not allowed: outside known skills roots");
  }
  const fs::path folder = root / *name;
  if (has_dot_component(folder)) return fail("path not allowed: traversal");
  auto target = ensure_path_in_skill_roots(folder / "SKILL.md", roots);
  if (!target) return fail(target.error());
  if (regular_file(*target)) return SkillCreateResult{path_text(*target), *name, path_text(root), false, true};
  // Checked on the resolved place before anything is created: the skill's folder stays in its root.
  if (!really_inside(folder, resolved_as_far_as_exists(root))) return fail("path not allowed: outside known skills roots");
  std::error_code ec;
  // Makes missing parents too, the root included; a folder that is already there is no error.
  fs::create_directories(folder, ec);
  if (ec) return fail("create skill directory: " + ec.message());
  // The folder may have come into being as a link since the check: its real place must be a root.
  if (!matches_any_root(canonical_or_same(folder).parent_path(), roots, true)) {
    return fail("path not allowed: outside known skills roots");
  }
  const std::string text = build_skill_md(*name, description);
  if (text.size() > kSkillEditMaxBytes) return fail(fmt::format("template too large (max {} bytes)", kSkillEditMaxBytes));
  if (auto st = replace_whole_file(*target, text, std::nullopt, "zivo-skill-create"); !st) {
    const std::string& e = st.error();
    // 12 and 19 are the lengths of the two prefixes tested; a prefix and its number must change
    // together.
    if (e.starts_with("write temp: ")) return fail("write temp SKILL.md: " + e.substr(12));
    if (e.starts_with("rename into place: ")) return fail("create SKILL.md: " + e.substr(19));
    return fail(e);
  }
  return SkillCreateResult{path_text(*target), *name, path_text(root), true, false};
}

Result<fs::path> normalize_skill_file_path(std::string_view raw) {
  const std::string_view trimmed = trim_unicode(raw);
  if (trimmed.empty()) return fail("empty path");
  // A NUL would end the path early in the system calls, so the file opened would not be the one
  // checked.
  if (trimmed.find('\0') != std::string_view::npos) return fail("invalid path");
  fs::path p(trimmed);
  if (has_dot_component(p)) return fail("path not allowed: traversal");
  const auto parts = skill_path_parts(p);
  if (!parts.empty() && ascii_lower(parts.back().string()) == "skill.md") return p;
  // "/r/foo" becomes "/r/foo/SKILL.md", while "/r/foo/skill.md" is kept as it is. Roots are not
  // looked at here; both callers pass the result to ensure_path_in_skill_roots.
  return p / "SKILL.md";
}

Result<SkillReadResult> read_skill_file(std::string_view raw, const std::optional<std::string>& project_path) {
  auto requested = normalize_skill_file_path(raw);
  if (!requested) return fail(requested.error());
  // Reads use the wider root list, so a skill of a project that is not stored can be read but not
  // saved.
  auto path = ensure_path_in_skill_roots(*requested, collect_skill_roots(project_path));
  if (!path) return fail(path.error());
  struct stat st {};
  if (!regular_file(*path)) return fail("not a file: " + path_text(*path));
  if (::stat(path->c_str(), &st) != 0) return fail("stat: " + errno_text(errno));
  // Tested before reading, so an oversized file is refused without being loaded; the read gets the
  // same cap because the file may grow in between.
  if (static_cast<uint64_t>(st.st_size) > kSkillEditMaxBytes) {
    return fail(fmt::format("file too large to edit in-app (max {} bytes)", kSkillEditMaxBytes));
  }
  auto text = read_whole_file(*path, kSkillEditMaxBytes);
  if (!text) return fail("read: " + text.error());
  // Invalid text is refused, not repaired: a repaired copy saved back would change the file's
  // bytes.
  if (!is_valid_utf8(*text)) return fail("read: stream did not contain valid UTF-8");
  // The name is that of the real folder, not the one in the front matter. The time can go back to
  // write_skill_file as expected_mtime_ms, so a change made meanwhile shows up as a conflict.
  return SkillReadResult{path_text(*path), path_text(path->parent_path().filename()), std::move(*text),
                         static_cast<uint64_t>(st.st_size), file_mtime_ms(*path)};
}

Result<SkillWriteResult> write_skill_file(std::string_view raw, std::string_view content,
                                          std::optional<uint64_t> expected_mtime_ms,
                                          const std::optional<std::string>& project_path) {
  auto requested = normalize_skill_file_path(raw);
  if (!requested) return fail(requested.error());
  auto path = ensure_path_in_skill_roots(*requested, collect_skill_write_roots(project_path));
  if (!path) return fail(path.error());
  // The resolved path is walked from "/" with no link on its way.
  const SaveTarget to{"/", path->relative_path(), InsideLinks::Refuse, path_text(*path), *path};
  auto saved = save_file_atomic(to, content, expected_mtime_ms);
  if (!saved) return fail(saved.error());
  return SkillWriteResult{saved->absolute_path, saved->size, saved->mtime_ms};
}

}  // namespace morvet
