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
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "platform/bridge_client.hpp"
#include "stores/settings.hpp"
#include "scratch_folder.hpp"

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
  const fs::path home = dir / "app";
  fs::create_directories(home);
  ::setenv("MORVET_GUI_HOME", home.c_str(), 1);
  ::unsetenv("MORVET_GUI_ACP");
  std::string piece;
  for (size_t i = 0; i < kChunkChars; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  const fs::path scenario = dir / "scenario.json";
  std::ofstream(scenario) << flood_scenario(piece, lines).dump();
  ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
  (void)morvet::update_settings([](morvet::AppSettings& s) {
    s.manualCliPath = MORVET_BENCH_FAKE_AGENT;
    return morvet::Status{};
  });

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(MORVET_BENCH_GUI_EXE, MORVET_BENCH_GUI_EXE, "--start-in-tray", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  morvet::platform::BridgeAddress addr{home / "bridge.sock", home / "bridge.key"};
  for (int i = 0; i < 500 && !(fs::exists(addr.socket) && fs::exists(addr.key_file)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto conn = morvet::platform::BridgeConnection::open(addr);
  // The workbench's own CPU time and peak memory (the agent is not counted).
  auto usage = [&](double& cpu_seconds, double& peak_mib) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
          stime = std::stoull(f);
          break;
        }
      }
      cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status_file, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak_mib = std::stod(line.substr(6)) / 1024.0;
  };
  auto finish = [&] {
    usage(out.app_cpu_seconds, out.app_peak_mib);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (!conn) {
    out.error = conn.error();
    finish();
    return out;
  }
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
  {
    double unused_cpu = 0;
    usage(unused_cpu, out.app_before_turn_peak_mib);
  }
  auto own_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpu0 = own_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  (void)conn->call("session_send", {{"sessionId", sid}, {"text", "go"}}, on_event);
  for (;;) {
    auto ev = conn->next_event();
    if (!ev) {
      out.error = ev.error();
      break;
    }
    on_event(*ev);
    if (ev->value("event", "") == "session://state" && (*ev)["payload"].value("state", "") == "ready" &&
        out.streamed > 0)
      break;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.client_turn_cpu_seconds = own_cpu() - cpu0;
  usage(out.app_turn_cpu_seconds, out.app_turn_peak_mib);
  if (auto rows = conn->call("session_messages", {{"id", sid}})) {
    for (const auto& r : *rows)
      if (r.value("role", "") == "assistant") out.journaled += r.value("content", "").size();
  }
  finish();
  return out;
}

void BM_FloodedTurnEndToEnd(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  FloodRun last;
  for (auto _ : state) {
    last = run_flood(lines);
    if (!last.error.empty()) {
      state.SkipWithError(last.error.c_str());
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["lines_per_s"] = static_cast<double>(lines) / last.seconds;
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
