// Sending a file range down a real loopback socket: the exact bytes from the offset, a file that ends
// early, and a reader that never reads.
#include "net/file_send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.hpp"

namespace morvet::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Sends a file range over a loopback TCP connection and compares the bytes that arrive, and the
// error code the send completes with, against the range asked for. The helper runs the event loop
// on the calling thread while a second thread does blocking reads at the other end. Its result is
// complete only once both have finished.
struct SendOutcome {
  boost::system::error_code ec;
  std::string received;
};

// Sends the range from one end of a loopback connection; the other end reads until the sender closes
// (or, with `read` false, never reads).
SendOutcome send_range(const fs::path& file, uint64_t offset, uint64_t length,
                       std::optional<std::chrono::milliseconds> within = std::nullopt, bool read = true) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // Connecting before accepting works on one thread because the kernel completes the handshake for
  // a listening socket by itself.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  SendOutcome out;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (within) deadline = std::chrono::steady_clock::now() + *within;
  auto fd = std::make_shared<const ScopedFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  async_send_file(server, fd, offset, length, deadline, [&](boost::system::error_code ec) {
    out.ec = ec;
    // Gives the reader its end of stream; without this close its blocking read, and then the join,
    // would never return.
    server.close();
  });
  std::thread reader([&] {
    if (!read) return;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      const size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.received.append(buf, n);
    }
  });
  io.run();
  reader.join();
  return out;
}

TEST(FileSend, SendsTheRangeAndSaysWhenTheFileEndsEarly) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string content(3 << 20, '\0');
  // The i / 7 term breaks the 256-byte cycle of i * 131, so data sent from a wrong offset does not
  // match by chance.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  struct Case {
    uint64_t offset, length;
    bool ends_early;
  } cases[] = {
      {0, content.size(), false},
      {1001, (2 << 20) + 17, false},
      {content.size() - 100, 500, true},
  };
  for (const auto& c : cases) {
    auto out = send_range(file, c.offset, c.length);
    // For the last case this is min(500, 100) = 100: the bytes present still arrive before eof is
    // reported.
    const uint64_t present = std::min<uint64_t>(c.length, content.size() - c.offset);
    EXPECT_EQ(out.ec, c.ends_early ? boost::system::error_code(asio::error::eof) : boost::system::error_code())
        << c.offset;
    EXPECT_TRUE(out.received == content.substr(c.offset, present)) << c.offset << " got " << out.received.size();
  }
}

TEST(FileSend, AReaderThatNeverReadsEndsTheSendAtTheDeadline) {
  test::TempDir dir;
  const fs::path file = dir.path() / "sparse.bin";
  std::ofstream(file, std::ios::binary).put('x');
  // Grows the file to 256 MiB without writing it out, far more than the socket buffers take, so an
  // unread send stalls until the deadline.
  fs::resize_file(file, 256ull << 20);
  auto out = send_range(file, 0, 256ull << 20, std::chrono::milliseconds(200), false);
  EXPECT_EQ(out.ec, boost::system::error_code(asio::error::timed_out));
}

}  // namespace
}  // namespace morvet::net
