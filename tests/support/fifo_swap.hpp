// Calls raced against a FIFO exchanged in and out at a file's name, each given a bound to answer in. A
// call held at the FIFO (a reader that opens without O_NONBLOCK waits there for a writer) is let go by a
// writer's open and close once the race stops, so the test ends every thread it started.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "support/path_swapper.hpp"

namespace morvet::test {

// Makes a FIFO at `fifo`, exchanges it with `file` while `act` runs up to `calls` times, and returns how
// many calls answered within `bound` each; the first that does not ends the round.
inline int calls_answered_beside_fifo(const std::filesystem::path& file, const std::filesystem::path& fifo, int calls,
                                      const std::function<void()>& act,
                                      std::chrono::seconds bound = std::chrono::seconds(20)) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << fifo;
    return 0;
  }
  int answered = 0;
  std::future<void> held;
  {
    PathSwapper swapper(file, fifo);
    for (int i = 0; i < calls; ++i) {
      std::future<void> call = std::async(std::launch::async, act);
      if (call.wait_for(bound) != std::future_status::ready) {
        held = std::move(call);
        break;
      }
      call.get();
      ++answered;
    }
    swapper.stop();
  }
  while (held.valid() && held.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& name : {file, fifo}) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  if (held.valid()) held.get();
  return answered;
}

}  // namespace morvet::test
