// The webhook receiver holding 2,000 waiting connections (silent, a whole head whose body is late, or
// half a head): its resident size above idle, and the time to answer a genuine call beside them.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "../tests/remote_im/channels/raw_http_client.hpp"
#include "core/open_file_limit.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "self_memory.hpp"

namespace {

constexpr int kWaiting = 2000;
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK";

enum Shape { Silent, WholeHead, HalfHead };

int open_waiting(uint16_t port, std::string_view first) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  return fd;
}

void BM_WebhookReceiverWaitingConnections(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  if (morvet::raise_open_file_limit() < 8 * (kWaiting + 100)) {
    state.SkipWithError("the open-file limit leaves the receiver no room for 2,000 connections");
    return;
  }
  morvet::WebhookReceiverOptions o;
  // Long limits: the connections stay for the measurement.
  o.silent_timeout = o.head_timeout = o.read_timeout = std::chrono::seconds(120);
  morvet::ShutdownSignal shutdown;
  auto receiver = morvet::start_webhook_receiver(
      o, [](const morvet::WebhookRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"); },
      shutdown);
  if (!receiver) {
    state.SkipWithError(receiver.error().c_str());
    return;
  }
  const uint16_t port = (*receiver)->port();
  const std::string call = morvet::test::raw_http_request("POST", "/hook", {}, R"({"events":[]})");
  // One call first, so that what the first answer sets up counts as idle.
  if (morvet::test::raw_http_exchange(port, {call}) != kOk) {
    state.SkipWithError("the receiver did not answer");
    return;
  }
  morvet_bench::reset_peak();
  const double idle_kib = morvet_bench::status_kib("VmRSS:");
  const std::string head = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
  const std::string first = shape == Silent ? "" : shape == WholeHead ? head : head.substr(0, 40);
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    if (const int fd = open_waiting(port, first); fd >= 0) waiting.push_back(fd);
  }
  // Let the receiver take them all and read what they sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double held_kib = morvet_bench::status_kib("VmRSS:");
  int answered = 0;
  for (auto _ : state) answered += morvet::test::raw_http_exchange(port, {call}) == kOk ? 1 : 0;
  // Those still open on the receiver's side: a silent read shows nothing has closed them.
  int kept = 0;
  for (const int fd : waiting) {
    char c = 0;
    kept += ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 ? 1 : 0;
    ::close(fd);
  }
  state.counters["waiting"] = kept;
  state.counters["rss_above_idle_MiB"] = (held_kib - idle_kib) / 1024.0;
  state.counters["answered_share"] = state.iterations() ? static_cast<double>(answered) / state.iterations() : 0;
  (*receiver)->stop();
}
BENCHMARK(BM_WebhookReceiverWaitingConnections)
    ->ArgNames({"silent0_head1_half2"})
    ->Arg(Silent)
    ->Arg(WholeHead)
    ->Arg(HalfHead)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
