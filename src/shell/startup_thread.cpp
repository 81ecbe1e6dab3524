// A joined thread with a stack of a chosen size, and the definition built on one.
#include "shell/startup_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>

#include "core/errno_text.hpp"

namespace morvet {

namespace {

// Runs a callable to its end on a thread with a chosen stack size, and builds the application
// definition that way. The caller blocks in the join, so the body is passed by address and may
// capture the caller's locals by reference. Failures come back as values: status 1 when the thread
// cannot be set up, kDefinitionFailureStatus when the build itself reports an error.
void* startup_thread_main(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(fmt::format("thread attributes: {}", errno_text(e)));
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attr, &startup_thread_main, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(fmt::format("start-up thread: {}", errno_text(e)));
  pthread_join(thread, nullptr);
  return {};
}

std::expected<AppDefinition, StartupFailure> build_app_context_on_startup_thread(
    EmbeddedAssetParts assets, const std::function<Result<AppDefinition>(EmbeddedAssetParts)>& build) {
  std::optional<Result<AppDefinition>> built;
  if (auto st = run_on_stack(kStartupStackBytes, [&] { built.emplace(build(assets)); }); !st) {
    return std::unexpected(StartupFailure{1, st.error()});
  }
  // A good status from run_on_stack means the body was joined, so `built` holds a value here.
  if (!*built) return std::unexpected(StartupFailure{kDefinitionFailureStatus, built->error()});
  return std::move(**built);
}

}  // namespace morvet
