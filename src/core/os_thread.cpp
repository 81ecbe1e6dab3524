// Operating-system threads: the start with its name, and the let-go.
#include "core/os_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace morvet {

Result<OsThread> OsThread::start(std::string name, std::function<void(std::stop_token)> job) {
  OsThread t;
  try {
    t.thread_ = std::jthread([job = std::move(job)](std::stop_token token) mutable { job(std::move(token)); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // Named from here, so that the name is there once the start has returned.
  pthread_setname_np(t.thread_.native_handle(), name.substr(0, 15).c_str());
  return t;
}

void OsThread::let_go() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace morvet
