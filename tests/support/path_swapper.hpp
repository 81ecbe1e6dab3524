// Two names of one folder exchanged again and again (renameat2 RENAME_EXCHANGE), for racing a reader or
// a writer against a link swapped in between its check and its use.
#pragma once
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace morvet::test {

// Swaps until stopped or destroyed.
class PathSwapper {
 public:
  PathSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        }) {}
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;
  ~PathSwapper() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace morvet::test
