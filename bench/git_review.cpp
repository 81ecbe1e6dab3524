// Cost of the status and the review bundle of a repository of 20,000 files with 2,000 changes,
// beside git's own porcelain status.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/process.hpp"
#include "git/review.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

// The -c settings stand before the subcommand, as git requires, and give the commit an identity
// and no signing whatever the machine's own config says.
void run_git_in(const fs::path& repo, std::vector<std::string> args) {
  morvet::Command cmd("git");
  cmd.args = {"-C", repo.string(), "-c", "user.name=Bench", "-c", "user.email=b@example.com",
              "-c", "commit.gpgsign=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  (void)morvet::run_process(cmd);
}

// The static is initialised on the first call, so the benchmarks share one repository, and
// whichever runs first builds it.
const fs::path& bench_repo() {
  static const fs::path repo = [] {
    const fs::path dir = morvet_bench::scratch_folder("git");
    ::setenv("MORVET_GUI_HOME", (dir / "app").c_str(), 1);
    // The repository lies beside the app folder, not around it, so files written to the
    // application home never show up in the status.
    fs::path r = dir / "repo";
    fs::create_directories(r);
    run_git_in(r, {"init", "-q"});
    for (int i = 0; i < 20000; ++i) {
      // Files spread over 100 folders, 200 in each: file 12345 becomes d45/f12345.txt.
      fs::path p = r / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before git
      // add reads it.
      std::ofstream(p) << "line one\nline two " << i << "\nline three\n";
    }
    run_git_in(r, {"add", "-A"});
    run_git_in(r, {"commit", "-q", "-m", "base"});
    for (int i = 0; i < 1500; ++i) {
      std::ofstream(r / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i * 10) + ".txt"), std::ios::app)
          << "added line\n";
    }
    // Written after the commit and never added, so these stay untracked; lying in the root, each
    // is listed by itself.
    for (int i = 0; i < 500; ++i) std::ofstream(r / ("new" + std::to_string(i) + ".txt")) << "n\nm\n";
    return r;
  }();
  return repo;
}

void BM_GitPorcelainStatus(benchmark::State& state) {
  // Fetched before the loop, which keeps the build of the repository out of the timing.
  const auto& repo = bench_repo();
  for (auto _ : state) {
    morvet::Command cmd = morvet::git_command_in(repo.string());
    for (const char* a : {"status", "--porcelain=v1", "--untracked-files=normal", "-z"}) cmd.args.push_back(a);
    auto out = morvet::run_git(cmd);
    benchmark::DoNotOptimize(out);
  }
}

void BM_GitStatusCommand(benchmark::State& state) {
  const auto& repo = bench_repo();
  for (auto _ : state) benchmark::DoNotOptimize(morvet::git_status(repo.string()));
}

void BM_GitReviewBundle(benchmark::State& state) {
  const auto& repo = bench_repo();
  for (auto _ : state) benchmark::DoNotOptimize(morvet::git_review_bundle(repo.string()));
}

}  // namespace

BENCHMARK(BM_GitPorcelainStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitReviewBundle)->Unit(benchmark::kMillisecond);
