// The built workbench's memory while it reads its largest stores: a long chats' index at its start and a long
// chat's journal at its first "session_messages", each beside the file's size and an app started on an empty
// home in the same run (what reading costs, not what the app costs idle).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"

namespace {

namespace fs = std::filesystem;
using morvet::Json;

const Json& quiet_agent() {
  static const Json scenario{{"version", "morvet 9.9.9"}};
  return scenario;
}

// The app's peak after its start over `home` and `then`, in MiB; negative when it did not start.
template <typename Then>
double peak_after(const fs::path& home, Then then) {
  morvet_bench::AppProcess app;
  if (app.start(home, quiet_agent())) return -1;
  if (!then(app.bridge())) return -1;
  return app.usage().peak_mib;
}

double idle_peak(const fs::path& scratch) {
  return peak_after(scratch / "idle", [](auto& conn) { return bool(conn.call("sessions_list", Json::object())); });
}

void report(benchmark::State& state, double file_mib, double peak, double idle) {
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["idle_peak_MiB"] = idle;
  state.counters["reading_MiB"] = peak - idle;
  state.counters["reading_per_file"] = file_mib > 0 ? (peak - idle) / file_mib : 0;
}

// An index of `rows` chats, each with a few hundred bytes of rules, as a long-used install holds.
void BM_StartOverALongIndex(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  const fs::path scratch = morvet_bench::scratch_folder("store-read-index");
  const fs::path home = scratch / "home";
  fs::create_directories(home);
  ::setenv("MORVET_GUI_HOME", home.c_str(), 1);
  std::vector<morvet::SessionMeta> records(rows);
  const auto now = morvet::utc_now();
  for (size_t i = 0; i < rows; ++i) {
    records[i].id = "chat-" + std::to_string(i);
    records[i].title = "A chat about part " + std::to_string(i) + " of the work";
    records[i].extraRules = std::string(400, static_cast<char>('a' + i % 26));
    records[i].createdAt = now;
    records[i].updatedAt = now;
  }
  if (!morvet::save_sessions_index(records)) {
    state.SkipWithError("the index was not written");
    return;
  }
  const double file_mib = static_cast<double>(fs::file_size(home / "sessions_index.json")) / (1 << 20);
  double peak = 0, idle = 0;
  for (auto _ : state) {
    idle = idle_peak(scratch);
    peak = peak_after(home, [](auto& conn) { return bool(conn.call("sessions_list", Json::object())); });
    if (peak < 0 || idle < 0) {
      state.SkipWithError("the app did not answer");
      return;
    }
  }
  report(state, file_mib, peak, idle);
}

// A chat whose journal is `MiB` long, read whole by its first "session_messages".
void BM_ReadALongJournal(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const fs::path scratch = morvet_bench::scratch_folder("store-read-journal");
  const fs::path home = scratch / "home";
  fs::create_directories(home);
  ::setenv("MORVET_GUI_HOME", home.c_str(), 1);
  std::vector<morvet::SessionMeta> records(1);
  records[0].id = "long-chat";
  records[0].title = "A long chat";
  records[0].createdAt = records[0].updatedAt = morvet::utc_now();
  std::vector<morvet::ChatMessageStored> rows;
  for (size_t i = 0, total = 0; total < bytes; ++i) {
    morvet::ChatMessageStored m;
    m.id = "row-" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(i % 2 == 0 ? 400 : 4000, static_cast<char>('a' + i % 26));
    m.createdAt = records[0].createdAt;
    total += m.content.size() + 120;
    rows.push_back(std::move(m));
  }
  if (!morvet::save_sessions_index(records) || !morvet::save_messages("long-chat", rows)) {
    state.SkipWithError("the chat was not written");
    return;
  }
  rows.clear();
  rows.shrink_to_fit();
  const double file_mib =
      static_cast<double>(fs::file_size(home / "sessions" / "long-chat" / "messages.json")) / (1 << 20);
  double peak = 0, idle = 0;
  for (auto _ : state) {
    idle = idle_peak(scratch);
    peak = peak_after(home, [](auto& conn) {
      auto reply = conn.call("session_messages", {{"id", "long-chat"}});
      return bool(reply);
    });
    if (peak < 0 || idle < 0) {
      state.SkipWithError("the app did not answer");
      return;
    }
  }
  report(state, file_mib, peak, idle);
}

}  // namespace

BENCHMARK(BM_StartOverALongIndex)
    ->ArgName("chats")
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ReadALongJournal)
    ->ArgName("MiB")
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
