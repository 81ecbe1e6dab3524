// Placing a prepared export file where the user chooses with the Save dialog.
#include "doctor/save_dialog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/named_thread.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"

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

// Whether two paths name one file: their canonical forms agree, or both exist as the same file.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea);
  const fs::path cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb && ca == cb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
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

Result<Json> pick_save_path(platform::Shell* shell, const fs::path& prepared, std::string_view title,
                            std::string_view proposed_name, std::string_view filter_name,
                            const std::vector<std::string>& extensions) {
  const fs::path last = prepared.filename();
  const std::string own = last.string();
  const bool usable = !own.empty() && own != "." && own != ".." && is_valid_utf8(own);
  const std::string proposed = usable ? own : std::string(proposed_name);
  std::optional<std::string> chosen;
  if (shell != nullptr) {
    chosen = shell->save_file(title, proposed, {platform::DialogFilter{std::string(filter_name), extensions}});
  }
  std::error_code ec;
  fs::path kept = prepared;
  if (chosen) {
    const fs::path target{*chosen};
    // Copying the file onto itself would truncate it and the removal would then lose it.
    if (same_file(target, prepared)) return fail("copy archive: the chosen file is the exported file itself");
    fs::copy_file(prepared, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("copy archive: {}", ec.message()));
    fs::remove(prepared, ec);
    kept = target;
  }
  const std::string shown = path_text(kept);
  spawn_named_thread("reveal-export", [shown] { (void)reveal_in_finder(shown); });
  Json size = nullptr;
  const auto bytes = fs::file_size(kept, ec);
  if (!ec) size = static_cast<uint64_t>(bytes);
  return Json{{"ok", true}, {"path", shown}, {"sizeBytes", size}};
}

}  // namespace morvet
