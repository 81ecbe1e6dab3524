// Writing the daily log file and rotating it at its size cap.
#include "core/log_file.hpp"

#include <sys/stat.h>

#include <system_error>

namespace morvet {

namespace fs = std::filesystem;

// Appends batches of lines to the file of the given name, counting bytes itself so the cap is
// checked before each line without a stat call. A new name makes write reopen; a line that would
// pass the cap makes it rotate, which shifts the numbered files and opens the same name afresh.
// Nothing here locks, so calls must not overlap.
DailyLogFile::DailyLogFile(fs::path dir, uint64_t cap, int keep) : dir_(std::move(dir)), cap_(cap), keep_(keep) {}

DailyLogFile::~DailyLogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void DailyLogFile::open(const std::string& name) {
  if (file_ != nullptr) std::fclose(file_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  file_ = std::fopen((dir_ / name).c_str(), "ae");
  name_ = name;
  size_ = 0;
  struct stat st {};
  if (file_ != nullptr && ::fstat(::fileno(file_), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

void DailyLogFile::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  const fs::path base = dir_ / name_;
  fs::remove(base.string() + "." + std::to_string(keep_), ec);
  // Runs from the highest number down so that no rename overwrites a file still to be moved: with
  // keep_ 3, .2 becomes .3, then .1 becomes .2.
  for (int i = keep_ - 1; i >= 1; --i) {
    fs::rename(base.string() + "." + std::to_string(i), base.string() + "." + std::to_string(i + 1), ec);
  }
  if (keep_ >= 1) fs::rename(base, base.string() + ".1", ec);
  else fs::remove(base, ec);
  open(name_);
}

void DailyLogFile::write(const std::string& name, const std::deque<std::string>& lines) {
  if (name != name_ || file_ == nullptr) open(name);
  if (file_ == nullptr) return;
  for (const auto& line : lines) {
    // A line alone larger than the cap still goes into a file of its own.
    if (size_ > 0 && size_ + line.size() + 1 > cap_) {
      rotate();
      if (file_ == nullptr) return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    size_ += line.size() + 1;
  }
  std::fflush(file_);
}

}  // namespace morvet
