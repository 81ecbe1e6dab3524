// Resident memory after rounds of sixteen chat turns at once whose agent prints 48 MiB without a line
// break: each turn reads and drops the line past its cap, and what the rounds held goes back to the
// system, so the size after each round stays near idle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remote_im/headless_turn.hpp"
#include "scratch_folder.hpp"
#include "self_memory.hpp"

namespace {

namespace fs = std::filesystem;
using morvet_bench::status_kib;

// The agent CLI of the rounds, where the CLI is looked for in a scratch home, so nothing of the user's is read.
fs::path clipping_home() {
  static const fs::path home = [] {
    fs::path h = morvet_bench::scratch_folder("clipped-turns");
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("MORVET_GUI_HOME", (h / "app").c_str(), 1);
    const fs::path cli = h / ".morvet" / "bin" / "morvet";
    fs::create_directories(cli.parent_path());
    std::ofstream(cli) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                       << "/usr/bin/head -c 50331648 /dev/zero | /usr/bin/tr '\\0' a\n";
    fs::permissions(cli, fs::perms::owner_all);
    return h;
  }();
  return home;
}

// One round per iteration; reports the resident size above idle right after each round and the worst.
void BM_SixteenTurnsPrintingALongLine(benchmark::State& state) {
  const fs::path home = clipping_home();
  const double idle_kib = status_kib("VmRSS:");
  double worst_after_mib = 0;
  int round = 0;
  for (auto _ : state) {
    std::vector<std::thread> turns;
    for (int i = 0; i < 16; ++i) {
      turns.emplace_back([&] {
        morvet::AgentTurnArgs args{std::nullopt, home.string(), "flood", false};
        (void)morvet::run_agent_turn(args, std::chrono::minutes(2), nullptr);
      });
    }
    for (auto& t : turns) t.join();
    const double after_mib = (status_kib("VmRSS:") - idle_kib) / 1024.0;
    state.counters["round_" + std::to_string(++round) + "_MiB"] = after_mib;
    worst_after_mib = std::max(worst_after_mib, after_mib);
  }
  state.counters["rss_above_idle_after_round_MiB"] = worst_after_mib;
}
BENCHMARK(BM_SixteenTurnsPrintingALongLine)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
