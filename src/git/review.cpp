// Review bundle: status, numstat and the full diff merged by path, with diffs made for new files.
#include "git/review.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <map>

#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "git/diff_text.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Builds one JSON record per changed path from three git runs: status gives the letters and kind,
// numstat the line counts, and the diff against HEAD the text. Each run fills its own map keyed by
// the unquoted path, and the union of the keys drives the merge loop, so a path missing from one
// source is still listed with defaults. Untracked files have no section in git's diff, so theirs
// is made from the file on disk. A failed numstat or diff run only leaves its map empty.
constexpr size_t kMaxDiffChars = 1500000;
constexpr size_t kMaxFileDiffChars = 250000;
constexpr uintmax_t kMaxNewFileBytes = 131072;
constexpr size_t kBinarySniffBytes = 8000;

struct StatusEntry {
  std::string status;
  std::string kind;
};
struct CountEntry {
  int32_t added = 0;
  int32_t removed = 0;
  bool binary = false;
};

// Yields 0 for anything but a complete number in range: "12x", an empty text and an overflowing
// value all give 0. The plus sign is removed first because from_chars does not accept one.
int32_t parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

Command review_git(const std::string& folder, std::initializer_list<const char*> args) {
  Command cmd = git_command_in(folder);
  for (const char* a : args) cmd.args.push_back(a);
  return cmd;
}

// Adding as unsigned makes an overflow wrap, where signed addition would be undefined: 2147483647
// + 1 gives -2147483648.
int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A binary file sets the flag and leaves the diff empty; a file that cannot be shown at all is
// reported as no NewFileDiff instead.
struct NewFileDiff {
  std::optional<std::string> diff;
  bool binary = false;
  int32_t added = 0;
};

std::string new_file_header(const std::string& path, const char* mode, size_t lines) {
  return "diff --git a/" + path + " b/" + path + "\nnew file mode " + mode + "\n--- /dev/null\n+++ b/" + path +
         "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n";
}

// A link is shown as git shows one (its target text, mode 120000), never followed into what it names.
std::optional<NewFileDiff> new_file_diff(const std::string& path, const std::string& absolute) {
  // With lstat a link is examined itself; stat would report the file it points to and the link
  // branch below would never be taken.
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(PATH_MAX), '\0');
    ssize_t n = ::readlink(absolute.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink adds no terminating zero, so its return value is the one sign of where the target
    // text ends.
    target.resize(static_cast<size_t>(n));
    NewFileDiff out;
    out.diff = utf8_first_chars(new_file_header(path, "120000", 1) + "+" + utf8_lossy(target) +
                                    "\n\\ No newline at end of file\n",
                                kMaxFileDiffChars);
    out.added = 1;
    return out;
  }
  // Folders and other special files stop here, as do files over 131,072 bytes, before anything is
  // read.
  if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kMaxNewFileBytes) return std::nullopt;
  auto bytes = read_whole_file(absolute, kMaxNewFileBytes);
  if (!bytes) return std::nullopt;
  NewFileDiff out;
  if (std::string_view(*bytes).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    out.binary = true;
    return out;
  }
  // Text in another encoding gets no diff but is not flagged binary either.
  if (!is_valid_utf8(*bytes)) return std::nullopt;
  std::vector<std::string_view> lines;
  // A final newline ends the last line and does not open another: "a\nb\n" gives two lines,
  // "a\n\nb" three.
  for (size_t pos = 0; pos < bytes->size();) {
    size_t end = bytes->find('\n', pos);
    if (end == std::string::npos) end = bytes->size();
    lines.push_back(std::string_view(*bytes).substr(pos, end - pos));
    pos = end + 1;
  }
  std::string text = new_file_header(path, "100644", lines.size());
  for (auto line : lines) {
    text += '+';
    text.append(line);
    text += '\n';
  }
  out.diff = utf8_first_chars(text, kMaxFileDiffChars);
  // The count covers the whole file even when the diff text above was cut.
  out.added = static_cast<int32_t>(lines.size());
  return out;
}

}  // namespace

// A folder that fails the project check still gives a successful result, with available false and
// the reason filled in. An error is returned only when the status run itself fails to produce
// output; a non-zero exit of git status just leaves the status map empty.
Result<Json> git_review_bundle(std::string_view project_path) {
  Json result = {{"available", false}, {"branch", nullptr}, {"upstream", nullptr}, {"files", Json::array()},
                 {"totalAdded", 0},    {"totalRemoved", 0}, {"reason", nullptr}};
  auto checked = checked_git_project(project_path);
  if (!checked) {
    result["reason"] = checked.error();
    return result;
  }
  const std::string& folder = *checked;
  if (auto branch = git_current_branch(git_command_in(folder))) result["branch"] = *branch;
  std::string upstream =
      git_trimmed_stdout(run_git(review_git(folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"})));
  if (!upstream.empty()) result["upstream"] = upstream;

  std::map<std::string, StatusEntry> statuses;
  std::map<std::string, CountEntry> counts;
  std::map<std::string, std::string> diffs;

  auto status = run_git(review_git(folder, {"status", "--porcelain=v1", "--untracked-files=normal", "-z"}));
  if (!status) return fail(status.error());
  if (status->status.success()) {
    for (auto& rec : parse_status_records(status->stdout_bytes, unquote_git_path)) {
      statuses[rec.path] = {std::string{rec.x, rec.y}, git_status_kind(rec.x, rec.y)};
    }
  }

  auto numstat = run_git(review_git(folder, {"diff", "--numstat", "HEAD"}));
  if (numstat && numstat->status.success()) {
    // The lines are views into the decoded text, which is named so that it lives through the loop.
    const std::string numstat_text = utf8_lossy(numstat->stdout_bytes);
    for (std::string_view raw : text_lines(numstat_text)) {
      std::string line(raw);
      while (!line.empty() && trim_unicode(line.substr(line.size() - 1)).empty()) line.pop_back();
      std::string_view l = line;
      // A line such as "3\t1\tsrc/a.cpp" splits into added "3", removed "1" and the path. With
      // fewer than two tabs the path stays empty and the line is skipped below.
      size_t t1 = l.find('\t');
      std::string_view added = l.substr(0, t1);
      std::string_view removed, path_text;
      if (t1 != std::string_view::npos) {
        std::string_view rest = l.substr(t1 + 1);
        size_t t2 = rest.find('\t');
        removed = rest.substr(0, t2);
        if (t2 != std::string_view::npos) {
          path_text = rest.substr(t2 + 1);
          path_text = path_text.substr(0, path_text.find('\t'));
        }
      }
      // A rename reads "old => new" there; the file is listed under its new path.
      std::string path = unquote_git_path(numstat_new_path(path_text));
      if (path.empty()) continue;
      // Numstat prints "-" for both counts of a binary file.
      if (added == "-" || removed == "-") {
        counts[path] = {0, 0, true};
      } else {
        counts[path] = {parse_i32(added), parse_i32(removed), false};
      }
    }
  }

  auto diff = run_git(review_git(folder, {"diff", "--no-color", "--no-ext-diff", "HEAD"}));
  if (diff && diff->status.success()) {
    // The cut comes before the split, so files late in a huge diff may lose their section or part
    // of it; those found by status or numstat are still listed.
    std::string text = utf8_first_chars(utf8_lossy(diff->stdout_bytes), kMaxDiffChars);
    for (auto& section : split_diff_by_file(text)) {
      std::string key = unquote_git_path(section.path);
      if (key.empty()) continue;
      diffs[key] = utf8_first_chars(section.text, kMaxFileDiffChars);
    }
  }

  std::map<std::string, int> paths;  // byte order of the UTF-8 text
  // Indexing inserts the key, so a path known to several sources appears once.
  for (const auto& [p, _] : statuses) paths[p];
  for (const auto& [p, _] : counts) paths[p];
  for (const auto& [p, _] : diffs) paths[p];

  int32_t total_added = 0, total_removed = 0;
  Json& files = result["files"];
  for (const auto& [path, _] : paths) {
    // These defaults serve a path that numstat or the diff names but status does not.
    std::string status_text = " M", kind = "modified";
    if (auto it = statuses.find(path); it != statuses.end()) {
      status_text = it->second.status;
      kind = it->second.kind;
    }
    CountEntry c;
    if (auto it = counts.find(path); it != counts.end()) c = it->second;
    std::optional<std::string> diff_text;
    if (auto it = diffs.find(path); it != diffs.end()) diff_text = it->second;
    bool binary = c.binary || (diff_text && (diff_text->find("Binary files ") != std::string::npos ||
                                             diff_text->find("GIT binary patch") != std::string::npos));
    if (binary) diff_text.reset();
    // Fills in the counts from the diff text when numstat gave none for this path.
    if (!binary && diff_text && c.added == 0 && c.removed == 0) {
      auto lines = count_diff_lines(*diff_text);
      c.added = static_cast<int32_t>(lines.added);
      c.removed = static_cast<int32_t>(lines.removed);
    }
    const std::string absolute = join_repo_path(folder, path);
    if (kind == "untracked" && !diff_text && !binary) {
      if (auto made = new_file_diff(path, absolute)) {
        binary = made->binary;
        diff_text = made->diff;
        if (binary) c.added = c.removed = 0;
        if (made->diff) {
          c.added = made->added;
          c.removed = 0;
        }
      }
    }
    total_added = wrapping_add(total_added, c.added);
    total_removed = wrapping_add(total_removed, c.removed);
    // The totals are added before this test and the loop goes on, so they also cover files beyond
    // the listing limit.
    if (files.size() >= kMaxGitFiles) continue;
    files.push_back(Json{{"path", path},
                         {"absolutePath", absolute},
                         {"name", path_file_name(path)},
                         {"kind", kind},
                         {"status", status_text},
                         {"added", c.added},
                         {"removed", c.removed},
                         {"diff", diff_text ? Json(*diff_text) : Json(nullptr)},
                         {"binary", binary}});
  }
  result["totalAdded"] = total_added;
  result["totalRemoved"] = total_removed;
  result["available"] = true;
  return result;
}

}  // namespace morvet
