// What a diagnostic bundle reads from disk: log tails, the recent application logs and the agent trail.
#include "doctor/bundle_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/link_scope.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Status read_to_end(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

bool ends_with_any(std::string_view lowered, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return ends_with(lowered, s); });
}

void walk_folder(const fs::path& root, const fs::path& dir, int depth, std::vector<TrailFile>& out) {
  if (depth >= kAgentTrailMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    // A link is taken only when it leads to a place inside the folder being bundled: one pointing at
    // the user's credentials elsewhere must not carry them into the bundle.
    if (!link_stays_inside(p, root)) continue;
    std::error_code sec;
    const fs::file_status st = fs::status(p, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk_folder(root, p, depth + 1, out);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const auto modified = fs::last_write_time(p, sec);
    if (sec) continue;
    const fs::path rel = p.lexically_relative(root);
    std::string relative;
    if (rel.empty() || *rel.begin() == "..") {
      relative = p.has_filename() ? utf8_lossy(p.filename().string()) : std::string("file");
    } else {
      relative = utf8_lossy(rel.generic_string());
    }
    out.push_back(TrailFile{std::move(relative), p, modified});
  }
}

}  // namespace

Result<std::string> read_log_tail(const fs::path& path, uint64_t max_bytes) {
  const std::string shown = path_text(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", shown, errno_text(errno)));
  ScopedFd closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string text;
  uint64_t skipped = 0;
  if (size > max_bytes) {
    skipped = size - max_bytes;
    if (::lseek(fd, static_cast<off_t>(skipped), SEEK_SET) < 0) {
      return fail(fmt::format("seek {}: {}", shown, errno_text(errno)));
    }
  }
  if (auto r = read_to_end(fd, text); !r) return fail(fmt::format("read {}: {}", shown, r.error()));
  if (size > max_bytes) {
    // A cut inside a character starts at the next one instead, so the tail is still whole text.
    size_t lead = 0;
    while (lead < text.size() && lead < 3 && is_utf8_continuation(text[lead])) ++lead;
    text.erase(0, lead);
    skipped += lead;
  }
  if (!is_valid_utf8(text)) return fail(fmt::format("read {}: {}", shown, kNotUtf8));
  if (size <= max_bytes) return text;
  const std::string file = path.filename().string();
  const std::string name = is_valid_utf8(file) && !file.empty() ? file : std::string("log");
  return fmt::format("[…truncated {} bytes from start of {}…]\n", skipped, name) + text;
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
  walk_folder(root, root, 0, out);
  std::stable_sort(out.begin(), out.end(), [](const TrailFile& a, const TrailFile& b) { return a.modified > b.modified; });
  return out;
}

std::vector<TrailEntry> choose_agent_trail(const fs::path& root) {
  std::vector<TrailEntry> out;
  uint64_t total = 0;
  for (const TrailFile& f : walk_session_files(root)) {
    if (out.size() >= kAgentTrailMaxFiles || total >= kAgentTrailMaxBytes) break;
    const std::string lowered = ascii_lower(f.relative);
    if (ends_with(lowered, ".lock") || contains_any_of(lowered, {"secret", "auth.json"}) ||
        ends_with_any(lowered, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".mp4", ".zip"})) {
      continue;
    }
    if (!ends_with_any(lowered, {".json", ".jsonl", ".txt", ".log", ".md"})) continue;
    auto text = read_log_tail(f.path, kAgentTrailTailBytes);
    if (!text) continue;
    total += text->size();
    if (total > kAgentTrailMaxBytes && !out.empty()) break;
    std::string name = f.relative;
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back(TrailEntry{std::move(name), std::move(*text)});
  }
  return out;
}

}  // namespace morvet
