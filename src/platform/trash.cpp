// The freedesktop trash: an info record created first (its exclusive creation reserves the name),
// then a rename of the entry into files/.
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/form_decode.hpp"
#include "core/paths.hpp"

namespace morvet::platform {

namespace fs = std::filesystem;

namespace {

fs::path home_trash_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path data = xdg && *xdg ? fs::path(xdg) : user_home_dir() / ".local" / "share";
  return data / "Trash";
}

// The mount point holding `p`: the last ancestor on the same device.
fs::path volume_top(const fs::path& p, dev_t dev) {
  fs::path top = p;
  for (fs::path cur = p.parent_path(); !cur.empty(); cur = cur.parent_path()) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = cur;
    if (cur == cur.root_path()) break;
  }
  return top;
}

Status trash_into(const fs::path& trash, int dir_fd, const std::string& entry, const std::string& info_path_value) {
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  ::chmod(trash.c_str(), 0700);
  const std::string& base = entry;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", info_path_value, date);
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    const fs::path info = trash / "info" / (name + ".trashinfo");
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    const bool wrote = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    const fs::path dest = trash / "files" / name;
    struct stat st {};
    if (!wrote || ::lstat(dest.c_str(), &st) == 0) {
      ::unlink(info.c_str());
      if (!wrote) return fail("cannot write the trash record");
      continue;
    }
    if (::renameat(dir_fd, entry.c_str(), AT_FDCWD, dest.c_str()) != 0) {
      const int err = errno;
      ::unlink(info.c_str());
      return fail(errno_text(err));
    }
    return {};
  }
  return fail("no free name in the trash");
}

}  // namespace

Status move_to_trash(int dir_fd, const std::string& name, const fs::path& absolute) {
  struct stat entry_st {};
  if (::fstatat(dir_fd, name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("could not move to Trash: " + errno_text(errno));
  const fs::path home_trash = home_trash_dir();
  std::error_code ec;
  fs::create_directories(home_trash, ec);
  struct stat trash_st {};
  const bool same_volume = ::stat(home_trash.c_str(), &trash_st) == 0 && trash_st.st_dev == entry_st.st_dev;
  if (same_volume) {
    auto st = trash_into(home_trash, dir_fd, name, percent_encode_component(absolute.string(), "/"));
    if (!st) return fail("could not move to Trash: " + st.error());
    return {};
  }
  const fs::path top = volume_top(absolute, entry_st.st_dev);
  const fs::path volume_trash = top / fmt::format(".Trash-{}", ::getuid());
  const std::string relative = absolute.lexically_relative(top).string();
  auto st = trash_into(volume_trash, dir_fd, name, percent_encode_component(relative, "/"));
  if (!st) return fail("could not move to Trash: " + st.error());
  return {};
}

}  // namespace morvet::platform
