// Cost of the session content search over an index of 2,000 sessions of 200 messages each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/time_format.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_search.hpp"
#include "stores/sessions_index.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kSessions = 2000;
constexpr size_t kMessages = 200;

// Every tenth session mentions the rare word once, in its last message.
void fill_store() {
  static const bool done = [] {
    const fs::path dir = morvet_bench::scratch_folder("search");
    ::setenv("MORVET_GUI_HOME", dir.c_str(), 1);
    std::vector<morvet::SessionMeta> records(kSessions);
    const auto now = morvet::utc_now();
    for (size_t i = 0; i < kSessions; ++i) {
      auto& m = records[i];
      m.id = "session-" + std::to_string(i);
      m.title = "Chat number " + std::to_string(i);
      m.updatedAt = now - std::chrono::seconds(i);
      std::vector<morvet::ChatMessageStored> messages(kMessages);
      for (size_t k = 0; k < kMessages; ++k) {
        auto& c = messages[k];
        c.id = "m" + std::to_string(k);
        c.role = k % 2 == 0 ? "user" : "assistant";
        c.content = "Please look at the build output of step " + std::to_string(k) +
                    " and tell me why the Überprüfung of the cache keeps failing on the second run.";
        if (k + 1 == kMessages && i % 10 == 0) c.content += " zanzibar";
      }
      (void)morvet::save_messages(m.id, messages);
    }
    (void)morvet::save_sessions_index(records);
    return true;
  }();
  (void)done;
}

// A word no message holds: every examined journal is read and searched whole.
void BM_SessionSearchNoHit(benchmark::State& state) {
  fill_store();
  for (auto _ : state) benchmark::DoNotOptimize(morvet::search_session_messages("nowhere-to-be-found", 50));
}
// A word in every tenth session's last message: 20 hits among the 200 examined.
void BM_SessionSearchRareWord(benchmark::State& state) {
  fill_store();
  for (auto _ : state) benchmark::DoNotOptimize(morvet::search_session_messages("ZANZIBAR", 50));
}
// A word in every message: the search stops at the limit.
void BM_SessionSearchCommonWord(benchmark::State& state) {
  fill_store();
  for (auto _ : state) benchmark::DoNotOptimize(morvet::search_session_messages("\xC3\x9C" "berpr", 50));
}

}  // namespace

BENCHMARK(BM_SessionSearchNoHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSearchCommonWord)->Unit(benchmark::kMillisecond);
