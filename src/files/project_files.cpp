// Project-relative path handling and the in-app save.
#include "files/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/file_io.hpp"
#include "core/open_inside.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "files/preview.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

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

Result<FileWriteResult> save_file_atomic(const SaveTarget& target, std::string_view content,
                                         std::optional<uint64_t> expected_mtime_ms) {
  const std::string not_a_file = "not a file: " + path_text(target.reply_path);
  // What is replaced is the file opened below the folder and judged by what was opened (a regular file,
  // no private file by place or identity), in its folder entered without a link, under the name it was
  // found by: a link swapped in on the way after any check by name takes nothing outside.
  auto root = open_folder(target.root);
  if (!root) return fail(open_fault_text(open_fault(root.error()), not_a_file));
  InsideOpen how;
  how.flags = O_RDONLY | O_NONBLOCK;
  how.links = target.links;
  how.root = target.root;
  auto opened = open_inside(root->fd, target.rel, how);
  const fs::path place = opened ? opened->place : fs::path();
  auto judged = judge_opened(std::move(opened), current_private_files());
  if (!judged) return fail(open_fault_text(judged.error(), not_a_file));
  if (content.size() > kMaxSaveBytes) {
    return fail(fmt::format("file too large to save in-app (max {} bytes)", kMaxSaveBytes));
  }
  if (expected_mtime_ms && *expected_mtime_ms != 0) {
    const uint64_t current = mtime_ms_of(judged->st);
    if (current != 0 && current != *expected_mtime_ms) {
      return fail(fmt::format("CONFLICT: file changed on disk (mtime {}, expected {})", current, *expected_mtime_ms));
    }
  }
  // Its folder entered with no link on the way, so a folder swapped for a link since is refused.
  InsideOpen in_folder;
  in_folder.flags = O_RDONLY | O_DIRECTORY;
  auto folder = open_inside(root->fd, place.parent_path(), in_folder);
  if (!folder) return fail(open_fault_text(open_fault(folder.error()), not_a_file));
  const std::string name = path_text(place.filename());
  struct stat named {};
  if (::fstatat(folder->fd.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != judged->st.st_dev ||
      named.st_ino != judged->st.st_ino)
    return fail(not_a_file);
  // The new copy keeps the old one's bits: a private file stays private, a script stays executable.
  AtomicReplaceOptions replace;
  replace.mode = judged->st.st_mode & 07777;
  if (auto done = atomic_replace_bytes(folder->fd.fd, name, content, replace); !done)
    return fail(fmt::format("{}: {}", commit_step_name(done.error().step), errno_text(done.error().err)));
  struct stat st {};
  if (::fstatat(folder->fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("stat after write: " + errno_text(errno));
  return FileWriteResult{target.display_name, path_text(target.reply_path), static_cast<uint64_t>(st.st_size),
                         mtime_ms_of(st)};
}

}  // namespace morvet
