// Terminal output throughput: `cat` of a 100 MiB file through the pseudo-terminal to data events, and the
// same `cat` read by a bare loop with no decoder and no events: the kernel's own rate on this machine.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "terminal/pty_host.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = size_t{100} << 20;
// The block the session reader reads in.
constexpr size_t kReaderBlock = 8192;

class CountingEmitter : public morvet::platform::EventEmitter {
 public:
  void emit(std::string_view event, const morvet::Json& payload, std::optional<std::string>) override {
    std::lock_guard<std::mutex> g(mu_);
    if (event == "terminal://data") bytes_ += payload["data"].get_ref<const std::string&>().size();
    if (event == "terminal://exit") {
      done_ = true;
      cv_.notify_all();
    }
  }
  size_t wait_exit() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return done_; });
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t bytes_ = 0;
  bool done_ = false;
};

fs::path make_text_file() {
  const fs::path p = morvet_bench::scratch_folder("pty") / "text.txt";
  std::ofstream out(p, std::ios::binary);
  std::string line(99, 'a');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  for (size_t written = 0; written < kFileBytes; written += line.size()) out << line;
  return p;
}

void BM_PtyCatThroughput(benchmark::State& state) {
  static const fs::path file = make_text_file();
  ::setenv("SHELL", "/bin/sh", 1);
  size_t total = 0;
  for (auto _ : state) {
    auto events = std::make_shared<CountingEmitter>();
    auto s = morvet::spawn_pty_session(events, std::nullopt, 200, 50, "bench");
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    (void)morvet::pty_write(s->session_id, "exec cat '" + file.string() + "'\n");
    total += events->wait_exit();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["event_bytes"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PtyCatThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The ceiling: a terminal of the same size and default settings, `cat` started on it directly, and reads
// of the same block size counted and dropped.
void BM_PtyCatBareRead(benchmark::State& state) {
  static const fs::path file = make_text_file();
  size_t total = 0;
  for (auto _ : state) {
    int master = -1, slave = -1;
    winsize ws{50, 200, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(master);
      if (::login_tty(slave) < 0) ::_exit(126);
      ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    std::string buf(kReaderBlock, '\0');
    for (;;) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["read_bytes"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PtyCatBareRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
