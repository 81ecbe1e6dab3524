// The look through /proc for another process that holds a file open for writing, which each edit of the
// agent's config takes twice: with no writer, so that every process's descriptors and mappings are read.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_writers.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Every process of the machine looked at, none holding the file.
void BM_NoWriterAmongTheMachinesProcesses(benchmark::State& state) {
  const fs::path dir = morvet_bench::scratch_folder("file-writers");
  const fs::path file = dir / "config.toml";
  std::ofstream(file) << "model = \"m\"\n";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    state.SkipWithError("no file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(morvet::other_writer_of(st.st_dev, st.st_ino));
  int processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    processes += !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  }
  state.counters["processes"] = processes;
}
BENCHMARK(BM_NoWriterAmongTheMachinesProcesses)->Unit(benchmark::kMillisecond);

}  // namespace
