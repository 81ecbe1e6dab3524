// Test fixtures: temporary homes, environment scopes, log capture.
#include "support/temp_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "support/thread_waits.hpp"

namespace morvet::test {

// Gives a test a throwaway folder and its own environment variables, and undoes both when the
// scope ends. TempHome combines the two: its TempDir makes the folder first, then each ScopedEnv
// member saves and replaces one variable. Members are destroyed in reverse, so the variables are
// back before the folder goes. The file helpers serve tests that plant or inspect files there, and
// LogCapture gathers log lines in a buffer that its observer shares under a mutex.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer getenv returned. An unset
  // variable leaves old_ empty, while one set to "" is kept as an empty string, so the destructor
  // can tell them apart.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "morvet-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary folder's path, so that a test comparing paths sees
  // the same spelling as code that resolves them.
  path_ = fs::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing out of a destructor.
  fs::remove_all(path_, ec);
}

static fs::path make_dir(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

// dir_ is declared first, so its path exists when the other initialisers use it. "home" and "bin"
// are created here, while "app" is only named and does not exist yet.
TempHome::TempHome()
    : home_env_("HOME", make_dir(dir_.path() / "home").string()),
      app_env_("MORVET_GUI_HOME", (dir_.path() / "app").string()),
      path_env_("PATH", make_dir(dir_.path() / "bin").string()),
      xdg_env_("XDG_DATA_HOME", std::nullopt),
      xdg_config_env_("XDG_CONFIG_HOME", std::nullopt),
      xdg_cache_env_("XDG_CACHE_HOME", std::nullopt),
      xdg_state_env_("XDG_STATE_HOME", std::nullopt),
      cli_home_env_("MORVET_HOME", std::nullopt) {}

TempHome::~TempHome() { (void)wait_for_threads_to_end("journal-save"); }

fs::path TempHome::add_program(const std::string& name, const std::string& body) const {
  fs::path p = bin() / name;
  // "exit 3" becomes "#!/bin/sh" and "exit 3" on two lines; a body that starts with "#!" is
  // written as it is.
  std::string text = body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body;
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
  return p;
}

std::string read_file(const fs::path& p) {
  // Through the whole-file door: never blocks on a FIFO, never throws (a /proc entry whose process
  // ended mid-read), capped well past any file a test writes.
  return morvet::read_whole_file(p, morvet::kJournalFileCap).value_or(std::string());
}

unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool wait_for_file_text(const fs::path& p, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_file(p).find(needle) != std::string::npos) return true;
    // Checked after the read, so the file is looked at once more even when the last sleep ran past
    // the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_file(const fs::path& p, const std::string& contents) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
}

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  reset_log_repeats();
  // The observer owns a share of the buffer rather than pointing at this object, so the lines and
  // their mutex live as long as the callback does.
  auto impl = impl_;
  id_ = add_log_observer([impl](const LogRecord& r) {
    std::lock_guard<std::mutex> g(impl->mu);
    std::string line = r.message;
    // Message "saved" with field id=7 is stored as "saved id=7", so contains() can match fields
    // too.
    for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
    impl->lines.push_back(line);
  });
}

LogCapture::~LogCapture() { remove_log_observer(id_); }

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->lines;
}

bool LogCapture::contains(const std::string& needle) const {
  for (const auto& l : messages()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morvet::test
