// Reading git's text output: quoted paths, a unified diff cut per file, and a file diff's line counts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

struct DiffSection {
  std::string path;
  std::string text;
};

struct DiffLineCounts {
  uint32_t added = 0;
  uint32_t removed = 0;
};

// Quotes and C-style escapes removed (octal bytes, \n \r \t, escaped quotes), backslashes to '/'.
std::string unquote_git_path(std::string_view text);
// One section per "diff --git " header, keyed by the file's new path; line feeds only.
std::vector<DiffSection> split_diff_by_file(std::string_view diff);
// Added and removed lines of one file's section; the file header lines before the first hunk are not counted.
DiffLineCounts count_diff_lines(std::string_view section);
// The new path of a --numstat path text: "old => new" and "dir/{old => new}/rest" give the new side.
std::string numstat_new_path(std::string_view text);

}  // namespace morvet
