// A whole send through the built workbench with the fake agent, in a chat whose messages.json is 1 MiB and in
// one of 150 MiB: from the send's request until it answers (its user row in the journal), each turn then
// answered and ended before the next send. And the turn after it: an answer streamed in three parts a save apart,
// the workbench's CPU time from the send until the turn has ended and its last save is made, and its peak memory;
// the same for tool steps, for a turn that ends with no answer and for one that ends with a tool call left open.
// And a chat's first connect.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "stores/message_journal.hpp"

namespace {

namespace fs = std::filesystem;
using morvet::Json;

constexpr int kSends = 6;

// Rows of a long conversation, prompts and answers of about 2 KiB, until their text is about `bytes`.
std::vector<morvet::ChatMessageStored> conversation_of(size_t bytes) {
  std::vector<morvet::ChatMessageStored> rows;
  const auto now = morvet::utc_now();
  for (size_t i = 0, text = 0; text < bytes; ++i) {
    morvet::ChatMessageStored m;
    m.id = "row-" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(i % 2 == 0 ? 600 : 3400, static_cast<char>('a' + i % 26));
    m.createdAt = now;
    text += m.content.size() + 120;
    rows.push_back(std::move(m));
  }
  return rows;
}

// Each prompt answered with `parts` chunks, `pause_ms` apart, after `tools` tool calls told in `tool_status` (ended
// at once, or left running), and ended.
Json answering_agent(int parts = 1, int pause_ms = 0, int tools = 0, const char* tool_status = "completed") {
  Json steps = Json::array();
  for (int i = 0; i < kSends + 2; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    for (int tool = 0; tool < tools; ++tool) {
      steps.push_back(Json{{"send",
                            {{"jsonrpc", "2.0"},
                             {"method", "session/update"},
                             {"params",
                              {{"sessionId", "agent-1"},
                               {"update",
                                {{"sessionUpdate", "tool_call"},
                                 {"toolCallId", "t" + std::to_string(i) + "-" + std::to_string(tool)},
                                 {"title", "Read notes.md"},
                                 {"kind", "read"},
                                 {"status", tool_status}}}}}}}});
    }
    for (int part = 0; part < parts; ++part) {
      if (part > 0) steps.push_back(Json{{"sleep_ms", pause_ms}});
      steps.push_back(Json{
          {"send",
           {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params",
             {{"sessionId", "agent-1"},
              {"update",
               {{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", "answered in part " + std::to_string(part) + ". "}}}}}}}}}});
    }
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  const Json answers{{"initialize", Json::object()},
                     {"authenticate", Json::object()},
                     {"session/new", {{"sessionId", "agent-1"}}},
                     {"session/load", Json::object()},
                     {"session/set_mode", Json::object()},
                     {"session/set_model", Json::object()}};
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", steps}};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The workbench started on a chat of about `mib` MiB of history, connected; the chat's id, or none (the state
// skipped with the reason).
std::optional<std::string> open_long_chat(benchmark::State& state, morvet_bench::AppProcess& app, const char* name,
                                          const Json& agent) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const fs::path scratch = morvet_bench::scratch_folder(name);
  const fs::path home = scratch / ("home-" + std::to_string(state.range(0)));
  if (auto err = app.start(home, agent)) {
    state.SkipWithError(err->c_str());
    return std::nullopt;
  }
  auto& conn = app.bridge();
  auto created = conn.call("session_create", Json::object());
  const std::string sid = created ? created->value("id", "") : "";
  // The chat's long history, written before the chat is first opened.
  if (!morvet::save_messages(sid, conversation_of(bytes))) {
    state.SkipWithError("the journal was not written");
    return std::nullopt;
  }
  state.counters["journal_mib"] =
      static_cast<double>(fs::file_size(home / "sessions" / sid / "messages.json")) / static_cast<double>(1 << 20);
  auto connected = conn.call("session_connect", {{"sessionId", sid}});
  if (!connected || connected->value("state", "") != "ready") {
    state.SkipWithError("the connect failed");
    return std::nullopt;
  }
  return sid;
}

bool turn_ended(morvet::platform::BridgeConnection& conn) {
  return wait_until(
      [&] {
        auto st = conn.call("session_get_state", Json::object());
        return st && st->value("state", "") == "ready";
      },
      std::chrono::seconds(120));
}

void BM_SendInALongChat(benchmark::State& state) {
  morvet_bench::AppProcess app;
  const auto opened = open_long_chat(state, app, "long-chat-send", answering_agent());
  if (!opened) return;
  const std::string& sid = *opened;
  auto& conn = app.bridge();
  std::vector<double> sends;
  int sent = 0;
  for (auto _ : state) {
    const auto from = std::chrono::steady_clock::now();
    auto reply = conn.call("session_send", {{"sessionId", sid}, {"text", "question " + std::to_string(sent++)}});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    state.SetIterationTime(took);
    sends.push_back(took);
    // The turn ended and its last save made, so the next send meets no save of this one.
    state.PauseTiming();
    (void)turn_ended(conn);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.ResumeTiming();
  }
  state.counters["send_s_first"] = sends.empty() ? 0 : sends.front();
  std::sort(sends.begin(), sends.end());
  state.counters["send_s_median"] = sends.empty() ? 0 : sends[sends.size() / 2];
  state.counters["send_s_max"] = sends.empty() ? 0 : sends.back();
}

// The workbench's CPU time per turn, from the send until the turn has ended and its last save is made, and its peak.
void turns_in_a_long_chat(benchmark::State& state, const char* name, const Json& agent) {
  morvet_bench::AppProcess app;
  const auto opened = open_long_chat(state, app, name, agent);
  if (!opened) return;
  const std::string& sid = *opened;
  auto& conn = app.bridge();
  std::vector<double> cpu;
  int sent = 0;
  for (auto _ : state) {
    const double before = app.usage().cpu_seconds;
    auto reply = conn.call("session_send", {{"sessionId", sid}, {"text", "question " + std::to_string(sent++)}});
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    (void)turn_ended(conn);
    // The turn's last save made.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double took = app.usage().cpu_seconds - before;
    state.SetIterationTime(took);
    cpu.push_back(took);
  }
  std::sort(cpu.begin(), cpu.end());
  state.counters["app_cpu_s_median"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  state.counters["app_cpu_s_max"] = cpu.empty() ? 0 : cpu.back();
  state.counters["app_peak_mib"] = app.usage().peak_mib;
}

// The streamed answer's parts come a save apart (the streaming save's interval is half a second), so each is saved
// on its own: its first save, its growth and its end, then the turn's marker.
void BM_AnswerInALongChat(benchmark::State& state) {
  turns_in_a_long_chat(state, "long-chat-answer", answering_agent(3, 700));
}

// Three tool calls that end at once, each a step row of its own, before the answer.
void BM_ToolStepsInALongChat(benchmark::State& state) {
  turns_in_a_long_chat(state, "long-chat-tools", answering_agent(1, 0, 3));
}

// A turn the agent ends with no text and no tool: the turn's end looks for a reply after the chat's last question.
void BM_EmptyTurnInALongChat(benchmark::State& state) {
  turns_in_a_long_chat(state, "long-chat-empty", answering_agent(0));
}

// A tool call the agent never ends before it ends the turn: the turn's end looks in the journal for a step row
// that shows the call finished (a call still open has none).
void BM_OpenToolTurnInALongChat(benchmark::State& state) {
  turns_in_a_long_chat(state, "long-chat-open-tool", answering_agent(1, 0, 1, "in_progress"));
}

// A chat's first connect, with no agent session of its own yet, each in a workbench started for it: the connect's
// time and the workbench's CPU from its request to its answer (it looks in the journal for the chat's history, under
// the lock every other chat's connect waits for), and the workbench's peak.
void BM_ConnectALongChat(benchmark::State& state) {
  const auto history = conversation_of(static_cast<size_t>(state.range(0)) << 20);
  const fs::path scratch = morvet_bench::scratch_folder("long-chat-connect");
  std::vector<double> cpu, took;
  double peak = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path home = scratch / ("home-" + std::to_string(run++));
    morvet_bench::AppProcess app;
    if (auto err = app.start(home, answering_agent())) {
      state.SkipWithError(err->c_str());
      return;
    }
    auto& conn = app.bridge();
    auto created = conn.call("session_create", Json::object());
    const std::string sid = created ? created->value("id", "") : "";
    if (!morvet::save_messages(sid, history)) {
      state.SkipWithError("the journal was not written");
      return;
    }
    const double before = app.usage().cpu_seconds;
    const auto from = std::chrono::steady_clock::now();
    auto connected = conn.call("session_connect", {{"sessionId", sid}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    if (!connected || connected->value("state", "") != "ready") {
      state.SkipWithError("the connect failed");
      return;
    }
    cpu.push_back(app.usage().cpu_seconds - before);
    took.push_back(seconds);
    peak = std::max(peak, app.usage().peak_mib);
    state.SetIterationTime(seconds);
    app.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(took.begin(), took.end());
  state.counters["app_cpu_s_median"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  state.counters["connect_s_median"] = took.empty() ? 0 : took[took.size() / 2];
  state.counters["connect_s_max"] = took.empty() ? 0 : took.back();
  state.counters["app_peak_mib"] = peak;
}

// A chat of 1 MiB and one of 150 MiB, kSends turns each.
void long_chat_runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"journal_mib"})->Arg(1)->Arg(150)->Iterations(kSends)->Unit(benchmark::kSecond)->UseManualTime();
}

}  // namespace

BENCHMARK(BM_AnswerInALongChat)->Apply(long_chat_runs);
BENCHMARK(BM_ToolStepsInALongChat)->Apply(long_chat_runs);
BENCHMARK(BM_EmptyTurnInALongChat)->Apply(long_chat_runs);
BENCHMARK(BM_OpenToolTurnInALongChat)->Apply(long_chat_runs);
BENCHMARK(BM_SendInALongChat)->Apply(long_chat_runs);
BENCHMARK(BM_ConnectALongChat)->Apply(long_chat_runs);
