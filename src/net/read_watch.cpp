// The wait for a descriptor to have something to read: an Asio descriptor on the runtime's event context.
#include "net/read_watch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/logging.hpp"
#include "net/event_loop.hpp"

namespace morvet::runtime {

struct ReadWatch::State {
  State(boost::asio::io_context& io, int fd) : descriptor(io, fd) {}
  std::mutex mu;
  std::condition_variable idle;
  boost::asio::posix::stream_descriptor descriptor;  // touched under mu only
  std::function<void()> on_readable;
  std::function<void(const std::string&)> on_failed;
  bool stopped = false;
  bool calling = false;
  std::thread::id caller;
};

namespace {

constexpr const char* kReadWatchTarget = "morvet_gui_lib::runtime";

// A call that throws is logged: the event thread goes on.
void call_guarded(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    log::error(kReadWatchTarget, "read watch call failed: {}", e.what());
  } catch (...) {
    log::error(kReadWatchTarget, "read watch call failed");
  }
}

// Call with s->mu held.
void arm_read_watch(const std::shared_ptr<ReadWatch::State>& s) {
  s->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, [s](const boost::system::error_code& ec) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->stopped || ec == boost::asio::error::operation_aborted) return;
      s->calling = true;
      s->caller = std::this_thread::get_id();
    }
    if (ec) {
      const std::string why = ec.message();
      call_guarded([&] { s->on_failed(why); });
    } else {
      call_guarded(s->on_readable);
    }
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->calling = false;
      s->caller = {};
      if (!ec && !s->stopped) arm_read_watch(s);
    }
    s->idle.notify_all();
  });
}

}  // namespace

ReadWatch& ReadWatch::operator=(ReadWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReadWatch::stop() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  std::unique_lock<std::mutex> g(s->mu);
  s->stopped = true;
  boost::system::error_code ignored;
  s->descriptor.cancel(ignored);
  // From inside a call the call in progress is this one: waiting for it would never end.
  if (s->caller != std::this_thread::get_id()) s->idle.wait(g, [&] { return !s->calling; });
  // The descriptor is the owner's: given back unclosed.
  (void)s->descriptor.release();
}

ReadWatch watch_readable(int fd, std::function<void()> on_readable, std::function<void(const std::string&)> on_failed) {
  auto s = std::make_shared<ReadWatch::State>(io_context(), fd);
  s->on_readable = std::move(on_readable);
  s->on_failed = std::move(on_failed);
  std::lock_guard<std::mutex> g(s->mu);
  arm_read_watch(s);
  return ReadWatch(s);
}

}  // namespace morvet::runtime
