// The session_messages answer for a journal holding a long streamed answer: time and the process's
// peak memory growth while the answer line is built, from the rows' document and from the file's text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json_write.hpp"
#include "core/time_format.hpp"
#include "scratch_folder.hpp"
#include "self_memory.hpp"
#include "stores/journal_reply.hpp"
#include "stores/message_journal.hpp"

namespace {

namespace fs = std::filesystem;

void reply_bench_home() {
  static const fs::path home = [] {
    fs::path dir = morvet_bench::scratch_folder("session-messages");
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
    return dir;
  }();
}

// A journal of a few turns and one answer of about `mib` MiB of text with line breaks and quotes.
void fill_long_journal(const std::string& sid, size_t mib) {
  std::vector<morvet::ChatMessageStored> rows;
  for (int i = 0; i < 20; ++i) {
    morvet::ChatMessageStored m;
    m.id = "row-" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(400, static_cast<char>('a' + i % 26));
    m.createdAt = morvet::utc_now();
    rows.push_back(std::move(m));
  }
  morvet::ChatMessageStored answer;
  answer.id = "long-answer";
  answer.role = "assistant";
  answer.thought = "a short thought";
  const std::string line = "    let value = \"text\"; // a line of a long streamed answer\n";
  while (answer.content.size() < (mib << 20)) answer.content += line;
  answer.createdAt = morvet::utc_now();
  rows.push_back(std::move(answer));
  (void)morvet::save_messages(sid, rows);
}

using morvet_bench::reset_peak;
using morvet_bench::status_kib;

// What the bridge sends for the rows' document.
std::string value_line(const std::string& sid) {
  morvet::Json rows = morvet::Json::array();
  for (auto& m : morvet::load_messages(sid)) rows.push_back(morvet::Json(std::move(m)));
  morvet::Json out{{"id", 7}};
  out["result"] = std::move(rows);
  std::string line;
  morvet::append_json(line, out);
  line += '\n';
  return line;
}

// What the bridge sends for the answer written from the file's text.
std::string text_line(const std::string& sid) {
  std::string line = morvet::messages_reply_json(sid);
  line.insert(0, "{\"id\":7,\"result\":");
  line += "}\n";
  return line;
}

template <std::string (*Line)(const std::string&)>
void BM_SessionMessagesReply(benchmark::State& state) {
  reply_bench_home();
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string sid = "bench-" + std::to_string(mib);
  fill_long_journal(sid, mib);
  double growth = 0, reply = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = status_kib("VmRSS:");
    {
      std::string line = Line(sid);
      reply = static_cast<double>(line.size());
      benchmark::DoNotOptimize(line.data());
    }
    growth = std::max(growth, status_kib("VmHWM:") - before);
  }
  state.counters["reply_mib"] = reply / (1 << 20);
  state.counters["peak_growth_mib"] = growth / 1024;
}
BENCHMARK(BM_SessionMessagesReply<value_line>)->Name("BM_SessionMessagesReply/rows_document")->Arg(24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionMessagesReply<text_line>)->Name("BM_SessionMessagesReply/file_text")->Arg(24)
    ->Unit(benchmark::kMillisecond);

}  // namespace
