// Bounded breadth-first search of a project tree and wildcard lookup in one folder.
#include "files/fs_tree_search.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>

#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Finds a file below a root from the tail of a path, or a file in one folder from a wildcard
// pattern. For the first, find_in_project_tree takes ever shorter tails from
// path_suffix_candidates and gives each to search_candidate, which walks the tree within a budget
// and answers only when it has exactly one hit. For the second, glob_in_dir lists a single folder
// and tests its names with wildcard_match. Folders that cannot be read count as having no match,
// so callers see a path or nothing, not an error.
constexpr std::array<std::string_view, 15> kIgnoredNames = {
    "out", ".git", "dist", "venv", "build", ".next", "repos", ".venv", "target", "vendor", ".cache", ".turbo",
    "coverage", "__pycache__", "node_modules"};
// Folders with these names are walked before others, so the budget is spent on them first.
constexpr std::array<std::string_view, 14> kPriorityDirs = {
    "src", "ops", "docs", "wiki", "memory", "02-plan", "projects", "playbook", "programs", "03-build", "knowledge",
    "04-review", "05-handoff", "01-research"};

// Applied to files as well as folders, so a file named "build" is not found either. The name of
// the search root is not tested.
bool is_ignored(std::string_view name) {
  return std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end();
}
bool is_priority(std::string_view name) {
  return std::find(kPriorityDirs.begin(), kPriorityDirs.end(), name) != kPriorityDirs.end();
}

std::string strip_dot_slash(std::string s) {
  while (starts_with(s, "./")) s.erase(0, 2);
  return s;
}

// A bare name must equal the whole file name; a comparison of endings would let "a.cpp" hit
// "data.cpp".
bool entry_matches(const fs::directory_entry& e, const std::string& candidate, bool bare) {
  if (bare) return path_text(e.path().filename()) == candidate;
  std::string p = path_text(e.path());
  std::replace(p.begin(), p.end(), '\\', '/');
  return ends_with(p, "/" + candidate) || ends_with(p, candidate);
}

// True when the entry's own type (links not followed) is a folder.
bool own_type_is_dir(const fs::directory_entry& e, bool& readable) {
  std::error_code ec;
  // A link to a folder is therefore not entered, which keeps the walk free of loops; it is matched
  // by name like a file.
  auto st = e.symlink_status(ec);
  readable = !ec;
  return !ec && fs::is_directory(st);
}

std::optional<fs::path> search_candidate(const fs::path& root, const std::string& candidate) {
  const bool bare = candidate.find('/') == std::string::npos;
  const size_t budget = bare ? kTreeSearchBudgetBare : kTreeSearchBudgetPath;
  std::vector<fs::path> matches;
  std::deque<fs::path> queue;
  {
    // The root's own entries are listed in full and do not count against the budget.
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> side;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& e = *it;
      const std::string name = e.path().filename().string();
      if (is_ignored(name)) continue;
      bool readable = true;
      if (!own_type_is_dir(e, readable)) {
        if (entry_matches(e, candidate, bare)) matches.push_back(e.path());
      } else if (is_priority(name)) {
        queue.push_back(e.path());
      } else {
        side.push_back(e.path());
      }
    }
    // Appended after the listing, so the root's priority folders stand ahead in the queue.
    for (auto& s : side) queue.push_back(std::move(s));
  }
  size_t counter = 0;
  bool stop = false;
  while (!stop) {
    if (queue.empty() || counter >= budget) break;
    fs::path dir = queue.front();
    queue.pop_front();
    if (matches.size() >= 2) break;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::path> side;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++counter;
      // The budget counts entries, not folders, and the one that reaches it is not examined: a
      // budget of 5 would look at 4.
      if (counter >= budget) {
        stop = true;
        break;
      }
      const auto& e = *it;
      const std::string name = e.path().filename().string();
      if (is_ignored(name)) continue;
      bool readable = true;
      if (!own_type_is_dir(e, readable)) {
        if (entry_matches(e, candidate, bare)) {
          matches.push_back(e.path());
          // A second hit already makes the answer ambiguous, so walking on could not help.
          if (matches.size() >= 2) {
            stop = true;
            break;
          }
        }
      } else if (is_priority(name)) {
        // Goes to the front, so a priority subfolder is walked before folders already waiting,
        // even those nearer the root.
        queue.push_front(e.path());
      } else {
        side.push_back(e.path());
      }
    }
    if (matches.size() >= 2) break;
    for (auto& s : side) queue.push_back(std::move(s));
  }
  // A lone hit counts even if the budget ended the walk early. Several hits give nothing, and the
  // caller goes on to a shorter tail.
  if (matches.size() == 1) return matches.front();
  return std::nullopt;
}

}  // namespace

// Lists the tails of a path, longest first and at most kMaxSuffixComponents names long:
// "/app/src/a.cpp" gives "app/src/a.cpp", "src/a.cpp" and "a.cpp" if the limit allows three.
std::vector<std::string> path_suffix_candidates(std::string_view path) {
  std::string s = strip_dot_slash(std::string(trim_unicode(path)));
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t lead = s.find_first_not_of('/');
  s = lead == std::string::npos ? std::string() : s.substr(lead);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    std::string piece = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Dropping empty pieces makes "a//b" equal to "a/b" and guarantees that back() below has a
    // character to read.
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.empty()) return {};
  // A drive such as "C:" is no folder name and could not match in the tree.
  if (pieces.front().back() == ':') pieces.erase(pieces.begin());
  if (pieces.empty()) return {};
  std::vector<std::string> out;
  const size_t n = pieces.size();
  // The count stops at 1, so the unsigned k does not wrap.
  for (size_t k = std::min(n, kMaxSuffixComponents); k >= 1; --k) {
    std::string joined;
    for (size_t i = n - k; i < n; ++i) {
      if (!joined.empty()) joined += '/';
      joined += pieces[i];
    }
    out.push_back(joined);
  }
  return out;
}

std::optional<fs::path> find_in_project_tree(const fs::path& root, std::string_view target) {
  // The most specific tail wins. Each one starts a new walk with its own budget, so a miss costs
  // up to one budget per tail.
  for (const auto& candidate : path_suffix_candidates(target)) {
    if (auto found = search_candidate(root, candidate)) return found;
  }
  return std::nullopt;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*c" and "abcc" the star grows from nothing to "b" and then "bc", and the final "c"
      // matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end may stand for nothing, so "a*" accepts "a".
  return p == pattern.size();
}

std::optional<fs::path> glob_in_dir(const fs::path& base, std::string_view pattern_text) {
  std::string s = strip_dot_slash(std::string(trim_unicode(pattern_text)));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.find_first_of("*?") == std::string::npos) return std::nullopt;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string piece = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.empty()) return std::nullopt;
  const std::string name_pattern = pieces.back();
  if (name_pattern.find_first_of("*?") == std::string::npos) return std::nullopt;
  fs::path dir = base;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].find_first_of("*?") != std::string::npos) return std::nullopt;
    dir /= pieces[i];
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> hits;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // Links are not followed here, so a link to a file is no hit.
    if (sec || !fs::is_regular_file(st)) continue;
    std::string name = path_text(it->path().filename());
    if (wildcard_match(name_pattern, name)) hits.emplace_back(std::move(name), it->path());
  }
  if (hits.empty()) return std::nullopt;
  // Listing order is unspecified, so the hits are ranked: shorter names first, then by lower-cased
  // name. For "*.log", "b.log" and "a.log" come before "long.log", and "a.log" is returned.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return unicode_lower(a.first) < unicode_lower(b.first);
  });
  return hits.front().second;
}

}  // namespace morvet
