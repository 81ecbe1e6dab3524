// What a diagnostic bundle reads from disk: log tails, the recent application logs and the agent
// CLI's own files of one session.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/time_format.hpp"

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
