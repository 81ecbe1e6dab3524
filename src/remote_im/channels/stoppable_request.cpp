// The abandonable request: a helper thread and a wait on its outcome or on the shutdown.
#include "remote_im/channels/stoppable_request.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/named_thread.hpp"

namespace morvet {

namespace {

struct StoppableRequestState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;
  Result<HttpResponse> outcome = fail("request not finished");
};

}  // namespace

std::optional<Result<HttpResponse>> request_unless_stopped(ShutdownSignal& shutdown, std::string thread_name,
                                                           std::function<Result<HttpResponse>()> call) {
  if (shutdown.triggered()) return std::nullopt;
  auto state = std::make_shared<StoppableRequestState>();
  const auto cb = shutdown.on_trigger([state] {
    std::lock_guard<std::mutex> g(state->mu);
    state->stopped = true;
    state->cv.notify_all();
  });
  auto spawned = try_spawn_named_thread(std::move(thread_name), [state, call = std::move(call)] {
    auto r = call();
    std::lock_guard<std::mutex> g(state->mu);
    state->outcome = std::move(r);
    state->done = true;
    state->cv.notify_all();
  });
  if (!spawned) {
    shutdown.remove_callback(cb);
    return Result<HttpResponse>(fail(spawned.error()));
  }
  std::unique_lock<std::mutex> lk(state->mu);
  state->cv.wait(lk, [&] { return state->done || state->stopped; });
  const bool done = state->done;
  lk.unlock();
  shutdown.remove_callback(cb);
  if (!done) return std::nullopt;
  return std::move(state->outcome);
}

}  // namespace morvet
