// What one migration scan reads through: the home folders and the file probes, with an optional
// in-memory view that stands for the disk.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

struct ScanContext {
  std::string home;
  std::string app_support;
  // When present, these stand for every file (path → text) and every folder on disk.
  std::optional<std::map<std::string, std::string>> files;
  std::optional<std::set<std::string>> dirs;
};

// The base with the components appended, as normalised path text.
std::string join_path(std::string_view base, std::initializer_list<std::string_view> components);
// Links followed; false on any fault.
bool scan_dir_exists(const ScanContext& ctx, std::string_view path);
bool scan_file_exists(const ScanContext& ctx, std::string_view path);
// The whole file as UTF-8; nothing when missing, unreadable or not UTF-8, or when the file (or a folder
// on its way down from `root`) is a link out of `root`: the client's own folder or the project read, so
// a planted link cannot hand a private file of the user to the import.
std::optional<std::string> scan_read_text(const ScanContext& ctx, std::string_view root, std::string_view path);
// Entry names in byte order; empty when the folder cannot be listed or is reached through a link out
// of `root`.
std::vector<std::string> scan_list_dir(const ScanContext& ctx, std::string_view root, std::string_view dir);

}  // namespace morvet
