// Cost curves of long sessions: the journal's load, the session_messages reply and the connect of a
// parked session with journals of 1,000 to 100,000 rows (the save at a stream flush is in journal_persist,
// the session list in sessions_list).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "app_process.hpp"
#include "commands/app_context.hpp"
#include "commands/sessions.hpp"
#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "self_memory.hpp"
#include "stores/message_journal.hpp"

namespace {

namespace fs = std::filesystem;
using morvet::Json;

// `rows` rows of a conversation: prompts and answers of 160 to 480 characters.
std::vector<morvet::ChatMessageStored> conversation(size_t rows) {
  std::vector<morvet::ChatMessageStored> messages;
  messages.reserve(rows);
  const auto now = morvet::utc_now();
  for (size_t i = 0; i < rows; ++i) {
    morvet::ChatMessageStored m;
    m.id = "row-" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(i % 2 == 0 ? 160 : 480, static_cast<char>('a' + i % 26));
    m.createdAt = now;
    messages.push_back(std::move(m));
  }
  return messages;
}

void long_sessions_home() {
  static const fs::path home = [] {
    fs::path dir = morvet_bench::scratch_folder("long-messages");
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
    return dir;
  }();
}

// The rows every reader of the journal starts from (the turn's end, rewind, search, export), with the
// process's peak memory growth while they are read, beside the file's size.
void BM_LoadMessagesLongJournal(benchmark::State& state) {
  long_sessions_home();
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string sid = "load-" + std::to_string(rows);
  (void)morvet::save_messages(sid, conversation(rows));
  double growth = 0;
  for (auto _ : state) {
    morvet_bench::reset_peak();
    const double before = morvet_bench::status_kib("VmRSS:");
    {
      auto loaded = morvet::load_messages(sid);
      if (loaded.size() != rows) {
        state.SkipWithError("rows lost");
        return;
      }
      benchmark::DoNotOptimize(loaded.data());
    }
    growth = std::max(growth, morvet_bench::status_kib("VmHWM:") - before);
  }
  std::error_code ec;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(*morvet::messages_path(sid), ec)) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth / 1024;
}
BENCHMARK(BM_LoadMessagesLongJournal)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The bound "session_messages" command as the bridge calls it (the reply copied from the file's text).
void BM_SessionMessagesLongJournal(benchmark::State& state) {
  long_sessions_home();
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string sid = "long-" + std::to_string(rows);
  (void)morvet::save_messages(sid, conversation(rows));
  morvet::CommandBodies bodies;
  morvet::bind_session_commands(bodies);
  const morvet::RawCommandBody* body = bodies.find_raw("session_messages");
  morvet::AppContext app;
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = (*body)(app, Json{{"id", sid}}, morvet::Invocation{});
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    bytes = reply->text.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SessionMessagesLongJournal)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// An agent that answers every request at once and ends each prompt's turn.
Json answering_agent() {
  return Json{{"version", "morvet 9.9.9"},
              {"answer",
               {{"initialize", Json::object()},
                {"authenticate", Json::object()},
                {"session/new", {{"sessionId", "agent-long"}}},
                {"session/load", Json::object()},
                {"session/set_mode", Json::object()},
                {"session/set_model", Json::object()},
                {"session/prompt", {{"stopReason", "end_turn"}}}}},
              {"steps", Json::array()}};
}

// Sends one prompt and waits for the turn to end, so that the session's process is kept when it leaves.
bool run_turn(morvet::platform::BridgeConnection& bridge, const std::string& sid) {
  if (!bridge.call("session_send", {{"sessionId", sid}, {"text", "hi"}})) return false;
  for (;;) {
    auto ev = bridge.next_event();
    if (!ev) return false;
    if (ev->value("event", "") == "session://state" && (*ev)["payload"].value("sessionId", "") == sid &&
        (*ev)["payload"].value("state", "") == "ready")
      return true;
  }
}

// session_connect of a session whose agent process is parked, through the built workbench and its bridge.
// Untimed, each iteration brings the first session back, runs a turn in it (a session that ran a turn
// keeps its process when it leaves) and connects the second one, which parks the first; timed is the
// connect that unparks it.
void BM_ConnectParkedLongJournal(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const fs::path dir = morvet_bench::scratch_folder("long-connect");
  morvet_bench::AppProcess app;
  if (auto error = app.start(dir / "app", answering_agent())) {
    state.SkipWithError(error->c_str());
    return;
  }
  auto& bridge = app.bridge();
  auto a = bridge.call("session_create", Json::object());
  auto b = bridge.call("session_create", Json::object());
  const std::string sa = a ? a->value("id", "") : "", sb = b ? b->value("id", "") : "";
  // The long history, as an import or an earlier life of the session left it.
  if (sa.empty() || sb.empty() || !morvet::save_messages(sa, conversation(rows))) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto park_first = [&] {
    return bridge.call("session_connect", {{"sessionId", sa}}).has_value() && run_turn(bridge, sa) &&
           bridge.call("session_connect", {{"sessionId", sb}}).has_value();
  };
  for (auto _ : state) {
    state.PauseTiming();
    const bool parked = park_first();
    state.ResumeTiming();
    auto snap = parked ? bridge.call("session_connect", {{"sessionId", sa}}) : morvet::Result<Json>(morvet::fail("park"));
    if (!snap || snap->value("state", "") != "ready") {
      state.SkipWithError("connect failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["app_peak_MiB"] = app.usage().peak_mib;
}
BENCHMARK(BM_ConnectParkedLongJournal)
    ->ArgName("rows")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
