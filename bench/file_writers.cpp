// The look for another process holding a file open for writing, which each edit of the agent's config
// takes before its rename: as the edit takes it (a read lease where the kernel grants one) and the /proc
// reading of every process's descriptors and mappings that stands in where leases are refused; on the
// machine as it is and beside 3,000 processes holding 40 files open for writing each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/file_writers.hpp"
#include "many_writers.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

int machine_processes() {
  int processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    processes += !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  }
  return processes;
}

// The file looked at, opened read-only as the edit reads it; with range(0) > 0, that many other
// processes beside it (made once, ended at exit).
int looked_at_file(benchmark::State& state) {
  static std::unique_ptr<morvet_bench::ManyWriters> beside;
  const fs::path dir = morvet_bench::scratch_folder("file-writers");
  if (state.range(0) > 0 && !beside) {
    beside = std::make_unique<morvet_bench::ManyWriters>(static_cast<int>(state.range(0)), 40, dir);
  }
  const fs::path file = dir / "config.toml";
  std::ofstream(file) << "model = \"m\"\n";
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

// The edit's look: the watch from before the write to the rename, with no other writer.
void BM_WriterCheck(benchmark::State& state) {
  const int fd = looked_at_file(state);
  if (fd < 0) return state.SkipWithError("no file");
  for (auto _ : state) {
    morvet::WriterWatch watch(fd);
    benchmark::DoNotOptimize(watch.writer_since());
  }
  ::close(fd);
  state.counters["processes"] = machine_processes();
}

// Where leases are refused: every process's descriptors and mappings read, none holding the file.
void BM_ProcLookNoWriter(benchmark::State& state) {
  const int fd = looked_at_file(state);
  if (fd < 0) return state.SkipWithError("no file");
  for (auto _ : state) benchmark::DoNotOptimize(morvet::other_writer_of(fd));
  ::close(fd);
  state.counters["processes"] = machine_processes();
}

// Every look on the machine as it is first: the processes beside, once made, stay to the end.
BENCHMARK(BM_WriterCheck)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcLookNoWriter)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterCheck)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcLookNoWriter)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
