// Named background threads, started on the process's thread registry.
#include "core/named_thread.hpp"

#include "core/logging.hpp"

namespace morvet {

Result<ThreadHandle> spawn_named_thread(std::string name, ThreadJob job) {
  auto started = thread_registry().start(std::move(name), std::move(job));
  if (!started)
    log_emit(LogLevel::Error, "morvet_gui_lib::thread_registry", "failed to spawn named background task",
             {{"error", started.error()}});
  return started;
}

}  // namespace morvet
