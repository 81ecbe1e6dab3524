// Resolution of loosely written paths: elisions, home paths, project, siblings, tree search.
#include "files/fs_resolve.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "agent_env/cli_probe.hpp"
#include "files/fs_tree_search.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/file_io.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Takes path text as an agent printed it and looks for one file, going from the most exact reading
// to the loosest. clean_input removes elision marks and turns backslashes into slashes; what
// remains decides the branch, absolute or relative. Direct joins and wildcard lookups are tried
// before any relative path reaches the tree search, and the first hit ends the work. A hit leaves
// either through canonical_or_error with its links resolved, or through as_is exactly as the
// search found it.
Result<fs::path> canonical_or_error(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(fmt_path_not_found_error(ec.message()));
  return c;
}

// The parent's sub-folders other than the project itself, in listing order.
std::vector<fs::path> sibling_dirs(const fs::path& parent, const fs::path& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (!is_directory_path(p) || path_components_eq(p, project)) continue;
    out.push_back(p);
  }
  return out;
}

// Keeps only the part of the text that can be relied on after an elision: "/home/u/.../src/a.cpp"
// and ".../src/a.cpp" both become "src/a.cpp". The single-character ellipsis is three bytes in
// UTF-8, the same as three dots, so one erase length serves both.
std::string clean_input(const std::string& input, bool& elided) {
  std::string s = input;
  std::replace(s.begin(), s.end(), '\\', '/');
  elided = false;
  while (s.size() >= 3 && (starts_with(s, "...") || starts_with(s, "\xE2\x80\xA6"))) {
    s.erase(0, 3);
    size_t i = s.find_first_not_of('/');
    s = i == std::string::npos ? std::string() : s.substr(i);
    elided = true;
  }
  for (const char* marker : {"/.../", "/\xE2\x80\xA6/"}) {
    // The last marker counts, since anything before it may have gaps.
    size_t pos = s.rfind(marker);
    if (pos != std::string::npos) {
      s = s.substr(pos + std::string_view(marker).size());
      elided = true;
    }
  }
  while (starts_with(s, "./")) s.erase(0, 2);
  // "a/...//b" leaves "/b" at this point; without the strip it would be taken for an absolute
  // path.
  if (elided) {
    size_t i = s.find_first_not_of('/');
    s = i == std::string::npos ? std::string() : s.substr(i);
  }
  // Text made only of marks, such as "...", falls back to the input, so the result is not empty.
  if (s.empty()) s = input;
  return s;
}

}  // namespace

std::string fmt_path_not_found_error(const std::string& os_error) { return "path not found: " + os_error; }

Result<fs::path> resolve_agent_path(const std::optional<std::string>& project, std::string_view path,
                                    fs::path* as_found) {
  // Where the search stopped, before its links were resolved: a caller compares it with what it opens.
  auto found_at = [as_found](const fs::path& p) {
    // Written before canonical runs, so it may be set even when that call then fails. It becomes
    // an empty path when no absolute form can be made.
    if (as_found != nullptr) {
      std::error_code ec;
      const fs::path abs = fs::absolute(p, ec);
      *as_found = ec ? fs::path() : abs.lexically_normal();
    }
  };
  // Hides the namespace function of the same name so that no exit can forget found_at; the
  // qualified call reaches the hidden one.
  auto canonical_or_error = [&](const fs::path& p) {
    found_at(p);
    return morvet::canonical_or_error(p);
  };
  auto as_is = [&](const fs::path& p) -> Result<fs::path> {
    found_at(p);
    return p;
  };
  const std::string input(trim_unicode(path));
  if (input.empty()) return fail("empty path");
  // System calls end a path at the NUL, so the checks would look at a shorter path than the text
  // holds.
  if (input.find('\0') != std::string::npos) return fail("invalid path");
  bool elided = false;
  std::string cleaned = clean_input(input, elided);
  if (cleaned == "~" || starts_with(cleaned, "~/") || starts_with(cleaned, "~\\")) {
    cleaned = path_text(expand_home_path(cleaned));
    std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  }
  const std::optional<fs::path> proj =
      project && is_directory_path(fs::path(*project)) ? std::optional<fs::path>(fs::path(*project)) : std::nullopt;
  // Needs a usable project first; a project given as the bare name "app" has no parent path, and
  // the steps beside the project are then skipped.
  const std::optional<fs::path> parent =
      proj && proj->has_parent_path() && is_directory_path(proj->parent_path()) ? std::optional<fs::path>(proj->parent_path())
                                                                      : std::nullopt;
  const std::string not_a_file = "not a file: " + cleaned;

  if (starts_with(cleaned, "/")) {
    if (is_regular_file_path(cleaned)) return canonical_or_error(cleaned);
    if (proj) {
      if (auto found = find_in_project_tree(*proj, cleaned)) return as_is(*found);
      if (parent) {
        // Serves absolute paths from another location: for "/work/app/a.cpp" the tail "app/a.cpp"
        // can exist beside the project. Longer tails are tried first.
        for (const auto& cand : path_suffix_candidates(cleaned)) {
          if (is_regular_file_path(*parent / cand)) return as_is(*parent / cand);
        }
      }
    }
    return fail(not_a_file);
  }

  std::string rel = cleaned;
  while (starts_with(rel, "./")) rel.erase(0, 2);
  if (!proj) return fail(not_a_file);
  if (is_regular_file_path(*proj / rel)) return canonical_or_error(*proj / rel);
  // The literal name was tested just above, so a file whose name really contains "*" wins over the
  // pattern. A pattern without a hit falls through to the later steps.
  if (rel.find_first_of("*?") != std::string::npos) {
    if (auto g = glob_in_dir(*proj, rel)) return canonical_or_error(*g);
    if (parent) {
      if (auto g = glob_in_dir(*parent, rel)) return canonical_or_error(*g);
      for (const auto& sib : sibling_dirs(*parent, *proj)) {
        if (auto g = glob_in_dir(sib, rel)) return canonical_or_error(*g);
      }
    }
  }
  if (parent) {
    if (is_regular_file_path(*parent / rel)) return canonical_or_error(*parent / rel);
    for (const auto& sib : sibling_dirs(*parent, *proj)) {
      if (is_regular_file_path(sib / rel)) return canonical_or_error(sib / rel);
    }
  }
  if (auto found = find_in_project_tree(*proj, cleaned)) return as_is(*found);
  if (parent) {
    const fs::path relp(rel);
    if (relp.begin() != relp.end()) {
      const fs::path first = *relp.begin();
      if (is_directory_path(*parent / first)) {
        if (auto found = find_in_project_tree(*parent / first, cleaned)) return as_is(*found);
      }
    }
    size_t names = 0;
    for (const auto& c : relp) {
      const std::string s = c.string();
      if (!s.empty() && s != "." && s != ".." && s != "/") ++names;
    }
    // A lone name is not searched for in the sibling trees; "src/a.cpp" counts two names and is.
    if (names >= 2) {
      for (const auto& sib : sibling_dirs(*parent, *proj)) {
        if (auto found = find_in_project_tree(sib, cleaned)) return as_is(*found);
      }
    }
  }
  return fail(not_a_file);
}

}  // namespace morvet
