// One flooded turn end to end: the built workbench, its bridge and an out-of-process fake agent that
// writes 200,000 chunk lines of 120 characters as fast as the pipe takes them, then the reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <simdjson.h>

#include "app_process.hpp"
#include "core/json.hpp"
#include "cpu_time.hpp"
#include "platform/bridge_client.hpp"
#include "scratch_folder.hpp"
#include "stores/settings.hpp"

namespace {

namespace fs = std::filesystem;
using morvet::Json;

constexpr size_t kFloodLines = 200000;
constexpr size_t kChunkChars = 120;

Json flood_chunk(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", "agent-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// The handshake, the prompt, the flood and the reply.
Json flood_scenario(const std::string& piece, size_t lines) {
  auto reply = [](const char* method, Json r) { return Json{{"expect", method}, {"reply", std::move(r)}}; };
  Json steps = Json::array({reply("initialize", Json::object()), reply("authenticate", Json::object()),
                            reply("session/new", Json{{"sessionId", "agent-1"}}), reply("session/set_mode", Json::object()),
                            Json{{"expect", "session/prompt"}, {"save", "p"}},
                            Json{{"repeat", flood_chunk(piece)}, {"count", lines}},
                            Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}}});
  return Json{{"version", "morvet 9.9.9"}, {"steps", steps}};
}

struct FloodRun {
  double seconds = 0;        // from session_send to the turn's ready state
  size_t streamed = 0;       // characters in the turn's session://stream events
  size_t journaled = 0;      // characters in the journal's assistant row
  double app_cpu_seconds = 0;
  double app_peak_mib = 0;       // to the end, reading the journal back included
  double app_turn_cpu_seconds = 0;  // to the turn's ready state
  double app_turn_peak_mib = 0;
  double app_before_turn_peak_mib = 0;  // started and connected, before the prompt
  double client_turn_cpu_seconds = 0;   // this process's own CPU time to the ready state: reading the events
  std::string error;
};

FloodRun run_flood(size_t lines) {
  FloodRun out;
  const fs::path dir = morvet_bench::scratch_folder("flood");
  std::string piece;
  for (size_t i = 0; i < kChunkChars; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  morvet_bench::AppProcess app;
  auto finish = [&] {
    const auto u = app.usage();
    out.app_cpu_seconds = u.cpu_seconds;
    out.app_peak_mib = u.peak_mib;
    app.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (auto error = app.start(dir / "app", flood_scenario(piece, lines))) {
    out.error = *error;
    finish();
    return out;
  }
  auto* conn = &app.bridge();
  auto created = conn->call("session_create", Json::object());
  const std::string sid = created ? created->value("id", "") : "";
  auto connected = conn->call("session_connect", {{"sessionId", sid}});
  if (!connected || connected->value("state", "") != "ready") {
    out.error = "connect failed";
    finish();
    return out;
  }
  auto on_event = [&](const Json& ev) {
    if (ev.value("event", "") == "session://stream" && ev["payload"].value("sessionId", "") == sid)
      out.streamed += ev["payload"].value("text", "").size();
  };
  out.app_before_turn_peak_mib = app.usage().peak_mib;
  const double cpu0 = morvet_bench::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  (void)conn->call("session_send", {{"sessionId", sid}, {"text", "go"}}, on_event);
  // Every line is parsed whole (the DOM parse validates all of it) by a parser as fast as a page's
  // JSON.parse: with the general-purpose parser of the bridge client the benchmark's own reading of the
  // events took as long as the workbench's turn, and the row measured this process.
  simdjson::dom::parser parser;
  for (;;) {
    auto line = conn->next_line();
    if (!line) {
      out.error = line.error();
      break;
    }
    simdjson::dom::element ev;
    if (parser.parse(line->data(), line->size()).get(ev) != simdjson::SUCCESS) {
      out.error = "the workbench sent a line that is not JSON";
      break;
    }
    std::string_view name, event_sid, text, turn_state;
    if (ev["event"].get(name) != simdjson::SUCCESS) continue;
    const simdjson::dom::element payload = ev["payload"];
    if (name == "session://stream" && payload["sessionId"].get(event_sid) == simdjson::SUCCESS && event_sid == sid &&
        payload["text"].get(text) == simdjson::SUCCESS)
      out.streamed += text.size();
    if (name == "session://state" && payload["state"].get(turn_state) == simdjson::SUCCESS && turn_state == "ready" &&
        out.streamed > 0)
      break;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.client_turn_cpu_seconds = morvet_bench::process_cpu_seconds() - cpu0;
  {
    const auto u = app.usage();
    out.app_turn_cpu_seconds = u.cpu_seconds;
    out.app_turn_peak_mib = u.peak_mib;
  }
  if (auto rows = conn->call("session_messages", {{"id", sid}})) {
    for (const auto& r : *rows)
      if (r.value("role", "") == "assistant") out.journaled += r.value("content", "").size();
  }
  finish();
  return out;
}

// The same agent and scenario with a bare reader in place of the workbench: the handshake answered,
// then the seconds from writing the prompt to the end of the agent's output (all of the flood and the
// reply read in 1 MiB blocks, nothing parsed). What the agent itself needs to write the turn.
double bare_reader_seconds(size_t lines) {
  const fs::path dir = morvet_bench::scratch_folder("flood-bare");
  std::string piece;
  for (size_t i = 0; i < kChunkChars; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  const fs::path scenario = dir / "scenario.json";
  std::ofstream(scenario) << flood_scenario(piece, lines).dump();
  int to_agent[2], from_agent[2];
  if (::pipe(to_agent) != 0 || ::pipe(from_agent) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
    ::dup2(to_agent[0], 0);
    ::dup2(from_agent[1], 1);
    ::close(to_agent[1]);
    ::close(from_agent[0]);
    ::execl(MORVET_BENCH_FAKE_AGENT, MORVET_BENCH_FAKE_AGENT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_agent[0]);
  ::close(from_agent[1]);
  auto request = [](int id, const char* method) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json::object()}}.dump() + "\n";
  };
  std::string handshake = request(0, "initialize") + request(1, "authenticate") + request(2, "session/new") +
                          request(3, "session/set_mode");
  (void)!::write(to_agent[1], handshake.data(), handshake.size());
  std::string buffer(size_t{1} << 20, '\0');
  for (int replies = 0; replies < 4;) {
    ssize_t n = ::read(from_agent[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    replies += static_cast<int>(std::count(buffer.data(), buffer.data() + n, '\n'));
  }
  const std::string prompt = request(4, "session/prompt");
  const auto t0 = std::chrono::steady_clock::now();
  (void)!::write(to_agent[1], prompt.data(), prompt.size());
  ::close(to_agent[1]);
  while (::read(from_agent[0], buffer.data(), buffer.size()) > 0) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(from_agent[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds;
}

void BM_FloodedTurnEndToEnd(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  FloodRun last;
  double bare = 0;
  for (auto _ : state) {
    bare = bare_reader_seconds(lines);
    last = run_flood(lines);
    if (!last.error.empty()) {
      state.SkipWithError(last.error.c_str());
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["lines_per_s"] = static_cast<double>(lines) / last.seconds;
  state.counters["bare_reader_ms"] = bare * 1000.0;
  state.counters["ratio_to_bare"] = bare > 0 ? last.seconds / bare : 0.0;
  state.counters["streamed_chars"] = static_cast<double>(last.streamed);
  state.counters["journaled_chars"] = static_cast<double>(last.journaled);
  state.counters["app_cpu_s"] = last.app_cpu_seconds;
  state.counters["app_peak_MiB"] = last.app_peak_mib;
  state.counters["app_turn_cpu_s"] = last.app_turn_cpu_seconds;
  state.counters["app_turn_peak_MiB"] = last.app_turn_peak_mib;
  state.counters["app_before_turn_MiB"] = last.app_before_turn_peak_mib;
  state.counters["client_turn_cpu_s"] = last.client_turn_cpu_seconds;
}
BENCHMARK(BM_FloodedTurnEndToEnd)->Arg(kFloodLines)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
