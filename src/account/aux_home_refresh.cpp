// The official home's refresh: a periodic look at the metadata of its inputs, and a preparation when it changed.
#include "account/aux_home_refresh.hpp"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "account/aux_services.hpp"
#include "core/logging.hpp"
#include "net/runtime.hpp"
#include "stores/secrets_file.hpp"

namespace morvet {

namespace {

constexpr const char* kRefreshLog = "morvet_gui_lib::official_aux";

// What a file's metadata says of its contents; all zero for a file that is not there.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::vector<FileMark> input_marks() {
  std::vector<FileMark> marks;
  for (const fs::path& p : official_login_candidates()) marks.push_back(mark_of(p));
  marks.push_back(mark_of(secrets_path()));
  return marks;
}

struct Refresh {
  std::mutex mu;
  runtime::Periodic timer;
};

Refresh& refresh() {
  static Refresh* r = new Refresh();
  return *r;
}

// Runs on the timer only, and runs never overlap: the marks are this pass's alone.
void refresh_pass(std::vector<FileMark>& seen) {
  std::vector<FileMark> now = input_marks();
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
  runtime::Periodic next = runtime::every(period, period, [seen = input_marks()]() mutable { refresh_pass(seen); });
  std::lock_guard<std::mutex> g(r.mu);
  r.timer = std::move(next);
}

void stop_official_aux_home_refresh() {
  Refresh& r = refresh();
  runtime::Periodic stopped;
  {
    std::lock_guard<std::mutex> g(r.mu);
    stopped = std::move(r.timer);
  }
  stopped.stop();
}

}  // namespace morvet
