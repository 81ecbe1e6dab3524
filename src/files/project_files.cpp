// Project-relative path handling and the in-app save.
#include "files/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "files/preview.hpp"
#include "core/paths.hpp"
#include "stores/path_scope.hpp"
#include "permissions/project_permissions.hpp"
#include "core/text_util.hpp"
#include "core/file_io.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

std::string os_error_project_files(int err) { return std::error_code(err, std::generic_category()).message(); }

bool has_prefix_components(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

void to_json(Json& j, const FileWriteResult& r) {
  j = Json{{"relativePath", r.relative_path}, {"absolutePath", r.absolute_path}, {"size", r.size},
           {"mtimeMs", r.mtime_ms}};
}

Result<fs::path> resolve_project_root(std::string_view project_path) {
  std::string_view trimmed = trim_unicode(project_path);
  if (trimmed.empty()) return fail("empty project root");
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail("project root not found: " + ec.message());
  if (!fs::is_directory(canon, ec)) return fail("project root is not a directory: " + std::string(project_path));
  if (!canonical_path_in_scope(canon.string())) return fail("project root is not a trusted project");
  return canon;
}

std::string normalize_relative_path(std::string_view relative) {
  std::string s(trim_unicode(relative));
  while (starts_with(s, "./")) s.erase(0, 2);
  size_t i = s.find_first_not_of('/');
  s = i == std::string::npos ? std::string() : s.substr(i);
  i = s.find_first_not_of('\\');
  s = i == std::string::npos ? std::string() : s.substr(i);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<fs::path> join_project_relative(const fs::path& root, std::string_view relative) {
  const std::string rel = normalize_relative_path(relative);
  if (rel.empty() || rel == ".") return root;
  fs::path out = root;
  for (const auto& comp : fs::path(rel)) {
    const std::string c = comp.string();
    if (c.empty() || c == ".") continue;
    if (c == "..") return fail("path escapes project root");
    if (comp.has_root_directory() || c == "/") return fail("absolute path not allowed");
    out /= comp;
  }
  if (!has_prefix_components(out, root)) return fail("path escapes project root");
  return out;
}

Status check_within_root(const fs::path& root, const fs::path& joined) {
  std::error_code ec;
  fs::path canon = fs::canonical(joined, ec);
  if (ec) return {};  // missing targets are reported by the caller's own check
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) canon_root = root;
  if (!has_prefix_components(canon, canon_root)) return fail("path escapes project root");
  return {};
}

Result<FileWriteResult> save_file_atomic(const fs::path& path, const std::string& display_name,
                                         std::string_view content, std::optional<uint64_t> expected_mtime_ms) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return fail("not a file: " + path_text(path));
  if (content.size() > kMaxSaveBytes) {
    return fail(fmt::format("file too large to save in-app (max {} bytes)", kMaxSaveBytes));
  }
  if (expected_mtime_ms && *expected_mtime_ms != 0) {
    uint64_t current = file_mtime_ms(path);
    if (current != 0 && current != *expected_mtime_ms) {
      return fail(fmt::format("CONFLICT: file changed on disk (mtime {}, expected {})", current, *expected_mtime_ms));
    }
  }
  // The new copy keeps the old one's bits: a private file stays private, a script stays executable.
  if (auto st = replace_whole_file(path, content, before.st_mode & 07777, "zivo-save"); !st) return fail(st.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat after write: " + os_error_project_files(errno));
  return FileWriteResult{display_name, path_text(path), static_cast<uint64_t>(st.st_size), file_mtime_ms(path)};
}

}  // namespace morvet
