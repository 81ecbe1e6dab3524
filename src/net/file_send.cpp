// The file range sender: sendfile(2) on the non-blocking socket, waiting for room on EAGAIN, and a
// read-and-write copy for files the kernel will not send directly.
#include "net/file_send.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string>

namespace morvet::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One transfer; it keeps itself alive through the handlers it has pending.
struct FileSendOp : std::enable_shared_from_this<FileSendOp> {
  FileSendOp(tcp::socket& s, std::shared_ptr<const ScopedFd> f, uint64_t off, uint64_t len,
             std::function<void(error_code)> d)
      : socket(s), file(std::move(f)), offset(off), remaining(len), done(std::move(d)), timer(s.get_executor()) {}

  // Held by reference, so the caller keeps the socket alive until `done` has run; the file is
  // shared and lives as long as the transfer.
  tcp::socket& socket;
  std::shared_ptr<const ScopedFd> file;
  uint64_t offset;
  uint64_t remaining;
  std::function<void(error_code)> done;
  asio::steady_timer timer;
  bool timed_out = false;
  bool copying = false;  // sendfile refused this file: read and write instead
  std::string chunk;

  void start(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([self = shared_from_this()](error_code ec) {
        // An expiry already queued when the transfer ends finds `done` empty and leaves the socket
        // alone.
        if (ec || !self->done) return;
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
      });
    }
    error_code ec;
    // sendfile is called on the raw descriptor, outside Asio, so the descriptor itself must be
    // non-blocking, or a full send buffer would hold up the thread instead of giving EAGAIN.
    socket.native_non_blocking(true, ec);
    if (ec) return finish(ec);
    step();
  }

  // Emptying `done` first makes it run at most once. After a deadline the cancelled operation
  // reports an abort, which is replaced by `timed_out` here.
  void finish(error_code ec) {
    timer.cancel();
    if (auto d = std::exchange(done, nullptr)) d(timed_out ? error_code(asio::error::timed_out) : ec);
  }

  void step() {
    // The deadline's cancel reaches only operations still pending; a wait or write that had
    // already succeeded arrives here and must not send more.
    if (timed_out) return finish(asio::error::timed_out);
    if (copying) return copy_step();
    while (remaining > 0) {
      // With an explicit position sendfile leaves the descriptor's own file offset untouched;
      // progress is kept in `offset` alone.
      off_t at = static_cast<off_t>(offset);
      const ssize_t n = ::sendfile(socket.native_handle(), file->fd, &at, static_cast<size_t>(remaining));
      if (n > 0) {
        offset += static_cast<uint64_t>(n);
        remaining -= static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return finish(asio::error::eof);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for_room();
      // Changing over midway is fine, as `offset` and `remaining` already count what was sent.
      if (errno == EINVAL || errno == ENOSYS) {
        copying = true;
        return copy_step();
      }
      return finish(error_code(errno, boost::system::system_category()));
    }
    finish({});
  }

  void wait_for_room() {
    socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish(ec);
      self->step();
    });
  }

  void copy_step() {
    if (remaining == 0) return finish({});
    // With 600 KiB remaining, the rounds read up to 256, 256 and 88 KiB.
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(remaining, 256 * 1024)));
    ssize_t n;
    do {
      n = ::pread(file->fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return finish(error_code(errno, boost::system::system_category()));
    if (n == 0) return finish(asio::error::eof);
    // `chunk` must stay unchanged until this completes, which `self` and the single pending write
    // ensure.
    asio::async_write(socket, asio::buffer(chunk.data(), static_cast<size_t>(n)),
                      [self = shared_from_this()](error_code ec, size_t sent) {
                        if (ec) return self->finish(ec);
                        self->offset += sent;
                        self->remaining -= sent;
                        self->step();
                      });
  }
};

}  // namespace

void async_send_file(tcp::socket& socket, std::shared_ptr<const ScopedFd> file, uint64_t offset, uint64_t length,
                     std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::function<void(error_code)> done) {
  // `done` can run before this returns, for instance when `length` is 0 or the socket takes
  // everything at once.
  std::make_shared<FileSendOp>(socket, std::move(file), offset, length, std::move(done))->start(deadline);
}

}  // namespace morvet::net
