// What a diagnostic bundle reads from disk: log tails, the recent application logs and the agent trail.
#include "doctor/bundle_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/open_inside.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reads what is left of `fd`, no more than `cap` bytes (a log still written to grows while it is read).
Status read_to_end(int fd, std::string& out, uint64_t cap) {
  char buf[65536];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), cap - out.size())));
  }
  return {};
}

bool ends_with_any(std::string_view lowered, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return ends_with(lowered, s); });
}

fs::file_time_type modified_of(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return fs::file_time_type::clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

InsideOpen inside_root(const fs::path& root) {
  InsideOpen how;
  how.flags = O_RDONLY | O_NONBLOCK;
  how.links = InsideLinks::Inside;
  how.root = root;
  return how;
}

// Every entry is opened from the root's descriptor: a link is taken only when it leads to a place
// inside the folder being bundled (one pointing at the user's credentials elsewhere must not carry
// them into the bundle), and what is then listed or recorded is what was opened.
void walk_folder(int root_fd, const fs::path& root, int dir_fd, const fs::path& rel_dir, int depth,
                 std::vector<TrailFile>& out) {
  if (depth >= kAgentTrailMaxDepth) return;
  for (const auto& name : folder_names(dir_fd)) {
    const fs::path rel = rel_dir / name;
    auto opened = open_inside(root_fd, rel, inside_root(root));
    if (!opened) continue;
    struct stat st {};
    if (::fstat(opened->fd.fd, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_folder(root_fd, root, opened->fd.fd, rel, depth + 1, out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(TrailFile{utf8_lossy(rel.generic_string()), root / rel, modified_of(st), rel});
  }
}

Result<std::string> read_tail_fd(int fd, const std::string& shown, const std::string& file, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("read {}: {}", shown, file_type_words(st.st_mode) + ", not a regular file"));
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string text;
  uint64_t skipped = 0;
  if (size > max_bytes) {
    skipped = size - max_bytes;
    if (::lseek(fd, static_cast<off_t>(skipped), SEEK_SET) < 0) {
      return fail(fmt::format("seek {}: {}", shown, errno_text(errno)));
    }
  }
  if (auto r = read_to_end(fd, text, max_bytes); !r) return fail(fmt::format("read {}: {}", shown, r.error()));
  if (size > max_bytes) {
    // A cut inside a character starts at the next one instead, so the tail is still whole text.
    size_t lead = 0;
    while (lead < text.size() && lead < 3 && is_utf8_continuation(text[lead])) ++lead;
    text.erase(0, lead);
    skipped += lead;
  }
  if (!is_valid_utf8(text)) return fail(fmt::format("read {}: {}", shown, kNotUtf8));
  if (size <= max_bytes) return text;
  const std::string name = is_valid_utf8(file) && !file.empty() ? file : std::string("log");
  return fmt::format("[…truncated {} bytes from start of {}…]\n", skipped, name) + text;
}

}  // namespace

Result<std::string> read_log_tail(const fs::path& path, uint64_t max_bytes) {
  const std::string shown = path_text(path);
  // Without blocking: a FIFO at a log's name is refused by the look on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", shown, errno_text(errno)));
  ScopedFd closer{fd};
  return read_tail_fd(fd, shown, path.filename().string(), max_bytes);
}

Result<std::optional<std::string>> read_judged_tail(const fs::path& folder, const fs::path& rel, uint64_t max_bytes,
                                                    const PrivateFiles& private_files, PlaceRule place) {
  const fs::path path = folder / rel;
  const std::string shown = path_text(path);
  auto file = open_judged_file(folder, rel, InsideLinks::Inside, private_files, place);
  if (!file) {
    if (file.error().kind == OpenRefusal::Private || file.error().kind == OpenRefusal::Link) return std::nullopt;
    const int err = file.error().kind == OpenRefusal::NotAFile ? EINVAL : file.error().err;
    return fail(fmt::format("open {}: {}", shown, errno_text(err)));
  }
  auto text = read_tail_fd(file->fd.fd, shown, path.filename().string(), max_bytes);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> read_home_text(const fs::path& home, const fs::path& name,
                                          const PrivateFiles& private_files) {
  auto file = open_judged_file(home, name, InsideLinks::Inside, private_files, PlaceRule::Ignore);
  if (!file) return std::nullopt;
  auto text = read_whole_fd(file->fd.fd, kConfigFileCap, path_text(home / name));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Result<std::vector<BundleLogFile>> recent_log_files(const fs::path& logs_dir) {
  std::vector<BundleLogFile> out;
  std::error_code ec;
  if (!fs::is_directory(logs_dir, ec)) return out;
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> found;
  fs::directory_iterator it(logs_dir, ec), end;
  if (ec) return fail(fmt::format("read logs: {}", ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("read logs: {}", ec.message()));
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;
    const auto modified = fs::last_write_time(it->path(), fec);
    if (fec) continue;
    found.push_back(Candidate{it->path(), modified});
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  for (size_t i = 0; i < found.size() && i < kRecentLogCount; ++i) {
    const std::string file = found[i].path.filename().string();
    const std::string name = is_valid_utf8(file) ? file : fmt::format("log-{}.txt", i);
    if (contains_any_of(ascii_lower(name), {"secret", "auth", "token"})) continue;
    out.push_back(BundleLogFile{name, found[i].path});
  }
  return out;
}

std::vector<TrailFile> walk_session_files(const fs::path& root) {
  std::vector<TrailFile> out;
  auto root_fd = open_folder(root);
  if (!root_fd) return out;
  walk_folder(root_fd->fd, root, root_fd->fd, fs::path(), 0, out);
  std::stable_sort(out.begin(), out.end(), [](const TrailFile& a, const TrailFile& b) { return a.modified > b.modified; });
  return out;
}

std::vector<TrailEntry> choose_agent_trail(const fs::path& root) {
  std::vector<TrailEntry> out;
  uint64_t total = 0;
  const PrivateFiles private_files = current_private_files();
  for (const TrailFile& f : walk_session_files(root)) {
    if (out.size() >= kAgentTrailMaxFiles || total >= kAgentTrailMaxBytes) break;
    const std::string lowered = ascii_lower(f.relative);
    if (ends_with(lowered, ".lock") || contains_any_of(lowered, {"secret", "auth.json"}) ||
        ends_with_any(lowered, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".mp4", ".zip"})) {
      continue;
    }
    if (!ends_with_any(lowered, {".json", ".jsonl", ".txt", ".log", ".md"})) continue;
    // Opened again from the root's descriptor and judged by what was opened: a link swapped in since
    // the walk, or a home's secret file linked in under a trail name, is skipped.
    auto text = read_judged_tail(root, f.place, kAgentTrailTailBytes, private_files, PlaceRule::Judge);
    if (!text || !*text) continue;
    total += (*text)->size();
    if (total > kAgentTrailMaxBytes && !out.empty()) break;
    std::string name = f.relative;
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back(TrailEntry{std::move(name), std::move(**text)});
  }
  return out;
}

}  // namespace morvet
