// The mirror host's state and its start and stop operations.
#include "mirror/host.hpp"

#include "core/logging.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::mirror";
}

size_t MirrorBroadcast::send(Json message) {
  std::vector<std::function<void(const Json&)>> rs;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, r] : receivers_) rs.push_back(r);
  }
  for (auto& r : rs) r(message);
  return rs.size();
}

uint64_t MirrorBroadcast::subscribe(std::function<void(const Json&)> receiver) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_++;
  receivers_.emplace_back(id, std::move(receiver));
  return id;
}

void MirrorBroadcast::unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(receivers_, [id](const auto& e) { return e.first == id; });
}

MirrorHost::MirrorHost(MirrorStartOptions options) : options_(std::move(options)) {}

MirrorStartOptions MirrorHost::options() const {
  std::lock_guard<std::mutex> g(mu_);
  return options_;
}
bool MirrorHost::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}
bool MirrorHost::attached() const {
  std::lock_guard<std::mutex> g(mu_);
  return attached_;
}
std::weak_ptr<AppContext> MirrorHost::attached_app() const {
  std::lock_guard<std::mutex> g(mu_);
  return app_;
}

MirrorStartOptions mirror_host_options(const MirrorHost& host) { return host.options(); }

void mirror_host_attach(MirrorHost& host, const std::shared_ptr<AppContext>& app,
                        const std::shared_ptr<SessionManager>& mgr) {
  std::lock_guard<std::mutex> g(host.mu_);
  host.app_ = app;
  host.mgr_ = mgr;
  host.attached_ = true;
}

Status start_mirror_host(MirrorHost& host) {
  (void)host;
  return fail("mirror server is not part of this build");
}

void headless_mirror_start_task(const std::shared_ptr<MirrorHost>& host) {
  auto st = start_mirror_host(*host);
  if (st) {
    log::info(kTarget, "headless mirror host ready");
  } else {
    log_emit(LogLevel::Error, kTarget, "headless mirror start failed", {{"error", st.error()}});
  }
}

void stop_mirror_host(MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu_);
  if (!host.running_) {
    log::info(kTarget, "mirror host stop (was not running)");
    return;
  }
  host.running_ = false;
  log::info(kTarget, "mirror host stopped");
}

}  // namespace morvet
