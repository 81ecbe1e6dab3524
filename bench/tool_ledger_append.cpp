// The tool ledger's append, made at every tool call, and what a flush a line would add to it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/own_notes.hpp"
#include "permissions/tool_ledger.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of the bench's own as the app home, on the disk the build stands on; removed at the end.
struct BenchHome {
  fs::path dir;
  BenchHome() {
    std::string pattern = (fs::current_path() / "bench-ledger-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const std::string kLine =
    R"({"ts":"2026-12-31T21:21:44.831Z","sessionId":"s","toolName":"Bash","event":"tool_start","summary":"ls -la"} )"
    "\n";

// One entry through the ledger's door: judged, written, the rotation's and the retention's look.
void BM_ToolLedgerAppend(benchmark::State& state) {
  BenchHome home;
  const auto entry = morvet::record_tool_ledger_event("s", std::string("/p"), "Bash", "tool_start", std::nullopt,
                                                      std::nullopt, std::string("ls -la"));
  for (auto _ : state) morvet::append_tool_ledger(entry);
}
BENCHMARK(BM_ToolLedgerAppend);

// The note door's append of one line, flushed (1) or left to the system (0).
void BM_OwnNoteAppend(benchmark::State& state) {
  BenchHome home;
  const fs::path note = home.dir / "note.jsonl";
  const morvet::OwnAppendHow how{.flush = state.range(0) != 0};
  for (auto _ : state) {
    auto appended = morvet::append_own_note(note, kLine, how);
    if (!appended) state.SkipWithError(appended.error().why.c_str());
    // Kept small, so that no run measures a file grown past what a note holds.
    if (appended && *appended > (1u << 20)) {
      state.PauseTiming();
      fs::remove(note);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OwnNoteAppend)->Arg(0)->Arg(1);

}  // namespace
