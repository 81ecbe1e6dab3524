// The workbench at rest: its CPU over a quiet stretch (60 s unless MORVET_BENCH_IDLE_SECS says), with no
// chat open, alone and beside 3,000 other processes that sleep.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

void BM_IdleAppCpu(benchmark::State& state) {
  const auto scratch = morvet_bench::scratch_folder("idle-app");
  morvet_bench::ManyWriters others(static_cast<int>(state.range(0)), 0, scratch);
  const auto home = scratch / "home";
  double cpu = 0;
  for (auto _ : state) {
    morvet_bench::AppProcess app;
    if (auto err = app.start(home, morvet::Json{{"version", "morvet 9.9.9"}})) {
      state.SkipWithError(err->c_str());
      return;
    }
    // The start's own work settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double before = app.usage().cpu_seconds;
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
    cpu = app.usage().cpu_seconds - before;
    app.stop();
  }
  state.counters["app_cpu_s"] = cpu;
  state.counters["idle_s"] = idle_seconds();
}

}  // namespace

BENCHMARK(BM_IdleAppCpu)->Arg(0)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
