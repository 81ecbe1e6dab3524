// Throughput of the mirror's fan-out: session-list events announced and delivered to 16 connected
// WebSocket clients over loopback, each client reading on its own thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/support/ws_test_client.hpp"
#include "mirror/host.hpp"
#include "mirror_bench_host.hpp"
#include "platform/event_emitter.hpp"

namespace {

using morvet::test::WsTestClient;

// Announces events in batches and lets each batch reach the clients before the next one starts.
// Reader threads add to one shared atomic count and wake the benchmark thread, which waits for a
// running total. The stop flag ends the readers, and they are joined before the locals they refer
// to go away.
constexpr int kClients = 16;
constexpr int kBatch = 256;  // below the channel's capacity, so no client lags

class SilentWindows : public morvet::platform::EventEmitter {
 public:
  // Does nothing, so the window side of the fan-out adds no emitting work.
  void emit(std::string_view, const morvet::Json&, std::optional<std::string>) override {}
};

void BM_MirrorFanout16Clients(benchmark::State& state) {
  auto mirror = morvet_bench::start_bench_mirror("mirror-bench");
  if (!mirror) {
    state.SkipWithError(mirror.error().c_str());
    return;
  }
  auto& host = mirror->host;
  const uint16_t port = mirror->port;
  const std::string path = mirror->ws_path;

  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::shared_ptr<WsTestClient>(WsTestClient::connect(port, path).release());
    // The first message is read here, before the reader thread exists, so it never enters the
    // delivery count.
    if (!c || !c->read_text()) {
      state.SkipWithError("a client could not connect");
      // Leaves the loop instead of returning, so the readers already started are still joined
      // below.
      stop = true;
      break;
    }
    readers.emplace_back([c, &received, &stop, &mu, &cv] {
      while (!stop) {
        // The short timeout lets an idle reader look at the stop flag again.
        if (c->read_text(std::chrono::milliseconds(100))) {
          received.fetch_add(1);
          // Taking the mutex keeps the wake-up from falling between the waiter's check and its
          // sleep.
          std::lock_guard<std::mutex> g(mu);
          cv.notify_all();
        } else if (c->ended()) {
          return;
        }
      }
    });
  }
  auto windows = std::make_shared<SilentWindows>();
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) morvet::mirror_fanout(windows, host.get(), "rename", "session-" + std::to_string(i));
    // Cumulative, as the received count is never reset: 4096 after one batch, 8192 after two.
    expected += static_cast<int64_t>(kBatch) * kClients;
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return received.load() >= expected || stop.load(); });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch * kClients, benchmark::Counter::kIsRate);
  stop = true;
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_MirrorFanout16Clients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
