// The official home's refresh: a periodic look at the metadata of its inputs, and a preparation when it changed.
#include "account/aux_home_refresh.hpp"

#include <mutex>
#include <vector>

#include "account/aux_services.hpp"
#include "core/logging.hpp"
#include "core/store.hpp"
#include "net/runtime.hpp"
#include "stores/secrets_file.hpp"

namespace morvet {

namespace {

constexpr const char* kRefreshLog = "morvet_gui_lib::official_aux";

// What the inputs' metadata (and this process's own writes of them) says of their contents.
std::vector<FileStamp> input_marks() {
  std::vector<FileStamp> marks;
  for (const fs::path& p : official_login_candidates()) marks.push_back(file_stamp(p));
  marks.push_back(file_stamp(secrets_path()));
  return marks;
}

struct Refresh {
  std::mutex mu;
  runtime::Timer timer;
};

Refresh& refresh() {
  static Refresh* r = new Refresh();
  return *r;
}

// Runs on the timer only, and runs never overlap: the marks are this pass's alone.
void refresh_pass(std::vector<FileStamp>& seen) {
  std::vector<FileStamp> now = input_marks();
  if (now == seen) return;
  seen = std::move(now);
  std::error_code ec;
  if (!fs::is_directory(official_aux_home_dir(), ec)) return;
  if (auto home = prepare_official_aux_home(); !home)
    log::warn(kRefreshLog, "official aux home refresh: {}", home.error());
}

}  // namespace

void start_official_aux_home_refresh(std::chrono::milliseconds period) {
  Refresh& r = refresh();
  // What the inputs are now: a change made before reaches the home with the preparation of the session
  // whose agent starts the auxiliary server.
  runtime::Timer next = runtime::every(period, period, [seen = input_marks()]() mutable { refresh_pass(seen); });
  std::lock_guard<std::mutex> g(r.mu);
  r.timer = std::move(next);
}

void stop_official_aux_home_refresh() {
  Refresh& r = refresh();
  runtime::Timer stopped;
  {
    std::lock_guard<std::mutex> g(r.mu);
    stopped = std::move(r.timer);
  }
  stopped.stop();
}

}  // namespace morvet
