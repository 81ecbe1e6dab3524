// A whole connect through the built workbench with the fake agent: the app's CPU from the chat's connect
// until the pool's refill has spawned, at a small config.toml and at one of 2 MB, alone and beside
// 3,000 other processes that hold 40 writable descriptors each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "many_writers.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using morvet::Json;

// A config.toml of about `bytes`: trusted projects, as a long-used agent home gathers them.
std::string config_text(size_t bytes) {
  std::string out = "model = \"morvet-2.1\"\n";
  // The size is tested before each append, so the text passes `bytes` by less than one entry. The
  // index keeps every table name different, as TOML refuses a table defined twice.
  for (size_t i = 0; out.size() < bytes; ++i)
    out += "[projects.\"/home/user/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  return out;
}

// The processes that have read an "initialize" (each an agent: the CLI's other runs read none).
std::set<int> agents_in(const fs::path& record) {
  std::set<int> out;
  // Before the first agent has written, the file does not open, no line is read and the set is
  // empty.
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a half-written last line into a discarded value, which is
    // skipped here and read whole at a later poll.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("line") || !j["line"].is_object()) continue;
    if (j["line"].value("method", "") == "initialize") out.insert(j.value("pid", 0));
  }
  return out;
}

// Polls every 5 ms and tests `done` before the deadline, so a condition met during the last sleep
// still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BM_ConnectCost(benchmark::State& state) {
  const size_t config_bytes = static_cast<size_t>(state.range(0));
  const fs::path scratch = morvet_bench::scratch_folder("connect-cost");
  morvet_bench::ManyWriters others(static_cast<int>(state.range(1)), 40, scratch);
  const Json answers{{"initialize", Json::object()},
                     {"authenticate", Json::object()},
                     {"session/new", {{"sessionId", "agent-1"}}},
                     {"session/set_mode", Json::object()},
                     {"session/set_model", Json::object()}};
  std::vector<double> cpu;
  int run = 0;
  for (auto _ : state) {
    const fs::path home = scratch / ("home-" + std::to_string(run));
    // Each run has its own record, as the waits below count agents from zero: pids left by an
    // earlier run would satisfy them at once. The increment comes here, after `home` has used the
    // same number.
    const fs::path record = scratch / ("record-" + std::to_string(run++) + ".jsonl");
    fs::create_directories(home / "agent-home");
    std::ofstream(home / "agent-home" / "config.toml") << config_text(config_bytes);
    ::setenv("FAKE_AGENT_RECORD", record.c_str(), 1);
    // Made after the setenv above, since the workbench forked in `start` inherits the environment.
    // The early returns below leave the stopping to the destructor.
    morvet_bench::AppProcess app;
    if (auto err = app.start(home, Json{{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", Json::array()}})) {
      state.SkipWithError(err->c_str());
      return;
    }
    auto& conn = app.bridge();
    (void)conn.call("session_prewarm", Json::object());
    if (!wait_until([&] { return agents_in(record).size() >= 1; }, std::chrono::seconds(30))) {
      state.SkipWithError("no agent was pre-warmed");
      return;
    }
    // CPU that the start and the pre-warm still use after `before` is read would be charged to the
    // connect.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto created = conn.call("session_create", Json::object());
    const std::string sid = created ? created->value("id", "") : "";
    const double before = app.usage().cpu_seconds;
    auto connected = conn.call("session_connect", {{"sessionId", sid}});
    if (!connected || connected->value("state", "") != "ready") {
      state.SkipWithError("the connect failed");
      return;
    }
    // The record already holds the pre-warmed agent's pid, so a second distinct pid marks a
    // further spawn.
    const bool refilled = wait_until([&] { return agents_in(record).size() >= 2; }, std::chrono::seconds(30));
    // Read before `stop`, which reaps the process and with it the /proc entry.
    cpu.push_back(app.usage().cpu_seconds - before);
    app.stop();
    if (!refilled) {
      state.SkipWithError("the pool was not refilled");
      return;
    }
  }
  std::sort(cpu.begin(), cpu.end());
  // With three runs this is index 1, the middle one.
  state.counters["app_cpu_s_median"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  state.counters["app_cpu_s_max"] = cpu.empty() ? 0 : cpu.back();
}

}  // namespace

// The reported real time also covers the start, the one-second sleep and the stop; the cost of the
// connect is in the counters.
BENCHMARK(BM_ConnectCost)
    ->ArgNames({"config_bytes", "others"})
    ->Args({1024, 0})
    ->Args({2 << 20, 0})
    ->Args({1024, 3000})
    ->Args({2 << 20, 3000})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
