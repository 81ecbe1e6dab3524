// The built workbench as a benchmark drives it: started on a private home with the tests' fake agent,
// reached over its bridge, its CPU time and peak memory read from /proc, ended with SIGTERM.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "platform/bridge_client.hpp"
#include "stores/settings.hpp"

namespace morvet_bench {

struct AppUsage {
  double cpu_seconds = 0;
  double peak_mib = 0;
};

class AppProcess {
 public:
  // Starts the workbench with MORVET_GUI_HOME at `home` and the fake agent playing `scenario`, and opens
  // its bridge; an error text when the bridge does not open.
  std::optional<std::string> start(const std::filesystem::path& home, const morvet::Json& scenario) {
    std::filesystem::create_directories(home);
    ::setenv("MORVET_GUI_HOME", home.c_str(), 1);
    ::unsetenv("MORVET_GUI_ACP");
    const auto scenario_file = home.parent_path() / (home.filename().string() + "-scenario.json");
    std::ofstream(scenario_file) << scenario.dump();
    ::setenv("FAKE_AGENT_SCENARIO", scenario_file.c_str(), 1);
    (void)morvet::update_settings([](morvet::AppSettings& s) {
      s.manualCliPath = MORVET_BENCH_FAKE_AGENT;
      return morvet::Status{};
    });
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      // MORVET_BENCH_GUI names another build of the workbench, to measure two builds side by side.
      const char* exe = ::getenv("MORVET_BENCH_GUI");
      if (!exe || !*exe) exe = MORVET_BENCH_GUI_EXE;
      ::execl(exe, exe, "--start-in-tray", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    morvet::platform::BridgeAddress addr{home / "bridge.sock", home / "bridge.key"};
    for (int i = 0; i < 500 && !(std::filesystem::exists(addr.socket) && std::filesystem::exists(addr.key_file)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto conn = morvet::platform::BridgeConnection::open(addr);
    if (!conn) return conn.error();
    bridge_.emplace(std::move(*conn));
    return std::nullopt;
  }

  morvet::platform::BridgeConnection& bridge() { return *bridge_; }

  // The workbench's own CPU time and peak memory so far (its agents are not counted).
  AppUsage usage() const {
    AppUsage u;
    // Through the whole-file door: a process that ends mid-read gives no text, never a throw.
    const std::string text =
        morvet::read_whole_file("/proc/" + std::to_string(pid_) + "/stat", morvet::kSmallFileCap).value_or("");
    if (auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
          stime = std::stoull(f);
          break;
        }
      }
      u.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status_file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status_file, line);)
      if (line.rfind("VmHWM:", 0) == 0) u.peak_mib = std::stod(line.substr(6)) / 1024.0;
    return u;
  }

  void stop() {
    bridge_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~AppProcess() { stop(); }

 private:
  pid_t pid_ = -1;
  std::optional<morvet::platform::BridgeConnection> bridge_;
};

}  // namespace morvet_bench
