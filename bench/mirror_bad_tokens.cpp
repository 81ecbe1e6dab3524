// Wrong-token requests through a live tunnel, each naming another client in cf-connecting-ip: the
// rate the mirror answers them and how much the process grows while it does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "mirror/host.hpp"
#include "mirror/host_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;

// Sends GET requests under a token path the host did not issue over one kept-open loopback
// connection, one request and one full answer per iteration. The host is brought up first with a
// starter that hands back a ready-made tunnel, and the loop runs only once its phase is Live.
// Resident memory is read before and after the loop, so the reported growth is that of this whole
// process, client side included.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second field counts resident pages: 25600 pages of 4096 bytes give 100 MiB.
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_MirrorWrongTokensFromDistinctClients(benchmark::State& state) {
  const fs::path dist = fs::temp_directory_path() / ("mirror-bad-tokens-" + std::to_string(::getpid()));
  fs::create_directories(dist);
  morvet::MirrorHostOptions o;
  o.dist = dist.string();
  auto host = std::make_shared<morvet::MirrorHost>(o);
  // Must be set before the host starts. It launches nothing and returns its URL at once.
  host->tunnel_starter = [](uint16_t, morvet::TunnelCancel&) -> morvet::Result<morvet::MirrorTunnelStart> {
    return morvet::MirrorTunnelStart{morvet::TunnelAdapter{"host_binary", nullptr, {}, {}, {}}, "https://b.example.com"};
  };
  auto started = morvet::start_mirror_host(host);
  if (!started || started->phase != morvet::MirrorPhase::Live) {
    state.SkipWithError("the mirror did not come up behind its stand-in tunnel");
    return;
  }
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), *started->localPort));
  beast::flat_buffer buf;
  const double before = resident_mib();
  uint64_t n = 0;
  for (auto _ : state) {
    http::request<http::empty_body> req(http::verb::get, "/t/wrong/api/health", 11);
    req.set(http::field::host, "127.0.0.1");
    // The low three bytes of n become the address: n = 70000 gives 10.1.17.112. Addresses repeat
    // only after 2^24 requests.
    req.set("cf-connecting-ip", "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                                    std::to_string(n & 255));
    ++n;
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    benchmark::DoNotOptimize(res.result_int());
  }
  state.counters["rss_growth_MiB"] = resident_mib() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  morvet::stop_mirror_host(*host);
  std::error_code ec;
  fs::remove_all(dist, ec);
}
// The count is fixed because the growth counter is a total, comparable only between runs of equal
// length.
BENCHMARK(BM_MirrorWrongTokensFromDistinctClients)->Iterations(90000)->Unit(benchmark::kMicrosecond);

}  // namespace
