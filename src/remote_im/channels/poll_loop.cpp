// The poll loop: its one helper thread for the requests, the pauses, and the pause rule.
#include "remote_im/channels/poll_loop.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/named_thread.hpp"

namespace morvet {

// The helper thread's mailbox: one request at a time, its outcome, and whether the loop let it go.
struct PollLoop::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<Result<HttpResponse>()> job;
  LateOutcome late;
  std::optional<Result<HttpResponse>> outcome;
  bool busy = false;
  bool stopped = false;
  bool quit = false;
};

namespace {

Result<HttpResponse> run_poll_job(const std::function<Result<HttpResponse>()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return fail(std::string("poll request failed: ") + e.what());
  } catch (...) {
    return fail("poll request failed");
  }
}

// The rule's pause after a step that brought nothing; none after a reply that carried something or was empty.
const PollPause* poll_rule_pause(const PollPauseRule& rule, PollStep step) {
  switch (step) {
    case PollStep::Failed: return &rule.failed;
    case PollStep::ErrorStatus: return &rule.error_status;
    case PollStep::RateLimited: return &rule.rate_limited;
    case PollStep::Refused: return &rule.refused;
    case PollStep::Delivered:
    case PollStep::Empty:
    case PollStep::Stop: break;
  }
  return nullptr;
}

}  // namespace

PollLoop::PollLoop(std::shared_ptr<ShutdownSignal> shutdown, std::string thread_name, PollPauseRule rule,
                   PollClock clock)
    : shutdown_(std::move(shutdown)), thread_name_(std::move(thread_name)), rule_(rule), clock_(std::move(clock)) {}

PollLoop::~PollLoop() {
  if (!worker_) return;
  std::lock_guard<std::mutex> g(worker_->mu);
  worker_->quit = true;
  worker_->cv.notify_all();
}

std::chrono::steady_clock::time_point PollLoop::now() const {
  return clock_.now ? clock_.now() : std::chrono::steady_clock::now();
}

bool PollLoop::pause(std::chrono::milliseconds delay, bool watch_shutdown) {
  const ShutdownSignal* watched = watch_shutdown ? shutdown_.get() : nullptr;
  if (clock_.wait) return clock_.wait(delay, watched);
  if (watched != nullptr) return watched->wait_for(delay);
  std::this_thread::sleep_for(delay);
  return false;
}

// True when the shutdown ended the pause.
bool PollLoop::pause_after(PollStep step, std::chrono::steady_clock::duration took, net::DoublingPause& backoff) {
  const PollPause* p = poll_rule_pause(rule_, step);
  if (p == nullptr || !p->backs_off) backoff.reset();
  if (p == nullptr) return step == PollStep::Empty && took < kEarlyPollWindow && pause(rule_.early_empty, true);
  return pause(p->backs_off ? backoff.take() : p->delay, p->watch_shutdown);
}

Status PollLoop::run(const std::function<PollStep()>& poll) {
  net::DoublingPause backoff(rule_.backoff_first, rule_.backoff_max);
  for (;;) {
    if (shutdown_->triggered()) return {};
    const auto sent = now();
    const PollStep step = poll();
    if (step == PollStep::Stop) return {};
    if (pause_after(step, now() - sent, backoff)) return {};
  }
}

std::optional<Result<HttpResponse>> PollLoop::request(std::function<Result<HttpResponse>()> call, LateOutcome late) {
  if (shutdown_->triggered()) return std::nullopt;
  if (!worker_) {
    auto w = std::make_shared<Worker>();
    auto spawned = spawn_named_thread(thread_name_, [w] {
      std::unique_lock<std::mutex> lk(w->mu);
      for (;;) {
        w->cv.wait(lk, [&] { return w->quit || w->job != nullptr; });
        if (!w->job) return;
        auto job = std::move(w->job);
        w->job = nullptr;
        lk.unlock();
        auto r = run_poll_job(job);
        job = nullptr;
        lk.lock();
        if (w->quit) {
          // Nobody waits for it any more: the request's own late handler takes what came.
          auto late = std::move(w->late);
          lk.unlock();
          if (late) late(std::move(r));
          return;
        }
        w->outcome = std::move(r);
        w->cv.notify_all();
      }
    });
    if (!spawned) return Result<HttpResponse>(fail(spawned.error()));
    worker_ = std::move(w);
  }
  const std::shared_ptr<Worker> w = worker_;
  {
    std::lock_guard<std::mutex> g(w->mu);
    // A request abandoned for the shutdown may still run; nothing follows it.
    if (w->busy || w->stopped) return std::nullopt;
    w->busy = true;
    w->outcome.reset();
    w->job = std::move(call);
    w->late = std::move(late);
    w->cv.notify_all();
  }
  const auto cb = shutdown_->on_trigger([w] {
    std::lock_guard<std::mutex> g(w->mu);
    w->stopped = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(w->mu);
  w->cv.wait(lk, [&] { return w->outcome.has_value() || w->stopped; });
  std::optional<Result<HttpResponse>> out;
  if (w->outcome) {
    out = std::move(w->outcome);
    w->outcome.reset();
    w->busy = false;
  } else {
    w->quit = true;
  }
  lk.unlock();
  shutdown_->remove_callback(cb);
  return out;
}

}  // namespace morvet
