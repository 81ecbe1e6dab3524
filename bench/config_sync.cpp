// A session connect's writes of the agent home's config.toml on a large file: the permission sync of
// the connect, the route's pins and the spawn's switches, with keys to write and with every key held;
// on the machine as it is, and beside 3,000 processes holding 40 files open for writing each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/home_switches.hpp"
#include "cpu_time.hpp"
#include "many_writers.hpp"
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

// What a connect that spawns writes into config.toml: the route's login, then one edit of the
// permission keys, the route's pins and the spawn's switches.
void connect_sync() {
  morvet::sync_agent_home_route_login();
  morvet::AgentHomeSwitches s;
  if (auto pins = morvet::agent_home_route_pins()) s.also.push_back(*pins);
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

// range(1) other processes holding files open for writing, made once and ended at exit.
void beside_writers(benchmark::State& state) {
  static std::unique_ptr<morvet_bench::ManyWriters> beside;
  if (state.range(1) > 0 && !beside) {
    beside = std::make_unique<morvet_bench::ManyWriters>(static_cast<int>(state.range(1)), 40,
                                                         morvet_bench::scratch_folder("config-sync-writers"));
  }
  if (beside) state.counters["processes_beside"] = beside->started();
}

void report(benchmark::State& state, double cpu, size_t bytes) {
  state.counters["cpu_s_per_connect"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.counters["file_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6);
  state.counters["rss_MiB"] = benchmark::Counter(morvet_bench::status_kib("VmRSS:") / 1024);
}

// Every connect finds the keys missing (the user's save dropped them) and writes them.
void BM_ConnectSyncWritesKeys(benchmark::State& state) {
  beside_writers(state);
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
  beside_writers(state);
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

// The file's numbers (62,500: 125 KB; 1,000,000: 2 MB) with range(1) processes beside. Every run on
// the machine as it is first: the processes beside, once made, stay to the end.
void sizes(benchmark::internal::Benchmark* b, int64_t beside) {
  for (int64_t numbers : {62500, 250000, 1000000}) b->Args({numbers, beside});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ConnectSyncWritesKeys)->Apply([](auto* b) { sizes(b, 0); });
BENCHMARK(BM_ConnectSyncKeysHeld)->Apply([](auto* b) { sizes(b, 0); });
BENCHMARK(BM_ConnectSyncWritesKeys)->Apply([](auto* b) { sizes(b, 3000); });
BENCHMARK(BM_ConnectSyncKeysHeld)->Apply([](auto* b) { sizes(b, 3000); });

}  // namespace
