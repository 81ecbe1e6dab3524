// Throughput of the agent connection's reader: streamed message-chunk lines from a pipe through the
// line reading, parsing and translation to the events handed on to the session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "acp/client.hpp"

namespace {

using morvet::AcpClient;
using morvet::AcpEvent;
using morvet::AcpEventItem;

// One ~280-byte session/update line carrying an agent_message_chunk; with `context_size` the params also
// report the context size, a shape that the reader's shortcut leaves to the full parse.
std::string chunk_line(size_t i, bool context_size) {
  std::string text = "Streaming answer text chunk " + std::to_string(i) + " ";
  while (text.size() < 66) text += "lorem ipsum ";
  text.resize(66);
  std::string line =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0b7e5c1a-33f2-4d5e-9a61-2f0c8d1e7a44","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
      text + R"("},"messageId":"msg-1"}}})";
  if (context_size) line.insert(line.size() - 2, R"(,"_meta":{"totalTokens":)" + std::to_string(1000 + i) + "}");
  line.push_back('\n');
  return line;
}

void BM_ReaderMessageChunks(benchmark::State& state) {
  const size_t lines_per_iteration = static_cast<size_t>(state.range(0));
  const bool context_size = state.range(1) != 0;
  std::string batch;
  for (size_t i = 0; i < 64; ++i) batch += chunk_line(i, context_size);
  const size_t line_bytes = batch.size() / 64;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    morvet::AcpStreams s;
    s.read_fd = out[0];
    s.write_fd = in[1];
    morvet::AcpAttachOptions o;
    o.program = "bench";
    o.cwd = "/";
    state.ResumeTiming();

    auto agent = AcpClient::attach(std::move(s), std::move(o));
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < lines_per_iteration) {
        size_t n = std::min<size_t>(64, lines_per_iteration - sent);
        std::string_view chunk(batch.data(), n * line_bytes);
        size_t off = 0;
        while (off < chunk.size()) {
          ssize_t w = ::write(out[1], chunk.data() + off, chunk.size() - off);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        sent += n;
      }
      ::close(out[1]);
    });
    std::vector<AcpEventItem> got;
    got.reserve(4096);
    size_t chunks = 0;
    bool exited = false;
    while (!exited) {
      got.clear();
      agent.events.recv_batch(got, std::chrono::milliseconds(100));
      for (auto& it : got) {
        if (it.event.is<AcpEvent::MessageChunk>()) ++chunks;
        if (it.event.is<AcpEvent::AgentExited>()) exited = true;
      }
      benchmark::DoNotOptimize(got.data());
    }
    writer.join();
    if (chunks != lines_per_iteration) state.SkipWithError("lost events");
    events += chunks;
    state.PauseTiming();
    agent.client.reset();
    ::close(in[0]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.SetBytesProcessed(static_cast<int64_t>(events * line_bytes));
  state.counters["line_bytes"] = static_cast<double>(line_bytes);
}
BENCHMARK(BM_ReaderMessageChunks)
    ->ArgNames({"lines", "full_parse"})
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
