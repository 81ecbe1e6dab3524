// What a diagnostic bundle reads from disk: log tails, the recent application logs and the agent
// CLI's own files of one session.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/time_format.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

inline constexpr uint64_t kAppLogTailBytes = 524288;
inline constexpr uint64_t kAgentTrailTailBytes = 786432;
inline constexpr size_t kRecentLogCount = 12;
inline constexpr size_t kAgentTrailMaxFiles = 24;
inline constexpr uint64_t kAgentTrailMaxBytes = 6291456;
// Folders this deep below the session folder are not read.
inline constexpr int kAgentTrailMaxDepth = 5;

// The file whole, or, when longer than `max_bytes`, "[…truncated {n} bytes from start of {name}…]\n"
// and its last bytes. A cut inside a character moves to the next character, counted in n. Errors:
// "open {}: {}", the size's system text, "seek {}: {}", "read {}: {}" (text that is not UTF-8 too).
Result<std::string> read_log_tail(const std::filesystem::path& path, uint64_t max_bytes);

// The same for `rel` below `folder`, opened from the folder's descriptor (links only while they stay
// inside it) and judged by what was opened: nothing for a link out or a home's secret file (by identity,
// and by place unless `place` says the folder is the home's own), a refused open as "open {}: {}".
Result<std::optional<std::string>> read_judged_tail(const std::filesystem::path& folder,
                                                    const std::filesystem::path& rel, uint64_t max_bytes,
                                                    const PrivateFiles& private_files, PlaceRule place);

// The application home's own file `name` (its settings) as UTF-8 text, opened from the home's
// descriptor and judged by identity: nothing when missing, unreadable, not UTF-8 or a secret file.
std::optional<std::string> read_home_text(const std::filesystem::path& home, const std::filesystem::path& name,
                                          const PrivateFiles& private_files);

struct BundleLogFile {
  std::string name;  // the entry's name below "logs/"
  std::filesystem::path path;
};

// Of the 12 newest regular files of `logs_dir`, those whose names do not speak of secrets, auth or
// tokens. A missing folder (or a file in its place) gives none; "read logs: {}" when it cannot be listed.
Result<std::vector<BundleLogFile>> recent_log_files(const std::filesystem::path& logs_dir);

struct TrailFile {
  std::string relative;  // "/" separated, below the session folder
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  std::filesystem::path place;  // below the session folder, as it was walked
};

// Every regular file up to four folder levels below `root`, newest first; unreadable parts are skipped.
std::vector<TrailFile> walk_session_files(const std::filesystem::path& root);

struct TrailEntry {
  std::string name;  // the entry's name below "agent/"
  std::string text;  // the file's tail, not yet redacted
};

// The trail's stored files: at most 24 of the text kinds, newest first, about 6 MiB in all; lock files,
// secrets, auth.json and media are never taken, and unreadable files are skipped.
std::vector<TrailEntry> choose_agent_trail(const std::filesystem::path& root);

}  // namespace morvet
