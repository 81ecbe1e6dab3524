// The daily log file with a size cap: past the cap the day's file is rotated and a few rotations kept.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

namespace morvet {

inline constexpr uint64_t kDailyLogCapBytes = 64ull * 1024 * 1024;
inline constexpr int kDailyLogRotationsKept = 3;

class DailyLogFile {
 public:
  // `<dir>/<name>` where the name is that of the current UTC day (daily_log_file_name); when a line
  // would take the file past `cap` bytes it becomes `<name>.1` (`.1` becomes `.2` ..., the oldest of
  // `keep` goes) and a new file is started.
  DailyLogFile(std::filesystem::path dir, uint64_t cap = kDailyLogCapBytes, int keep = kDailyLogRotationsKept);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Appends each line and a line feed to the file of `name`, then flushes.
  void write(const std::string& name, const std::deque<std::string>& lines);

 private:
  void open(const std::string& name);
  void rotate();

  std::filesystem::path dir_;
  uint64_t cap_;
  int keep_;
  std::FILE* file_ = nullptr;
  std::string name_;
  uint64_t size_ = 0;
};

}  // namespace morvet
