// Operating-system threads: the start with its name, and the let-go.
#include "core/os_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace morvet {

Result<OsThread> OsThread::start(std::string name, std::function<void(std::stop_token)> job) {
  OsThread t;
  try {
    t.thread_ = std::jthread([name = std::move(name), job = std::move(job)](std::stop_token token) mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      job(std::move(token));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return t;
}

void OsThread::let_go() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace morvet
