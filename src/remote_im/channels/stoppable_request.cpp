// The request thread and the wait that a shutdown ends.
#include "remote_im/channels/stoppable_request.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/named_thread.hpp"

namespace morvet {

namespace {

struct PendingRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;
  Result<HttpResponse> outcome = fail("request not finished");
};

}  // namespace

std::optional<Result<HttpResponse>> request_unless_shutdown(ShutdownSignal& shutdown, std::string thread_name,
                                                            std::function<Result<HttpResponse>()> request) {
  auto pending = std::make_shared<PendingRequest>();
  const auto cb = shutdown.on_trigger([pending] {
    std::lock_guard<std::mutex> g(pending->mu);
    pending->stopped = true;
    pending->cv.notify_all();
  });
  auto status = try_spawn_named_thread(std::move(thread_name), [pending, request = std::move(request)] {
    auto r = request();
    std::lock_guard<std::mutex> g(pending->mu);
    pending->outcome = std::move(r);
    pending->done = true;
    pending->cv.notify_all();
  });
  if (!status) {
    shutdown.remove_callback(cb);
    return Result<HttpResponse>(fail(status.error()));
  }
  std::unique_lock<std::mutex> lk(pending->mu);
  pending->cv.wait(lk, [&] { return pending->done || pending->stopped; });
  const bool done = pending->done;
  lk.unlock();
  shutdown.remove_callback(cb);
  if (!done) return std::nullopt;
  return std::move(pending->outcome);
}

}  // namespace morvet
