// Peak resident memory of a hook trial, a timed CLI run and the MCP doctor's run whose child writes
// 1 GiB: what each keeps is capped, the rest is read and dropped, so the peak stays near idle whatever
// the child writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent_env/cli_run.hpp"
#include "extensions/mcp_doctor.hpp"
#include "permissions/hook_scripts.hpp"
#include "scratch_folder.hpp"
#include "self_memory.hpp"
#include "stores/settings.hpp"

namespace {

namespace fs = std::filesystem;
using morvet_bench::reset_peak;
using morvet_bench::status_kib;

constexpr std::string_view kFlood = "/usr/bin/head -c 1073741824 /dev/zero | /usr/bin/tr '\\0' a\n";
// What the agent CLI answers to `--version` before anything else: the runs check it first.
constexpr std::string_view kCliVersion = "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n";

// A shell script of `parts`, written one after another.
fs::path write_script(const fs::path& path, std::initializer_list<std::string_view> parts) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  out << "#!/bin/sh\n";
  for (std::string_view part : parts) out << part;
  out.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The home and the application home in the scratch folder, so nothing of the user's is read.
fs::path bench_home() {
  static const fs::path home = [] {
    fs::path h = morvet_bench::scratch_folder("child-output");
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("MORVET_GUI_HOME", (h / "app").c_str(), 1);
    return h;
  }();
  return home;
}

// An agent CLI that answers its version and writes a gigabyte for anything else.
fs::path flooding_cli() { return write_script(bench_home() / "bin/morvet", {kCliVersion, kFlood}); }

// Runs `step` once per iteration and reports its worst peak above the resident size before it.
template <class Step>
void measure(benchmark::State& state, Step step) {
  double worst_mib = 0;
  for (auto _ : state) {
    const double idle_kib = status_kib("VmRSS:");
    reset_peak();
    if (!step()) {
      state.SkipWithError("the run did not end as expected");
      return;
    }
    worst_mib = std::max(worst_mib, (status_kib("VmHWM:") - idle_kib) / 1024.0);
  }
  state.counters["peak_above_idle_MiB"] = worst_mib;
}

void BM_HookTrialOfAGigabyte(benchmark::State& state) {
  const fs::path hooks = bench_home() / "hooks";
  const fs::path script = write_script(hooks / "flood.sh", {kFlood});
  const std::vector<morvet::HookRoot> roots{{hooks, "user"}};
  measure(state, [&] {
    const morvet::HookRunResult r = morvet::run_hook_script(script.string(), roots, std::nullopt, 60);
    return r.ok && r.stdout_text.size() > morvet::kHookOutputLimit;
  });
}
BENCHMARK(BM_HookTrialOfAGigabyte)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CliRunOfAGigabyte(benchmark::State& state) {
  const fs::path cli = flooding_cli();
  measure(state, [&] {
    auto r = morvet::run_agent_cli_with_timeout_using(cli.string(), {"export"}, 60, std::chrono::seconds(60));
    return r && r->success && r->stdout.size() == morvet::kCliRunOutputBytes;
  });
}
BENCHMARK(BM_CliRunOfAGigabyte)->Unit(benchmark::kMillisecond)->Iterations(2);

// The doctor keeps at most its report's cap and answers the kept text as holding no readable report.
void BM_McpDoctorOfAGigabyte(benchmark::State& state) {
  const fs::path cli = flooding_cli();
  if (!morvet::update_settings([&](morvet::AppSettings& s) {
        s.manualCliPath = cli.string();
        return morvet::Status{};
      })) {
    state.SkipWithError("the settings were not written");
    return;
  }
  measure(state, [&] {
    auto r = morvet::run_mcp_doctor(std::nullopt, std::chrono::seconds(60));
    return r && !(*r)["ok"].get<bool>() && (*r)["rawText"] == std::string(800, 'a');
  });
}
BENCHMARK(BM_McpDoctorOfAGigabyte)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
