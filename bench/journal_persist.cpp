// Cost of persisting the streaming assistant message into journals of growing length.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/types.hpp"
#include "stores/message_journal.hpp"

namespace {

namespace fs = std::filesystem;

// A private application home for the run.
const fs::path& bench_home() {
  static const fs::path home = [] {
    fs::path dir = morvet_bench::scratch_folder("journal");
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

void fill_journal(const std::string& sid, size_t rows) {
  std::vector<morvet::ChatMessageStored> messages;
  messages.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    morvet::ChatMessageStored m;
    m.id = "row-" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(160, static_cast<char>('a' + i % 26));
    m.createdAt = morvet::utc_now();
    messages.push_back(std::move(m));
  }
  (void)morvet::save_messages(sid, messages);
}

// Saves of the streaming message after the turn's first write, each with `final_save` and `forced` as the
// turn's path passes them.
void persist_after_first_write(benchmark::State& state, const std::string& prefix, bool final_save, bool forced) {
  bench_home();
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string sid = prefix + std::to_string(rows);
  fill_journal(sid, rows);
  morvet::SessionEntry e;
  e.session_id = sid;
  e.turn.streaming_message_id = "streaming-message";
  e.turn.text = "the turn's first text. ";
  morvet::persist_streaming_message(e, false, true);
  for (auto _ : state) {
    e.turn.text += "streamed text of the running turn. ";
    morvet::persist_streaming_message(e, final_save, forced);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// One forced write of the streaming message (as a paragraph break or a flush-now chunk does).
void BM_PersistStreamingMessage(benchmark::State& state) { persist_after_first_write(state, "bench-", false, true); }
BENCHMARK(BM_PersistStreamingMessage)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The save at the end of a message (the file and its folder flushed to disk).
void BM_PersistMessageEnd(benchmark::State& state) { persist_after_first_write(state, "bench-end-", true, false); }
BENCHMARK(BM_PersistMessageEnd)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first write of the streaming message after another writer replaced the journal: the file is read.
void BM_PersistAfterOutsideWrite(benchmark::State& state) {
  bench_home();
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string sid = "bench-outside-" + std::to_string(rows);
  morvet::SessionEntry e;
  e.session_id = sid;
  e.turn.streaming_message_id = "streaming-message";
  for (auto _ : state) {
    state.PauseTiming();
    fill_journal(sid, rows);
    state.ResumeTiming();
    e.turn.text += "streamed text of the running turn. ";
    morvet::persist_streaming_message(e, false, true);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PersistAfterOutsideWrite)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A long answer saved as it streams: 24,000,000 characters reached in 48 timed saves, as a flooded
// turn saves every half second. Each iteration is one whole answer.
void BM_PersistGrowingAnswer(benchmark::State& state) {
  bench_home();
  constexpr size_t kSaves = 48;
  constexpr size_t kAnswer = 24000000;
  const std::string step(kAnswer / kSaves, 'x');
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    morvet::SessionEntry e;
    e.session_id = "bench-growing-" + std::to_string(turn++);
    e.turn.streaming_message_id = "growing";
    state.ResumeTiming();
    for (size_t i = 0; i < kSaves; ++i) {
      e.turn.text += step;
      morvet::persist_streaming_message(e, i + 1 == kSaves, true);
    }
  }
  state.counters["saves_per_s"] =
      benchmark::Counter(static_cast<double>(kSaves) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PersistGrowingAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

// A remote chat's turn recorded in its App chat: the message and its reply, after the journal's rows. `whole`: the
// journal read as rows and written again with the pair, as the record was made before it went at the file's end.
void record_remote_turn(benchmark::State& state, bool whole) {
  bench_home();
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string sid = (whole ? "bench-remote-whole-" : "bench-remote-") + std::to_string(rows);
  fill_journal(sid, rows);
  int turn = 0;
  for (auto _ : state) {
    morvet::ChatMessageStored question;
    question.id = "remote-q-" + std::to_string(turn);
    question.role = "user";
    question.content = "[Remote IM · wecom]\nhow is the build?";
    question.createdAt = morvet::utc_now();
    morvet::ChatMessageStored reply = question;
    reply.id = "remote-r-" + std::to_string(turn++);
    reply.role = "assistant";
    reply.content = "green, all of it.";
    if (whole) {
      (void)morvet::update_messages(sid, [&](std::vector<morvet::ChatMessageStored>& journal) -> morvet::Result<bool> {
        journal.push_back(question);
        journal.push_back(reply);
        return true;
      });
    } else {
      (void)morvet::append_messages(sid, {question, reply});
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
void BM_RecordRemoteTurn(benchmark::State& state) { record_remote_turn(state, false); }
BENCHMARK(BM_RecordRemoteTurn)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
void BM_RecordRemoteTurnWhole(benchmark::State& state) { record_remote_turn(state, true); }
BENCHMARK(BM_RecordRemoteTurnWhole)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
