// Throughput of the agent connection's reader: session/update lines of each frequent kind, parsed and
// translated on one thread (dispatch), and from a pipe through the line reading to the events handed on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <thread>
#include <vector>

#include "acp/client.hpp"
#include "cpu_time.hpp"

namespace {

using morvet::AcpClient;
using morvet::AcpEvent;
using morvet::AcpEventItem;

enum LineKind : int64_t { kChunk = 0, kChunkContextSize = 1, kToolCallUpdate = 2, kPlan = 3 };

const char* const kHead =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0b7e5c1a-33f2-4d5e-9a61-2f0c8d1e7a44","update":)";

// Filler text of exactly `n` characters, varied by `i`.
std::string filler(size_t i, size_t n) {
  std::string text = "Streaming answer text chunk " + std::to_string(i) + " ";
  while (text.size() < n) text += "lorem ipsum ";
  text.resize(n);
  return text;
}

// One session/update line of about 300 bytes of the given kind (with its line feed).
std::string update_line(size_t i, LineKind kind) {
  std::string line = kHead;
  switch (kind) {
    case kChunk:
    case kChunkContextSize:
      line += R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + filler(i, 66) +
              R"("},"messageId":"msg-1"}})";
      if (kind == kChunkContextSize) line.insert(line.size() - 1, R"(,"_meta":{"totalTokens":)" + std::to_string(1000 + i) + "}");
      break;
    case kToolCallUpdate:
      line += R"({"sessionUpdate":"tool_call_update","toolCallId":"call_)" + std::to_string(i) +
              R"(","status":"completed","title":"Read src/acp_reader.cpp","kind":"read","content":[{"type":"content","content":{"type":"text","text":")" +
              filler(i, 40) + R"("}}],"rawOutput":{"lines":120}}})";
      break;
    case kPlan:
      line += R"({"sessionUpdate":"plan","entries":[{"content":"Read the reader","priority":"high","status":"completed"},{"content":")" +
              filler(i, 24) + R"(","priority":"medium","status":"in_progress"},{"content":"Run the tests","priority":"low","status":"pending"}]}})";
      break;
  }
  line += "}\n";
  return line;
}

// Whether an event is the one a line of `kind` is measured by (a context size adds a second event).
bool is_line_event(const AcpEvent& ev, LineKind kind) {
  switch (kind) {
    case kChunk:
    case kChunkContextSize: return ev.is<AcpEvent::MessageChunk>();
    case kToolCallUpdate: return ev.is<AcpEvent::ToolCall>();
    case kPlan: return ev.is<AcpEvent::Plan>();
  }
  return false;
}

const char* kind_name(LineKind kind) {
  switch (kind) {
    case kChunk: return "chunk";
    case kChunkContextSize: return "chunk_meta_context_size";
    case kToolCallUpdate: return "tool_call_update";
    case kPlan: return "plan";
  }
  return "";
}

struct Lines {
  std::string batch;
  std::vector<std::string_view> lines;  // without their line feeds
  std::vector<size_t> ends;             // the batch's length up to the end of each line
  size_t line_bytes = 0;                // on average
};

Lines make_lines(LineKind kind) {
  Lines l;
  for (size_t i = 0; i < 64; ++i) l.batch += update_line(i, kind);
  size_t start = 0;
  for (size_t i = 0; i < l.batch.size(); ++i) {
    if (l.batch[i] != '\n') continue;
    l.lines.emplace_back(l.batch.data() + start, i - start);
    start = i + 1;
    l.ends.push_back(start);
  }
  l.line_bytes = l.batch.size() / 64;
  return l;
}

struct PipeClient {
  int out[2]{-1, -1};
  int in[2]{-1, -1};
  morvet::SpawnedAgent agent;

  bool open() {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
    morvet::AcpStreams s;
    s.read_fd = out[0];
    s.write_fd = in[1];
    morvet::AcpAttachOptions o;
    o.program = "bench";
    o.cwd = "/";
    // Each line's own event is counted, so queued chunks are not joined.
    o.tuning.join_queued_chunks = false;
    agent = AcpClient::attach(std::move(s), std::move(o));
    return true;
  }
};

// Parse and translation of one line on the calling thread, as the reader does it, with the events drained.
void BM_DispatchLine(benchmark::State& state) {
  const auto kind = static_cast<LineKind>(state.range(0));
  state.SetLabel(kind_name(kind));
  const Lines l = make_lines(kind);
  PipeClient p;
  if (!p.open()) {
    state.SkipWithError("pipe");
    return;
  }
  std::vector<AcpEventItem> got;
  got.reserve(1024);
  size_t i = 0, seen = 0;
  for (auto _ : state) {
    p.agent.client->dispatch_line(l.lines[i++ & 63]);
    if ((i & 255) == 0) {
      got.clear();
      p.agent.events.recv_batch(got, std::chrono::milliseconds(0));
      for (auto& it : got) seen += is_line_event(it.event, kind) ? 1 : 0;
    }
  }
  got.clear();
  p.agent.events.recv_batch(got, std::chrono::milliseconds(0));
  for (auto& it : got) seen += is_line_event(it.event, kind) ? 1 : 0;
  if (seen != i) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(static_cast<int64_t>(i * l.line_bytes));
  state.counters["line_bytes"] = static_cast<double>(l.line_bytes);
  ::close(p.out[1]);
  p.agent.client.reset();
  ::close(p.in[0]);
}
BENCHMARK(BM_DispatchLine)->ArgName("kind")->DenseRange(kChunk, kPlan);

// All the lines of one run in one buffer, made before the timing starts, so that writing them costs
// the writer no more than the copy into the pipe.
std::string make_stream(const Lines& l, size_t count) {
  std::string stream;
  stream.reserve(count * (l.line_bytes + 8));
  for (size_t sent = 0; sent < count;) {
    const size_t n = std::min<size_t>(64, count - sent);
    stream.append(l.batch.data(), l.ends[n - 1]);
    sent += n;
  }
  return stream;
}

// Writes the stream in blocks of 1 MiB into a pipe made as large, then closes it.
void write_stream(int fd, std::string_view stream) {
  constexpr size_t kBlock = size_t{1} << 20;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBlock));
  size_t off = 0;
  while (off < stream.size()) {
    ssize_t w = ::write(fd, stream.data() + off, std::min(kBlock, stream.size() - off));
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

// The whole reader: lines written into a pipe, read, split, parsed, translated and received as events.
// Besides the rate, the share of the real time that the writer thread and the connection's own threads
// (the reader) spent on a CPU: the reader is the limit where its share is near one and the writer's small.
void BM_ReaderLines(benchmark::State& state) {
  const size_t lines_per_iteration = static_cast<size_t>(state.range(0));
  const auto kind = static_cast<LineKind>(state.range(1));
  state.SetLabel(kind_name(kind));
  const Lines l = make_lines(kind);
  const std::string stream = make_stream(l, lines_per_iteration);
  size_t events = 0;
  double real = 0, writer_cpu = 0, others_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PipeClient p;
    if (!p.open()) {
      state.SkipWithError("pipe");
      return;
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    const double process_before = morvet_bench::process_cpu_seconds();
    const double main_before = morvet_bench::thread_cpu_seconds();
    double writer_used = 0;
    std::thread writer([&] {
      const double before = morvet_bench::thread_cpu_seconds();
      write_stream(p.out[1], stream);
      writer_used = morvet_bench::thread_cpu_seconds() - before;
    });
    std::vector<AcpEventItem> got;
    got.reserve(4096);
    size_t counted = 0;
    bool exited = false;
    while (!exited) {
      p.agent.events.give_back(got);  // as the session's events task does
      p.agent.events.recv_batch(got, std::chrono::milliseconds(100));
      for (auto& it : got) {
        if (is_line_event(it.event, kind)) ++counted;
        if (it.event.is<AcpEvent::AgentExited>()) exited = true;
      }
      benchmark::DoNotOptimize(got.data());
    }
    writer.join();
    const double main_used = morvet_bench::thread_cpu_seconds() - main_before;
    real += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writer_cpu += writer_used;
    others_cpu += morvet_bench::process_cpu_seconds() - process_before - main_used - writer_used;
    if (counted != lines_per_iteration) {
      state.SkipWithError("lost events");
      break;
    }
    events += counted;
    state.PauseTiming();
    p.agent.client.reset();
    ::close(p.in[0]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.SetBytesProcessed(static_cast<int64_t>(events * l.line_bytes));
  state.counters["line_bytes"] = static_cast<double>(l.line_bytes);
  if (real > 0) {
    state.counters["writer_cpu"] = writer_cpu / real;
    state.counters["reader_cpu"] = others_cpu / real;
  }
}
BENCHMARK(BM_ReaderLines)
    ->ArgNames({"lines", "kind"})
    ->ArgsProduct({{200000}, {kChunk, kChunkContextSize, kToolCallUpdate, kPlan}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
