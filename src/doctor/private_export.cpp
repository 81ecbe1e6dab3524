// The private folder of this user that every export and probe writes into, and new private files in it.
#include "doctor/private_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_io.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

Status write_fd_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  const fs::path p{std::string(name)};
  return fmt::format("{}-{}{}", p.stem().string(), n, p.extension().string());
}

}  // namespace

Result<fs::path> write_private_export(const fs::path& folder, std::string_view name, std::string_view contents) {
  for (int n = 0; n < 100; ++n) {
    const fs::path path = folder / numbered_name(name, n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("write temp: {}", errno_text(errno)));
    }
    Status wrote = write_fd_all(fd, contents);
    if (::close(fd) != 0 && wrote) wrote = fail(errno_text(errno));
    if (!wrote) {
      ::unlink(path.c_str());
      return fail(fmt::format("write temp: {}", wrote.error()));
    }
    return path;
  }
  return fail(fmt::format("write temp: {}", errno_text(EEXIST)));
}

std::optional<fs::path> private_export_dir() {
  std::error_code ec;
  fs::path temp_root = fs::temp_directory_path(ec);
  if (ec) temp_root = "/tmp";
  return ensure_private_probe_dir(temp_root);
}

std::optional<fs::path> ensure_private_probe_dir(const fs::path& temp_root) {
  const fs::path dir = temp_root / "morvet-gui-smj-probe";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // A shared temporary folder lets anyone create this name first: only our own plain folder will do.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace morvet
