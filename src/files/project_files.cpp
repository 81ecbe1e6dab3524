// Project-relative path handling and the in-app save.
#include "files/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "files/file_preview.hpp"
#include "core/paths.hpp"
#include "stores/path_scope.hpp"
#include "permissions/project_permissions.hpp"
#include "core/text_util.hpp"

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
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail("not a file: " + path_text(path));
  if (content.size() > kMaxSaveBytes) {
    return fail(fmt::format("file too large to save in-app (max {} bytes)", kMaxSaveBytes));
  }
  if (expected_mtime_ms && *expected_mtime_ms != 0) {
    uint64_t current = file_mtime_ms(path);
    if (current != 0 && current != *expected_mtime_ms) {
      return fail(fmt::format("CONFLICT: file changed on disk (mtime {}, expected {})", current, *expected_mtime_ms));
    }
  }
  // The process id alone would let two saves of one file share a temporary file; a counter and an
  // exclusive create keep every save's temporary file its own.
  static std::atomic<uint64_t> counter{0};
  const std::string fname = is_valid_utf8(path.filename().string()) ? path.filename().string() : "file";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path.parent_path() / fmt::format(".{}.zivo-save-{}-{}", fname, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail("write temp: " + os_error_project_files(errno));
  }
  if (fd < 0) return fail("write temp: " + os_error_project_files(EEXIST));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write temp: " + os_error_project_files(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return fail("rename into place: " + os_error_project_files(err));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat after write: " + os_error_project_files(errno));
  return FileWriteResult{display_name, path_text(path), static_cast<uint64_t>(st.st_size), file_mtime_ms(path)};
}

}  // namespace morvet
