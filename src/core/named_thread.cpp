// Named background threads, started on the process's thread registry.
#include "core/named_thread.hpp"

#include "core/logging.hpp"
#include "core/thread_registry.hpp"

namespace morvet {

namespace {

void log_spawn_failure(const Status& st) {
  if (!st)
    log_emit(LogLevel::Error, "morvet_gui_lib::thread_registry", "failed to spawn named background task",
             {{"error", st.error()}});
}

}  // namespace

Status try_spawn_named_thread(std::string name, std::function<void()> job) {
  return thread_registry().start(std::move(name), std::move(job));
}

Status try_spawn_named_thread(std::string name, std::function<void(std::stop_token)> job) {
  return thread_registry().start(std::move(name), std::move(job));
}

void spawn_named_thread(std::string name, std::function<void()> job) {
  log_spawn_failure(try_spawn_named_thread(std::move(name), std::move(job)));
}

void spawn_named_thread(std::string name, std::function<void(std::stop_token)> job) {
  log_spawn_failure(try_spawn_named_thread(std::move(name), std::move(job)));
}

}  // namespace morvet
