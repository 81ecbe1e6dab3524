// Named detached threads: the name, the exception guard and the start-failure log.
#include "core/named_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "core/logging.hpp"

namespace morvet {

namespace {

constexpr const char* kNamedThreadTarget = "morvet_gui_lib::process_util";

void run_guarded(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log_emit(LogLevel::Error, kNamedThreadTarget, "background task panicked (caught)", {{"thread", name}, {"panic", e.what()}});
  } catch (...) {
    log_emit(LogLevel::Error, kNamedThreadTarget, "background task panicked (caught)", {{"thread", name}, {"panic", "unknown panic"}});
  }
}

}  // namespace

Status try_spawn_named_thread(std::string name, std::function<void()> job) {
  try {
    std::thread([name = std::move(name), job = std::move(job)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_guarded(name, job);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void spawn_named_thread(std::string name, std::function<void()> job) {
  if (auto st = try_spawn_named_thread(std::move(name), std::move(job)); !st)
    log_emit(LogLevel::Error, kNamedThreadTarget, "failed to spawn named background task", {{"error", st.error()}});
}

}  // namespace morvet
