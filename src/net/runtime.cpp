// The shared runtime: an Asio context on a few threads for timers and sockets, a thread pool for blocking work.
#include "net/runtime.hpp"

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/thread_registry.hpp"
#include "net/event_loop.hpp"

namespace morvet::runtime {

namespace {

constexpr unsigned kEventThreads = 3;
constexpr unsigned kBlockingThreads = 24;
constexpr const char* kRuntimeTarget = "morvet_gui_lib::runtime";

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool{kBlockingThreads};
  // The event threads: the runtime's own registry, so that the process registry's stop (which a test may
  // run between its cases) leaves them running, and the runtime's shutdown ends them with its bound.
  ThreadRegistry event_threads;
  // Blocking tasks now running, for the shutdown's bounded wait; none starts once it is stopping.
  std::mutex busy_mu;
  std::condition_variable idle;
  size_t busy = 0;
  bool stopping = false;
};

std::mutex g_mu;
Runtime* g_rt = nullptr;  // never freed: a task let go at shutdown may still touch it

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
  }
  return *g_rt;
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

struct Periodic::State {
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

void run_periodic(const std::shared_ptr<Periodic::State>& s);

// Call with s->mu held.
void arm_periodic(const std::shared_ptr<Periodic::State>& s, std::chrono::milliseconds delay) {
  s->timer.expires_after(delay);
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    if (!ec) spawn_blocking([s] { run_periodic(s); });
  });
}

void run_periodic(const std::shared_ptr<Periodic::State>& s) {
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
      arm_periodic(s, s->period);
    }
  }
  s->idle.notify_all();
  // What the one run held goes here, outside the lock.
}

}  // namespace

Periodic& Periodic::operator=(Periodic&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Periodic::stop() {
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

Periodic every(std::chrono::milliseconds period, std::chrono::milliseconds first_run_after,
               std::function<void()> task) {
  auto s = std::make_shared<Periodic::State>(rt().io);
  s->task = std::move(task);
  s->period = period;
  std::lock_guard<std::mutex> g(s->mu);
  arm_periodic(s, first_run_after);
  return Periodic(s);
}

boost::asio::io_context& io_context() { return rt().io; }

void start() { (void)rt(); }

void spawn_blocking(std::function<void()> task) {
  Runtime& r = rt();
  boost::asio::post(r.pool, [&r, t = std::move(task)] {
    {
      std::lock_guard<std::mutex> g(r.busy_mu);
      if (r.stopping) return;
      ++r.busy;
    }
    run_guarded_runtime(t);
    {
      std::lock_guard<std::mutex> g(r.busy_mu);
      --r.busy;
    }
    r.idle.notify_all();
  });
}

Periodic run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto s = std::make_shared<Periodic::State>(rt().io);
  s->task = std::move(task);
  s->once = true;
  std::lock_guard<std::mutex> g(s->mu);
  arm_periodic(s, delay);
  return Periodic(s);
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
  {
    std::lock_guard<std::mutex> g(r->busy_mu);
    r->stopping = true;
  }
  r->guard.reset();
  r->io.stop();
  r->pool.stop();
  size_t let_go = r->event_threads.stop_all(bound);
  size_t busy = 0;
  {
    std::unique_lock<std::mutex> g(r->busy_mu);
    r->idle.wait_until(g, deadline, [r] { return r->busy == 0; });
    busy = r->busy;
  }
  if (busy == 0) {
    // What the pool's threads still hold returns at once: no task starts any more.
    r->pool.join();
  } else {
    log::warn(kRuntimeTarget, "{} blocking task(s) still running at shutdown, let go", busy);
    let_go += busy;
  }
  return let_go;
}

}  // namespace morvet::runtime
