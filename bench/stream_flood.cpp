// One flooded turn end to end: the built workbench, its bridge and an out-of-process fake agent that
// writes 100,000 to 1,600,000 chunk lines of 120 characters as fast as the pipe takes them, then the
// reply; beside it, in the same run, the floor of any client: the same agent read by a minimal reader
// that parses each line and keeps the answer's text; and what a save of that answer, made once it has all
// come, costs on the same disk at the least.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  double tail_seconds = 0;   // from the turn's last session://stream event to its ready state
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
  std::chrono::steady_clock::time_point last_text = t0;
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
        payload["text"].get(text) == simdjson::SUCCESS) {
      out.streamed += text.size();
      last_text = std::chrono::steady_clock::now();
    }
    if (name == "session://state" && payload["state"].get(turn_state) == simdjson::SUCCESS && turn_state == "ready" &&
        out.streamed > 0)
      break;
  }
  const auto ready = std::chrono::steady_clock::now();
  out.seconds = std::chrono::duration<double>(ready - t0).count();
  out.tail_seconds = std::chrono::duration<double>(ready - last_text).count();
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

// The same agent and scenario with a reader of this process in place of the workbench: the handshake
// answered, then `read_turn` given the agent's output from the prompt on; the seconds from writing the
// prompt to the end of that output.
template <class ReadTurn>
double agent_turn_seconds(const char* name, size_t lines, ReadTurn&& read_turn) {
  const fs::path dir = morvet_bench::scratch_folder(name);
  std::string piece;
  for (size_t i = 0; i < kChunkChars; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  const fs::path scenario = dir / "scenario.json";
  std::ofstream(scenario) << flood_scenario(piece, lines).dump();
  int to_agent[2], from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0) return -1;
  if (::pipe2(from_agent, O_CLOEXEC) != 0) {
    ::close(to_agent[0]);
    ::close(to_agent[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
    ::dup2(to_agent[0], 0);
    ::dup2(from_agent[1], 1);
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
  const bool read_whole = read_turn(from_agent[0]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(from_agent[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return read_whole ? seconds : -1;
}

// The agent's output read in 1 MiB blocks, nothing parsed: what the agent itself needs to write the turn.
double bare_reader_seconds(size_t lines) {
  return agent_turn_seconds("flood-bare", lines, [](int fd) {
    std::string buffer(size_t{1} << 20, '\0');
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    return true;
  });
}

// The least a client of the agent does with the turn: each line parsed whole (the DOM parse validates
// all of it) and the text of each chunk appended to the answer, which is kept to the end. `kept` gets the
// answer's length.
double floor_reader_seconds(size_t lines, size_t& kept) {
  return agent_turn_seconds("flood-floor", lines, [&](int fd) {
    simdjson::dom::parser parser;
    std::string answer;
    // The unread end of the output with simdjson's padding after it, so each line is parsed in place.
    std::string buffer(size_t{1} << 20, '\0');
    size_t begin = 0, end = 0;
    bool ok = true;
    auto take_line = [&](const char* p, size_t n) {
      simdjson::dom::element line;
      if (parser.parse(p, n, false).get(line) != simdjson::SUCCESS) {
        ok = false;
        return;
      }
      std::string_view text;
      if (line["params"]["update"]["content"]["text"].get(text) == simdjson::SUCCESS) answer.append(text);
    };
    for (;;) {
      if (buffer.size() - end < (size_t{64} << 10) + simdjson::SIMDJSON_PADDING) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        if (buffer.size() - end < (size_t{64} << 10) + simdjson::SIMDJSON_PADDING) buffer.resize(buffer.size() * 2);
      }
      const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end - simdjson::SIMDJSON_PADDING);
      if (n <= 0) break;
      end += static_cast<size_t>(n);
      for (;;) {
        const void* lf = std::memchr(buffer.data() + begin, '\n', end - begin);
        if (!lf) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buffer.data());
        take_line(buffer.data() + begin, at - begin);
        begin = at + 1;
      }
    }
    kept = answer.size();
    return ok;
  });
}

// The least a save of an answer of `bytes` bytes, made once it has all come, costs on the disk the workbench saves
// to: the bytes written into a new file in 1 MiB blocks, flushed, renamed over the old name and the folder
// flushed, as a durable save is made. The workbench's save of a turn's answer begins at the answer's end, so
// that figure follows the floor reader's in any client that keeps the answer on disk.
double answer_save_seconds(size_t bytes) {
  const fs::path dir = morvet_bench::scratch_folder("flood-save");
  const std::string block(size_t{1} << 20, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path tmp = dir / "answer.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t left = bytes; ok && left > 0;) {
    const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
    ok = n > 0;
    if (ok) left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), (dir / "answer").c_str()) == 0;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir_fd >= 0 && ::fsync(dir_fd) == 0;
  if (dir_fd >= 0) ::close(dir_fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? seconds : -1;
}

// Each run: the bare agent, the floor reader, the answer's save and the workbench, one after the other on the
// same agent stream, so that the ratios compare figures of the same moment of a busy machine.
void BM_FloodedTurnEndToEnd(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  FloodRun last;
  double bare = 0, floor = 0, save = 0;
  size_t floor_kept = 0;
  for (auto _ : state) {
    bare = bare_reader_seconds(lines);
    floor = floor_reader_seconds(lines, floor_kept);
    if (floor < 0 || floor_kept != lines * kChunkChars) {
      state.SkipWithError("the floor reader did not read the whole flood");
      return;
    }
    save = answer_save_seconds(lines * kChunkChars);
    if (save < 0) {
      state.SkipWithError("the answer's save beside the floor failed");
      return;
    }
    last = run_flood(lines);
    if (!last.error.empty()) {
      state.SkipWithError(last.error.c_str());
      return;
    }
    if (last.streamed != lines * kChunkChars || last.journaled != lines * kChunkChars) {
      state.SkipWithError("the workbench streamed or journaled another text than the agent's");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  const double n = static_cast<double>(lines);
  state.counters["ratio_to_floor"] = floor > 0 ? last.seconds / floor : 0.0;
  state.counters["us_per_chunk"] = last.seconds / n * 1e6;
  state.counters["floor_us_per_chunk"] = floor / n * 1e6;
  state.counters["floor_ms"] = floor * 1000.0;
  // The turn's end against the least a save of its answer costs: the one part of the turn that follows the
  // answer's last chunk, and the floor's reader has no share in it.
  state.counters["tail_ms"] = last.tail_seconds * 1000.0;
  state.counters["answer_save_ms"] = save * 1000.0;
  state.counters["ratio_to_floor_and_save"] = floor + save > 0 ? last.seconds / (floor + save) : 0.0;
  state.counters["bare_reader_ms"] = bare * 1000.0;
  state.counters["ratio_to_bare"] = bare > 0 ? last.seconds / bare : 0.0;
  state.counters["app_turn_cpu_us_per_chunk"] = last.app_turn_cpu_seconds / n * 1e6;
  state.counters["answer_MB"] = static_cast<double>(last.journaled) / 1e6;
  state.counters["app_turn_peak_MiB"] = last.app_turn_peak_mib;
  // The workbench's peak resident memory to the turn's end against the answer it holds (in MiB both): the
  // answer itself once and what the process held before the turn are all that should grow with it.
  const double answer_mib = static_cast<double>(last.journaled) / double(1 << 20);
  state.counters["peak_to_answer"] = answer_mib > 0 ? last.app_turn_peak_mib / answer_mib : 0.0;
  state.counters["turn_growth_to_answer"] =
      answer_mib > 0 ? (last.app_turn_peak_mib - last.app_before_turn_peak_mib) / answer_mib : 0.0;
  state.counters["app_peak_MiB"] = last.app_peak_mib;
  state.counters["app_before_turn_MiB"] = last.app_before_turn_peak_mib;
  state.counters["app_turn_cpu_s"] = last.app_turn_cpu_seconds;
  state.counters["app_cpu_s"] = last.app_cpu_seconds;
  state.counters["client_turn_cpu_s"] = last.client_turn_cpu_seconds;
  state.counters["lines_per_s"] = n / last.seconds;
}
// 200,000 chunks is the flood of one busy turn; 100,000 to 1,600,000 (12 to 192 MB in one answer) show
// how the cost grows with the answer. One run's ratio says little on a shared machine (the floor itself
// moves by half from run to run), so each size runs five times and the median and the worst are shown.
BENCHMARK(BM_FloodedTurnEndToEnd)
    ->Arg(100000)
    ->Arg(kFloodLines)
    ->Arg(400000)
    ->Arg(1600000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

}  // namespace
