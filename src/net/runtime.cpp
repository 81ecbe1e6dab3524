// The shared runtime: an Asio context on a few threads for timers and sockets, a thread pool for blocking work.
#include "net/runtime.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/long_wait.hpp"
#include "core/thread_registry.hpp"

namespace morvet::runtime {

namespace {

constexpr unsigned kEventThreads = 3;
constexpr unsigned kBlockingThreads = 24;
// Threads of the pool waiting long (a store held by another process) are not counted against
// kBlockingThreads, so that they leave the pool's other work running; at most this many wait so at once.
constexpr unsigned kMaxLongWaits = 512;
constexpr const char* kRuntimeTarget = "morvet_gui_lib::runtime";

// A task of the blocking pool with the moment it was queued.
using QueuedTask = std::pair<std::function<void()>, std::chrono::steady_clock::time_point>;

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // The event threads and the pool's: the runtime's own registries, so that the process registry's stop
  // (which a test may run between its cases) leaves them running, and the runtime's shutdown ends them
  // with its bound.
  ThreadRegistry event_threads;
  ThreadRegistry pool_threads;
  // The blocking pool, under busy_mu: its queue, its threads (started as work comes, up to
  // kBlockingThreads plus those in a long wait), and the tasks now running, for the shutdown's bounded
  // wait; none starts once it is stopping.
  std::mutex busy_mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<QueuedTask> queue;
  size_t workers = 0;
  size_t idle_workers = 0;
  size_t long_waits = 0;
  size_t busy = 0;
  bool stopping = false;
};

std::mutex g_mu;
Runtime* g_rt = nullptr;  // never freed: a task let go at shutdown may still touch it

void run_guarded_runtime(const std::function<void()>& task);
void start_pool_worker(Runtime& r);

void run_event_loop(Runtime* r) {
  for (;;) {
    try {
      r->io.run();
      return;
    } catch (const std::exception& e) {
      log::error(kRuntimeTarget, "runtime task failed: {}", e.what());
    }
  }
}

Runtime& rt() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_rt == nullptr) {
    g_rt = new Runtime();
    for (unsigned i = 0; i < kEventThreads; ++i) {
      auto started = g_rt->event_threads.start(fmt::format("runtime-io-{}", i), [r = g_rt] { run_event_loop(r); });
      if (!started) log::error(kRuntimeTarget, "runtime event thread did not start: {}", started.error());
    }
    std::lock_guard<std::mutex> g_pool(g_rt->busy_mu);
    for (unsigned i = 0; i < kBlockingThreads; ++i) start_pool_worker(*g_rt);
  }
  return *g_rt;
}

// The threads counted against kBlockingThreads. Call with busy_mu held.
size_t counted_workers(const Runtime& r) { return r.workers - r.long_waits; }

void pool_worker(Runtime* r) {
  set_this_thread_long_wait_hook([](bool waiting) {
    Runtime& rt_ = *g_rt;
    std::lock_guard<std::mutex> g(rt_.busy_mu);
    if (waiting) {
      ++rt_.long_waits;
      // The work queued behind this wait gets a thread in its place.
      if (!rt_.stopping && !rt_.queue.empty() && rt_.idle_workers == 0 && rt_.long_waits <= kMaxLongWaits)
        start_pool_worker(rt_);
    } else {
      --rt_.long_waits;
      rt_.work.notify_one();  // one thread too many now: an idle one ends
    }
  });
  std::unique_lock<std::mutex> g(r->busy_mu);
  for (;;) {
    ++r->idle_workers;
    r->work.wait(g, [r] { return r->stopping || !r->queue.empty() || counted_workers(*r) > kBlockingThreads; });
    --r->idle_workers;
    if (r->stopping) break;
    // A thread started in place of one in a long wait ends once that wait is over; the work it leaves
    // queued goes to another.
    if (counted_workers(*r) > kBlockingThreads) {
      if (!r->queue.empty()) r->work.notify_one();
      break;
    }
    // Past the cap of long waits the threads left are few, and the oldest queued work is most likely more
    // of the same waits (writers behind a store held elsewhere): the newest goes first then, so an unrelated
    // command is not held behind them. Those passed over count their time in the queue as time waited.
    const bool crowded = r->long_waits > kMaxLongWaits;
    auto [task, queued_at] = std::move(crowded ? r->queue.back() : r->queue.front());
    if (crowded) {
      r->queue.pop_back();
    } else {
      r->queue.pop_front();
    }
    ++r->busy;
    g.unlock();
    set_this_thread_queue_wait(std::chrono::steady_clock::now() - queued_at);
    run_guarded_runtime(task);
    set_this_thread_queue_wait({});
    task = nullptr;  // what the task held goes outside the lock
    g.lock();
    --r->busy;
    r->idle.notify_all();
  }
  --r->workers;
  r->idle.notify_all();
}

// Call with busy_mu held.
void start_pool_worker(Runtime& r) {
  ++r.workers;
  auto started = r.pool_threads.start("runtime-pool", [p = &r] { pool_worker(p); });
  if (!started) {
    --r.workers;
    log::error(kRuntimeTarget, "runtime pool thread did not start: {}", started.error());
  }
}

void run_guarded_runtime(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kRuntimeTarget, "background task failed: {}", e.what());
  } catch (...) {
    log::error(kRuntimeTarget, "background task failed");
  }
}

}  // namespace

struct Timer::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  std::mutex mu;
  std::condition_variable idle;
  boost::asio::steady_timer timer;  // touched under mu only
  std::function<void()> task;       // called only while `running`, released only when not
  std::chrono::milliseconds period{};
  bool once = false;  // run_after's: not armed again after its run
  bool stopped = false;
  bool running = false;
  std::thread::id runner;
};

namespace {

void run_timer(const std::shared_ptr<Timer::State>& s);

// Call with s->mu held.
void arm_timer(const std::shared_ptr<Timer::State>& s, std::chrono::milliseconds delay) {
  s->timer.expires_after(delay);
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    if (!ec) spawn_blocking([s] { run_timer(s); });
  });
}

void run_timer(const std::shared_ptr<Timer::State>& s) {
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->stopped) return;
    s->running = true;
    s->runner = std::this_thread::get_id();
  }
  run_guarded_runtime(s->task);
  std::function<void()> ran;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->running = false;
    s->runner = {};
    if (s->once) {
      s->stopped = true;
      ran = std::move(s->task);
    } else if (!s->stopped) {
      arm_timer(s, s->period);
    }
  }
  s->idle.notify_all();
  // What the one run held goes here, outside the lock.
}

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::stop() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  std::function<void()> released;
  {
    std::unique_lock<std::mutex> g(s->mu);
    s->stopped = true;
    s->timer.cancel();
    // From inside the task the run in progress is this one: waiting for it would never end.
    if (s->runner == std::this_thread::get_id()) return;
    s->idle.wait(g, [&] { return !s->running; });
    released = std::move(s->task);
  }
}

void Timer::cancel() {
  if (!state_) return;
  std::lock_guard<std::mutex> g(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

Timer every(std::chrono::milliseconds period, std::chrono::milliseconds first_run_after, std::function<void()> task) {
  auto s = std::make_shared<Timer::State>(rt().io);
  s->task = std::move(task);
  s->period = period;
  std::lock_guard<std::mutex> g(s->mu);
  arm_timer(s, first_run_after);
  return Timer(s);
}

boost::asio::io_context& io_context() { return rt().io; }

void start() { (void)rt(); }

void spawn_blocking(std::function<void()> task) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> g(r.busy_mu);
  if (r.stopping) return;
  r.queue.emplace_back(std::move(task), std::chrono::steady_clock::now());
  if (r.idle_workers == 0 && counted_workers(r) < kBlockingThreads) start_pool_worker(r);
  r.work.notify_one();
}

Timer run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto s = std::make_shared<Timer::State>(rt().io);
  s->task = std::move(task);
  s->once = true;
  std::lock_guard<std::mutex> g(s->mu);
  arm_timer(s, delay);
  return Timer(s);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  Runtime& r = rt();
  auto timer = std::make_shared<boost::asio::steady_timer>(r.io, delay);
  timer->async_wait([timer, t = std::move(task)](const boost::system::error_code& ec) mutable {
    if (ec) return;
    spawn_blocking(std::move(t));
  });
}

size_t shutdown(std::chrono::milliseconds bound) {
  Runtime* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    r = g_rt;
  }
  if (r == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::deque<QueuedTask> dropped;  // released outside the lock
  {
    std::lock_guard<std::mutex> g(r->busy_mu);
    r->stopping = true;
    dropped.swap(r->queue);
  }
  r->work.notify_all();
  dropped.clear();
  r->guard.reset();
  r->io.stop();
  size_t let_go = r->event_threads.stop_all(bound);
  size_t busy = 0;
  {
    std::unique_lock<std::mutex> g(r->busy_mu);
    r->idle.wait_until(g, deadline, [r] { return r->busy == 0; });
    busy = r->busy;
  }
  if (busy > 0) log::warn(kRuntimeTarget, "{} blocking task(s) still running at shutdown, let go", busy);
  // The idle threads have ended or are ending; one still in a task is let go (by count above, not again).
  const size_t threads_let_go = r->pool_threads.stop_all(busy == 0 ? bound : std::chrono::milliseconds(100));
  let_go += std::max(busy, threads_let_go);
  return let_go;
}

}  // namespace morvet::runtime
