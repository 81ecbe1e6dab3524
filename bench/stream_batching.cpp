// Throughput of streamed text through the batching into `session://stream` events, on one core.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/event_emitter.hpp"
#include "session_manager/stream_batch.hpp"

namespace {

// Counts what reaches the front-end so the work cannot be optimised away.
class CountingEmitter : public morvet::platform::EventEmitter {
 public:
  void emit(std::string_view, const morvet::Json& payload, std::optional<std::string>) override {
    bytes += payload["text"].get_ref<const std::string&>().size();
    ++events;
  }
  size_t bytes = 0;
  size_t events = 0;
};

// Chunks of the given size, 1 ms apart on the batching's clock: batches leave by size or by age.
void BM_StreamBatching(benchmark::State& state) {
  const size_t chunk_size = static_cast<size_t>(state.range(0));
  auto counter = std::make_shared<CountingEmitter>();
  std::shared_ptr<morvet::platform::EventEmitter> app = counter;
  std::optional<morvet::PendingStream> batch;
  const std::string chunk(chunk_size, 'x');
  const std::string message_id = "0b7c4f7e-2f55-4c3c-9a51-1f0e3c1b2a90";
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  size_t pushed = 0;
  for (auto _ : state) {
    morvet::push_stream_text(batch, "session-1", app, false, message_id, chunk, "none", false, now);
    now += std::chrono::milliseconds(1);
    pushed += chunk_size;
  }
  morvet::emit_session_stream(batch, "session-1", app);
  benchmark::DoNotOptimize(counter->bytes);
  state.SetBytesProcessed(static_cast<int64_t>(pushed));
  state.counters["events"] = benchmark::Counter(static_cast<double>(counter->events));
}
BENCHMARK(BM_StreamBatching)->Arg(8)->Arg(32)->Arg(128)->Arg(512);

}  // namespace
