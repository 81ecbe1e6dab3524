// Streaming a 200 MiB file from the loopback media server in 2 MiB ranged requests over one
// connection, beside `cat` reading the same file through a pipe.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "files/media_server.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr uint64_t kFileBytes = 200ull << 20;

const fs::path& bench_media_file() {
  static const fs::path file = [] {
    const fs::path dir = morvet_bench::scratch_folder("media");
    ::setenv("MORVET_GUI_HOME", (dir / "app").c_str(), 1);
    // Attachments are one of the home's folders the server may read.
    fs::create_directories(dir / "app" / "attachments");
    fs::path f = dir / "app" / "attachments" / "clip.mp4";
    std::ofstream out(f, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return f;
  }();
  return file;
}

// The client reads each body into one buffer made beforehand, as the `cat` row does, so the rows
// compare the servers, not the clients. An answer that is not the file's bytes reads as none: a
// refusal's short body would otherwise be counted as streamed.
uint64_t read_body_into(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf, std::string& body) {
  http::response_parser<http::empty_body> parser;
  http::read_header(sock, buf, parser);
  if (http::to_status_class(parser.get().result()) != http::status_class::successful) return 0;
  const uint64_t length = parser.content_length().value_or(0);
  if (length > body.size()) throw std::runtime_error("body larger than the buffer");
  const size_t held = std::min<size_t>(buf.size(), length);
  std::memcpy(body.data(), buf.data().data(), held);
  buf.consume(held);
  boost::asio::read(sock, boost::asio::buffer(body.data() + held, length - held));
  return length;
}

// The same through Beast's string body, which grows a new string per answer: what the client side
// alone costs.
uint64_t read_body_as_string(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf, std::string&) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(4u << 20);
  http::read(sock, buf, parser);
  if (http::to_status_class(parser.get().result()) != http::status_class::successful) return 0;
  return parser.get().body().size();
}

template <uint64_t (*ReadBody)(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&, std::string&)>
void ranged_stream(benchmark::State& state) {
  const fs::path& file = bench_media_file();
  auto ep = morvet::launch_media_server();
  if (!ep) {
    state.SkipWithError(ep.error().c_str());
    return;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi((*ep)->base_url.substr((*ep)->base_url.rfind(':') + 1)));
  const std::string target = "/v1/media?t=" + (*ep)->token + "&p=" + file.string();
  boost::asio::io_context io;
  std::string body(4u << 20, '\0');
  for (auto _ : state) {
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::beast::flat_buffer buf;
    uint64_t got = 0;
    while (got < kFileBytes) {
      http::request<http::empty_body> req(http::verb::get, target, 11);
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::range, fmt::format("bytes={}-", got));
      http::write(sock, req);
      const uint64_t n = ReadBody(sock, buf, body);
      if (n == 0) break;
      got += n;
    }
    if (got != kFileBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_MediaServerRangedStream(benchmark::State& state) { ranged_stream<read_body_into>(state); }
BENCHMARK(BM_MediaServerRangedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaServerRangedStreamStringBody(benchmark::State& state) { ranged_stream<read_body_as_string>(state); }
BENCHMARK(BM_MediaServerRangedStreamStringBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatThroughPipe(benchmark::State& state) {
  const fs::path& file = bench_media_file();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    FILE* p = ::popen(("cat '" + file.string() + "'").c_str(), "r");
    uint64_t got = 0;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) got += n;
    ::pclose(p);
    if (got != kFileBytes) state.SkipWithError("short cat");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
