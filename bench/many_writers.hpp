// Processes of the user holding files open for writing, as a desktop's browser and IDE do: a benchmark
// beside them. All are in one process group of their own, die with the benchmark, and are ended and
// reaped within a bound when the fixture goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace morvet_bench {

class ManyWriters {
 public:
  // `processes` children, each holding `descriptors` files of `dir` open for writing. A child that
  // could not start or open them is counted out (see started()).
  ManyWriters(int processes, int descriptors, const std::filesystem::path& dir) {
    std::vector<std::string> files;
    for (int i = 0; i < descriptors; ++i) {
      files.push_back((dir / ("held-" + std::to_string(i))).string());
      if (const int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    for (int p = 0; p < processes; ++p) {
      const pid_t child = ::fork();
      if (child < 0) break;
      if (child == 0) {
        // Only calls that take no lock: the benchmark may have other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, group_);
        ::close(ready[0]);
        for (const auto& f : files) {
          if (::open(f.c_str(), O_WRONLY | O_CLOEXEC) < 0) ::_exit(1);
        }
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
      }
      if (group_ == 0) group_ = child;
      ::setpgid(child, group_);
      children_.push_back(child);
    }
    ::close(ready[1]);
    // Each child's byte once it holds its files; a bound far above the work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    while (started_ < static_cast<int>(children_.size()) && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{ready[0], POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      started_ += static_cast<int>(n);
    }
    ::close(ready[0]);
  }

  ManyWriters(const ManyWriters&) = delete;
  ManyWriters& operator=(const ManyWriters&) = delete;

  // Every child killed, and each reaped within 60 s; one left over is named on stderr.
  ~ManyWriters() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    for (pid_t c : children_) ::kill(c, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> left = children_;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::vector<pid_t> still;
      for (pid_t c : left) {
        if (::waitpid(c, nullptr, WNOHANG) == 0) still.push_back(c);
      }
      left.swap(still);
      if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t c : left) std::fprintf(stderr, "many-writers fixture: process %d not reaped within 60 s\n", c);
  }

  // Children that hold their files.
  int started() const { return started_; }

 private:
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  int started_ = 0;
};

}  // namespace morvet_bench
