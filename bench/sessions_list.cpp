// Cost of the session list reply with indexes of 500 to 50,000 sessions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "commands/app_context.hpp"
#include "commands/sessions.hpp"
#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "stores/sessions_index.hpp"

namespace {

namespace fs = std::filesystem;

void fill_index(size_t n) {
  static const fs::path home = [] {
    fs::path dir = morvet_bench::scratch_folder("sessions");
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
    return dir;
  }();
  std::vector<morvet::SessionMeta> records(n);
  const auto now = morvet::utc_now();
  for (size_t i = 0; i < n; ++i) {
    auto& m = records[i];
    m.id = "session-" + std::to_string(i);
    m.title = "Chat number " + std::to_string(i);
    m.projectId = "project-" + std::to_string(i % 50);
    m.agentSessionId = "agent-" + std::to_string(i);
    m.createdAt = now - std::chrono::seconds(i);
    m.updatedAt = m.createdAt;
    m.modelId = "model-a";
    m.pinned = i % 100 == 0;
  }
  (void)morvet::save_sessions_index(records);
}

// The bound "sessions_list" command, called as the bridge calls it: the body that answers with JSON text
// where one is bound, else the value body.
struct SessionsListCommand {
  morvet::CommandBodies bodies;
  morvet::AppContext app;
  const morvet::CommandBody* body = nullptr;
  const morvet::RawCommandBody* raw = nullptr;
  SessionsListCommand() {
    morvet::bind_session_commands(bodies);
    body = bodies.find("sessions_list");
    raw = bodies.find_raw("sessions_list");
  }
  bool operator()() {
    if (raw) {
      auto reply = (*raw)(app, morvet::Json::object(), morvet::Invocation{});
      benchmark::DoNotOptimize(reply);
      return reply.has_value();
    }
    auto reply = (*body)(app, morvet::Json::object(), morvet::Invocation{});
    benchmark::DoNotOptimize(reply);
    return reply.has_value();
  }
};

void BM_SessionsList(benchmark::State& state) {
  fill_index(static_cast<size_t>(state.range(0)));
  SessionsListCommand list;
  (void)list();  // the index is read once
  for (auto _ : state) {
    if (!list()) {
      state.SkipWithError("no list");
      return;
    }
  }
  state.counters["reply_MB"] = static_cast<double>(morvet::load_sessions_listing().dump().size()) / 1e6;
}
// The list right after the index file was written again: the file is read and parsed.
void BM_SessionsListAfterWrite(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  fill_index(n);
  SessionsListCommand list;
  auto records = morvet::load_sessions_index();
  for (auto _ : state) {
    state.PauseTiming();
    (void)morvet::save_sessions_index(records);
    state.ResumeTiming();
    if (!list()) {
      state.SkipWithError("no list");
      return;
    }
  }
}
// A running turn's touch of its record (every save of the streaming answer), then the list.
void BM_TouchRecordThenList(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  fill_index(n);
  SessionsListCommand list;
  const std::string id = "session-" + std::to_string(n / 2);
  for (auto _ : state) {
    (void)morvet::update_sessions_index([&](std::vector<morvet::SessionMeta>& records) -> morvet::Result<bool> {
      for (auto& r : records) {
        if (r.id == id) r.updatedAt = morvet::utc_now();
      }
      return true;
    });
    if (!list()) {
      state.SkipWithError("no list");
      return;
    }
  }
}
BENCHMARK(BM_TouchRecordThenList)->Arg(500)->Arg(5000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsListAfterWrite)->Arg(500)->Arg(5000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SessionsList)->Arg(500)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
