// The workbench at rest: its CPU over a quiet stretch (60 s unless MORVET_BENCH_IDLE_SECS says), with no
// chat open, alone, beside 3,000 other processes that sleep, and beside a file written every millisecond
// in the folder that holds the app's home (as a desktop's log or a shell's history in a user's home).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "many_writers.hpp"
#include "scratch_folder.hpp"

namespace {

int idle_seconds() {
  const char* s = ::getenv("MORVET_BENCH_IDLE_SECS");
  return s && *s ? std::max(1, std::atoi(s)) : 60;
}

// The app's CPU over the idle stretch; `beside` runs through it, told when to stop.
template <typename Beside>
void idle_app_cpu(benchmark::State& state, const std::filesystem::path& home, Beside beside) {
  double cpu = 0;
  for (auto _ : state) {
    morvet_bench::AppProcess app;
    if (auto err = app.start(home, morvet::Json{{"version", "morvet 9.9.9"}})) {
      state.SkipWithError(err->c_str());
      return;
    }
    // The start's own work settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::atomic<bool> done{false};
    std::thread side([&] { beside(done); });
    const double before = app.usage().cpu_seconds;
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
    cpu = app.usage().cpu_seconds - before;
    done = true;
    side.join();
    app.stop();
  }
  state.counters["app_cpu_s"] = cpu;
  state.counters["idle_s"] = idle_seconds();
}

void BM_IdleAppCpu(benchmark::State& state) {
  const auto scratch = morvet_bench::scratch_folder("idle-app");
  morvet_bench::ManyWriters others(static_cast<int>(state.range(0)), 0, scratch);
  idle_app_cpu(state, scratch / "home", [](const std::atomic<bool>&) {});
}

void BM_IdleAppCpuBesideABusyFolder(benchmark::State& state) {
  const auto scratch = morvet_bench::scratch_folder("idle-busy");
  idle_app_cpu(state, scratch / "home", [&](const std::atomic<bool>& done) {
    std::ofstream log(scratch / "desktop.log");
    while (!done) {
      log << "a line of somebody else's log\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace

BENCHMARK(BM_IdleAppCpu)->Arg(0)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleAppCpuBesideABusyFolder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
