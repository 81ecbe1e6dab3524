// Sending a byte range of an open file down a TCP socket: sendfile(2), or reads and writes where the
// file cannot be sent that way.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/scoped_fd.hpp"

namespace morvet::net {

// Sends `length` bytes of `file` from `offset`, then calls `done` on the socket's executor: no error
// once every byte went, else the socket's error, `timed_out` at `deadline`, or `eof` when the file
// ended early. Only one send or write runs on the socket at a time.
void async_send_file(boost::asio::ip::tcp::socket& socket, std::shared_ptr<const ScopedFd> file, uint64_t offset,
                     uint64_t length, std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::function<void(boost::system::error_code)> done);

}  // namespace morvet::net
