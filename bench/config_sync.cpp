// A session connect's writes of the agent home's config.toml on a large file: the permission sync of
// the connect, the route's pins and the spawn's switches, with keys to write and with every key held.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/home_switches.hpp"
#include "agent_config/prefs.hpp"
#include "cpu_time.hpp"
#include "providers/agent_home_route.hpp"
#include "scratch_folder.hpp"
#include "self_memory.hpp"

namespace {

namespace fs = std::filesystem;

// The user's file: `numbers` digits in an array, a hundred a line, two bytes each (1 M numbers: 2 MB).
std::string user_config(int64_t numbers) {
  std::string out = "model = \"m\"\nnumbers = [\n";
  out.reserve(static_cast<size_t>(numbers) * 2 + 64);
  for (int64_t i = 0; i < numbers; ++i) {
    out += "0,";
    if (i % 100 == 99) out += '\n';
  }
  out += "\n]\n[mcp_servers.a]\ncommand = \"a\"\n";
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a connect that spawns writes into config.toml, in its order.
void connect_sync() {
  (void)morvet::sync_agent_prefs("independent", "ask");
  morvet::sync_agent_home_for_route();
  morvet::AgentHomeSwitches s;
  s.permission_policy = "ask";
  s.subagents = true;
  s.memory = true;
  s.todo_gate = true;
  s.todo_gate_max_fires_per_prompt = 3;
  s.subagent_worktree_snapshot = true;
  s.auto_wake = true;
  s.two_pass_compaction = true;
  (void)morvet::sync_agent_home_switches("independent", s);
}

// The agent home in a scratch folder of its own, HOME beside it, so nothing of the user's is read.
fs::path bench_home() {
  static const fs::path home = [] {
    const fs::path root = morvet_bench::scratch_folder("config-sync");
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MORVET_GUI_HOME", (root / "app").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(root / "app" / "agent-home");
    return root / "app" / "agent-home" / "config.toml";
  }();
  return home;
}

void report(benchmark::State& state, double cpu, size_t bytes) {
  state.counters["cpu_s_per_connect"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.counters["file_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6);
  state.counters["rss_MiB"] = benchmark::Counter(morvet_bench::status_kib("VmRSS:") / 1024);
}

// Every connect finds the keys missing (the user's save dropped them) and writes them.
void BM_ConnectSyncWritesKeys(benchmark::State& state) {
  const fs::path config = bench_home();
  const std::string text = user_config(state.range(0));
  double cpu = 0;
  int64_t save = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Bytes of its own each time, as a save of the user's brings.
    write_text(config, text + "# save " + std::to_string(++save) + "\n");
    state.ResumeTiming();
    const double start = morvet_bench::process_cpu_seconds();
    connect_sync();
    cpu += morvet_bench::process_cpu_seconds() - start;
  }
  report(state, cpu, text.size());
}

// Every key is held already: the connect reads and writes nothing back (the file as the last connect left it).
void BM_ConnectSyncKeysHeld(benchmark::State& state) {
  const fs::path config = bench_home();
  const std::string text = user_config(state.range(0));
  write_text(config, text);
  connect_sync();
  double cpu = 0;
  for (auto _ : state) {
    const double start = morvet_bench::process_cpu_seconds();
    connect_sync();
    cpu += morvet_bench::process_cpu_seconds() - start;
  }
  report(state, cpu, text.size());
}

BENCHMARK(BM_ConnectSyncWritesKeys)
    ->Arg(62500)
    ->Arg(250000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConnectSyncKeysHeld)->Arg(62500)->Arg(250000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
