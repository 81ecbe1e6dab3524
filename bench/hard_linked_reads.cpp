// Cost of fs_read_absolute of a file of two names (a pnpm store's file, a local clone's) against one of
// a single name, with 8,000 and 40,000 chats in the application home.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "commands/file_viewer.hpp"
#include "core/home_areas.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const fs::path& home() {
  static const fs::path dir = [] {
    fs::path d = morvet_bench::scratch_folder("hard-linked-reads");
    ::setenv("MORVET_GUI_HOME", d.c_str(), 1);
    const fs::path shown = d / "workspaces" / "general";
    write(shown / "single.txt", "one name\n");
    write(shown / "linked.txt", "two names\n");
    fs::create_hard_link(shown / "linked.txt", shown / "node_modules-copy.txt");
    return d;
  }();
  return dir;
}

// Chats up to `n` in the home, each with its journal and the version kept aside.
void fill_chats(size_t n) {
  static size_t made = 0;
  for (; made < n; ++made) {
    const fs::path chat = home() / "sessions" / ("session-" + std::to_string(made));
    write(chat / "messages.json", "[]");
    fs::create_hard_link(chat / "messages.json", chat / "messages.json.prev");
  }
}

void BM_ReadAbsolute(benchmark::State& state) {
  fill_chats(static_cast<size_t>(state.range(0)));
  const bool linked = state.range(1) != 0;
  const morvet::Json args{
      {"path", (home() / "workspaces" / "general" / (linked ? "linked.txt" : "single.txt")).string()}};
  // The first reads look through the home once (again while the file's change is within the clock's tick).
  for (uint64_t before = ~0ull; before != morvet::private_part_walks();) {
    before = morvet::private_part_walks();
    if (!morvet::fs_read_absolute(args)) {
      state.SkipWithError("not served");
      return;
    }
  }
  const uint64_t walks = morvet::private_part_walks();
  for (auto _ : state) {
    auto reply = morvet::fs_read_absolute(args);
    benchmark::DoNotOptimize(reply);
    if (!reply) {
      state.SkipWithError("not served");
      return;
    }
  }
  state.counters["walks"] = static_cast<double>(morvet::private_part_walks() - walks);
}
BENCHMARK(BM_ReadAbsolute)
    ->ArgNames({"chats", "linked"})
    ->Args({8000, 0})
    ->Args({8000, 1})
    ->Args({40000, 0})
    ->Args({40000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
