// A store's lock held from a test's own process, as another program that holds the store holds it.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/file_identity.hpp"
#include "core/scoped_fd.hpp"

namespace morvet::test {

// The file at `lock_path` locked, once it is still the file at that name: a writer of the app removes the name
// before it lets the lock go, so a file opened before that is nobody's lock any more and is opened again. None (a
// negative descriptor) when it is not held within `patience`, a writer that keeps it locked included.
inline ScopedFd hold_store_lock(const std::filesystem::path& lock_path,
                                std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  do {
    ScopedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat held {
    }, named{};
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock.fd, &held) == 0 &&
        ::stat(lock_path.c_str(), &named) == 0 && identity_of(held) == identity_of(named))
      return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return ScopedFd(-1);
}

}  // namespace morvet::test
