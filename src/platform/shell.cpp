// The headless shell's core: operations recorded, events to subscribers, handlers, URI schemes, the main loop.
#include "platform/shell.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/logging.hpp"
#include "platform/shell_log.hpp"

namespace morvet::platform {

// Implements the shell's operation log, event delivery, handler registration, URI-scheme dispatch
// and main loop. Subscribers, the scheme handler and the run-event handler are copied under their
// mutex and called after its release, so they can call back into the shell without deadlock.
// Posted tasks run one at a time in run(), which leaves its loop once request_exit has stored a
// code, then delivers the Exit event, stops the page host and drops the remaining tasks.
Shell::Shell(std::filesystem::path config_dir, std::vector<std::string> tracked_windows)
    : config_dir_(std::move(config_dir)), tracked_(std::move(tracked_windows)), displays_{Display{}} {}

Shell::~Shell() {
  // run() stops the page host too, so a host may see stop() twice and must tolerate it.
  if (pages_) pages_->stop();
}

void Shell::record(std::string op) {
  std::lock_guard<std::mutex> g(mu_);
  ops_.push_back(std::move(op));
}

std::vector<std::string> Shell::operations() const {
  std::lock_guard<std::mutex> g(mu_);
  return {ops_.items.begin(), ops_.items.end()};
}

void Shell::emit(std::string_view event, const Json& payload, std::optional<std::string> window) {
  record(fmt::format("emit {}{}", event, window ? " to " + *window : std::string()));
  std::vector<EventSubscriber> subs;
  {
    std::lock_guard<std::mutex> g(sub_mu_);
    // Working on a copy lets a subscriber subscribe or unsubscribe during delivery; one removed
    // meanwhile can still receive this event.
    for (auto& [id, s] : subscribers_) subs.push_back(s);
  }
  for (auto& s : subs) s(event, payload, window);
}

uint64_t Shell::subscribe(EventSubscriber subscriber) {
  std::lock_guard<std::mutex> g(sub_mu_);
  uint64_t id = next_sub_++;
  subscribers_.emplace_back(id, std::move(subscriber));
  return id;
}

void Shell::unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> g(sub_mu_);
  std::erase_if(subscribers_, [id](const auto& e) { return e.first == id; });
}

void Shell::set_window_event_handler(std::function<void(const std::string&, WindowEvent&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  window_handler_ = std::move(handler);
}
void Shell::set_app_menu_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  app_menu_handler_ = std::move(handler);
}
void Shell::set_run_event_handler(std::function<void(const RunEvent&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  run_handler_ = std::move(handler);
}

void Shell::register_uri_scheme(std::string scheme, UriSchemeHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  // The name is logged before the next line moves it away. Registering a scheme again replaces its
  // handler.
  ops_.push_back(fmt::format("scheme.register {}", scheme));
  schemes_[std::move(scheme)] = std::move(handler);
}

bool Shell::handle_uri(const std::string& scheme, const UriRequest& request, UriResponder responder) const {
  UriSchemeHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = schemes_.find(scheme);
    // The responder is never called for an unknown scheme; false tells the caller that no answer
    // will come.
    if (it == schemes_.end()) return false;
    h = it->second;
  }
  h(request, std::move(responder));
  return true;
}

std::vector<std::string> Shell::uri_schemes() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : schemes_) out.push_back(k);
  return out;
}

void Shell::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    // After run() has finished, a task is dropped without notice to the poster.
    if (loop_done_) return;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_all();
}

int Shell::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(loop_mu_);
      loop_cv_.wait(g, [&] { return !tasks_.empty() || exit_code_.has_value(); });
      // Exit goes ahead of queued work: with three tasks waiting and a code set, none of the three
      // runs.
      if (exit_code_.has_value()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kShellTarget, "main-loop task failed: {}", e.what());
    }
  }
  record("app.exit");
  std::function<void(const RunEvent&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    h = run_handler_;
  }
  if (h) h(RunEvent{RunEventKind::Exit, false});
  // The browser behind the webviews ends with the application.
  if (auto pages = page_host()) pages->stop();
  decltype(tasks_) unrun;
  int code = 0;
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    // Set under the same lock as the swap, so a concurrent post either lands in the swapped queue
    // or is refused. Tasks posted by the Exit handler are still accepted, but end up here unrun.
    loop_done_ = true;
    unrun.swap(tasks_);
    code = *exit_code_;
  }
  // Released outside the lock: a request the bridge handed over tells its caller it was not run.
  unrun.clear();
  return code;
}

bool Shell::request_exit(int code) {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    if (loop_done_) return false;
    // The first code wins: request_exit(3) followed by request_exit(0) makes run() return 3,
    // though both calls return true while the loop is unfinished.
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_all();
  // A dialog that holds the main loop would hold the exit too.
  cancel_dialogs();
  return true;
}

bool Shell::exit_requested() const {
  std::lock_guard<std::mutex> g(loop_mu_);
  return exit_code_.has_value();
}

std::optional<int> Shell::exit_code() const {
  std::lock_guard<std::mutex> g(loop_mu_);
  return exit_code_;
}
}  // namespace morvet::platform
