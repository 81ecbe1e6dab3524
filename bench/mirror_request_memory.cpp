// Peak resident memory of the mirror while it takes 60 MiB WebSocket requests from read-only clients:
// one client, and four sending at once; a request holding one long text, and one holding a long array
// of small numbers. The clients stream their frames, so what is measured is the host's cost.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/raw_ws_client.hpp"
#include "mirror/host.hpp"
#include "mirror_bench_host.hpp"
#include "self_memory.hpp"

namespace {

using morvet::test::RawWsClient;

constexpr size_t kMessage = 60u << 20;
constexpr size_t kFrame = 15u << 20;  // under the 16 MiB frame cap
constexpr size_t kChunk = 64u << 10;

enum Shape { LongText, SmallNumbers };

// The head of one masked client frame (zero key) of `n` payload bytes.
std::string frame_head(uint64_t n, unsigned opcode, bool fin) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  h.push_back(static_cast<char>(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
  h.append(4, '\0');
  return h;
}

// Byte `i` of the request of `shape`: a prefix, a body of the pattern, a suffix; kMessage bytes.
class RequestText {
 public:
  explicit RequestText(Shape shape)
      : prefix_(shape == LongText ? R"({"type":"req","id":1,"method":"session.send","params":{"text":")"
                                  : R"({"type":"req","id":1,"method":"session.send","params":{"n":[0)"),
        suffix_(shape == LongText ? R"("}})" : R"(]}})"),
        unit_(shape == LongText ? "t" : ",0") {}

  void append(size_t from, size_t n, std::string& out) const {
    for (size_t i = from; i < from + n; ++i) out.push_back(at(i));
  }

 private:
  char at(size_t i) const {
    if (i < prefix_.size()) return prefix_[i];
    if (i >= kMessage - suffix_.size()) return suffix_[i - (kMessage - suffix_.size())];
    return unit_[(i - prefix_.size()) % unit_.size()];
  }
  std::string prefix_, suffix_, unit_;
};

// Sends the request in frames, a chunk at a time, and waits for the answer.
bool send_request(RawWsClient& c, Shape shape) {
  const RequestText text(shape);
  std::string chunk;
  for (size_t frame = 0; frame < kMessage; frame += kFrame) {
    const size_t len = std::min(kFrame, kMessage - frame);
    if (!c.write(frame_head(len, frame == 0 ? 1 : 0, frame + len == kMessage))) return false;
    for (size_t off = 0; off < len; off += kChunk) {
      chunk.clear();
      text.append(frame + off, std::min(kChunk, len - off), chunk);
      if (!c.write(chunk)) return false;
    }
  }
  auto answer = c.read_message(std::chrono::seconds(120));
  return answer && answer->opcode == 1;
}

using morvet_bench::reset_peak;
using morvet_bench::status_kib;

void BM_MirrorRequestPeakMemory(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  auto mirror = morvet_bench::start_bench_mirror("mirror-memory-bench");
  if (!mirror) {
    state.SkipWithError(mirror.error().c_str());
    return;
  }
  const std::string path = mirror->ws_path;
  double worst_ratio = 0, worst_mib = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<RawWsClient>> conns;
    for (int i = 0; i < clients; ++i) {
      auto c = RawWsClient::connect(mirror->port, path);
      if (!c || c->status() != 101 || !c->read_message()) {
        state.SkipWithError("a client could not connect");
        return;
      }
      conns.push_back(std::move(c));
    }
    const double idle_kib = status_kib("VmRSS:");
    reset_peak();
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (auto& c : conns) senders.emplace_back([&, raw = c.get()] { answered += send_request(*raw, shape) ? 1 : 0; });
    for (auto& t : senders) t.join();
    const double peak_kib = status_kib("VmHWM:");
    if (answered != clients) {
      state.SkipWithError("a request got no answer");
      return;
    }
    const double above_mib = (peak_kib - idle_kib) / 1024.0;
    worst_mib = std::max(worst_mib, above_mib);
    worst_ratio = std::max(worst_ratio, above_mib * (1u << 20) / (static_cast<double>(kMessage) * clients));
  }
  state.counters["peak_above_idle_MiB"] = worst_mib;
  state.counters["x_message_size"] = worst_ratio;
}
BENCHMARK(BM_MirrorRequestPeakMemory)
    ->ArgNames({"numbers", "clients"})
    ->Args({LongText, 1})
    ->Args({SmallNumbers, 1})
    ->Args({LongText, 4})
    ->Args({SmallNumbers, 4})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
