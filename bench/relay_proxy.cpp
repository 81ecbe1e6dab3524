// Relay overhead: a 10,000-event stream from a local fake upstream, read directly and through the relay.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>

#include "../tests/support/fake_upstream.hpp"
#include "../tests/providers/http_client.hpp"
#include "agent_config/agent_home_config.hpp"
#include "providers/relay_proxy.hpp"
#include "scratch_folder.hpp"

namespace {

using morvet::test::FakeUpstream;

// Times the same streamed answer over two routes, straight from the fake upstream and through the
// relay, so the difference between the rows is the relay's cost. Both benchmarks share one
// fixture, made on first use, which sets the environment, starts the upstream and the relay, then
// writes the config that joins them. Each iteration is one POST read to its end, with the time to
// the first received piece kept apart.
constexpr int kEvents = 10000;

const std::string& events_payload() {
  static const std::string payload = [] {
    std::string out;
    for (int i = 0; i < kEvents; ++i) {
      std::string e = "data: {\"id\":\"c" + std::to_string(i) +
                      "\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"content\":\"token\"}}]}\n\n";
      // Each event gets a chunk of its own, which lets the upstream handler cut the payload back
      // into events.
      out += FakeUpstream::chunk(e);
    }
    return out;
  }();
  return payload;
}

// A private application home for the relay's config.toml.
bool use_temp_home() {
  ::setenv("MORVET_GUI_HOME", morvet_bench::scratch_folder("relay").c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // The value carries nothing; it lets the call serve as a member initializer.
  return true;
}

struct Fixture {
  // Members are initialized in declaration order, so this stays first: the environment is set
  // before the upstream and the relay start.
  bool home = use_temp_home();
  FakeUpstream upstream{[](const morvet::test::UpstreamRequest&, const FakeUpstream::Send& send) {
    // Events leave one by one, as a model streams them.
    send(FakeUpstream::stream_head());
    const std::string& all = events_payload();
    size_t pos = 0;
    while (pos < all.size()) {
      // The inner search finds the end of the chunk's size line, the outer one the line break
      // after its data. For "5\r\nhello\r\n" they give 1 and 8, so end is 10, the start of the
      // next chunk. The JSON holds no raw line break that could match early.
      size_t end = all.find("\r\n", all.find("\r\n", pos) + 2) + 2;
      send(all.substr(pos, end - pos));
      pos = end;
    }
    send(FakeUpstream::chunk_end());
  }};
  uint16_t port = 0;
  Fixture() {
    // The relay starts before the config is written, because its port is part of the base_url
    // there.
    port = *morvet::relay_proxy_start();
    std::filesystem::create_directories(morvet::agent_home_config_path().parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // request is made.
    std::ofstream(morvet::agent_home_config_path()) << ("[model.bench]\nbase_url = \"" + morvet::relay_url_for(port, "bench") +
                                 "\"\napp_upstream_base_url = \"" + upstream.base() + "/v1\"\n");
  }
};

Fixture& fixture() {
  // Never deleted, so no fixture destructor runs at process exit.
  static Fixture* f = new Fixture();
  return *f;
}

void run(benchmark::State& state, bool through_relay) {
  Fixture& f = fixture();
  std::string url = through_relay ? "http://127.0.0.1:" + std::to_string(f.port) + "/r/bench/v1/chat/completions"
                                  : f.upstream.base() + "/v1/chat/completions";
  double first_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool first = false;
    auto reply = morvet::test::http_call("POST", url, {"Content-Type: application/json"}, "{\"stream\":true}",
                                         [&](const std::string&) {
                                           // Only the first call in an iteration is timed. The
                                           // clock started before the request, so connecting is
                                           // included.
                                           if (!first) {
                                             first = true;
                                             first_total += std::chrono::duration<double, std::micro>(
                                                                std::chrono::steady_clock::now() - t0)
                                                                .count();
                                           }
                                         });
    if (reply.code != CURLE_OK) state.SkipWithError(reply.error.c_str());
    benchmark::DoNotOptimize(reply.body.size());
  }
  state.counters["events"] = kEvents;
  state.counters["us_per_event"] =
      benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
  // A mean over iterations: first pieces at 400, 500 and 600 microseconds give 500.
  state.counters["first_event_us"] = first_total / static_cast<double>(state.iterations());
}

void BM_StreamDirect(benchmark::State& state) { run(state, false); }
void BM_StreamThroughRelay(benchmark::State& state) { run(state, true); }

// Wall time is used because a request is mostly spent waiting on work outside this thread.
BENCHMARK(BM_StreamDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
