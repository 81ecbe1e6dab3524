// Asio sockets that are close-on-exec from the system call that makes them: opened with SOCK_CLOEXEC,
// accepted with accept4 and connected on a socket opened so, never marked afterwards, so a child started
// meanwhile on another thread never inherits one (Asio's own open, accept and connect leave them inheritable).
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace morvet::net {

// Opens `s` (a socket or an acceptor) for `protocol`, close-on-exec.
template <class Socket, class Protocol>
void open_cloexec(Socket& s, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::asio::error::get_system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

namespace cloexec_detail {

// Failures of one pending connection (or none pending after all) that leave the listener as it was.
inline bool accept_again(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

}  // namespace cloexec_detail

// Accepts the next connection of `acceptor` into a close-on-exec socket on `socket_executor` and calls
// `handler(ec, socket)`, on the handler's own executor (a strand it was bound to) or the acceptor's. The
// handler must keep the acceptor alive. The acceptor is made non-blocking, so a connection reset before
// it is taken means waiting again rather than a blocked thread.
template <class Acceptor, class Executor, class Handler>
void async_accept_cloexec(Acceptor& acceptor, Executor socket_executor, Handler handler) {
  using Socket = typename Acceptor::protocol_type::socket;
  boost::system::error_code ignored;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ignored);
  auto on_executor = boost::asio::get_associated_executor(handler, acceptor.get_executor());
  auto on_ready = [&acceptor, socket_executor, handler = std::move(handler)](boost::system::error_code ec) mutable {
    Socket socket(socket_executor);
    if (!ec) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && cloexec_detail::accept_again(errno)) {
        async_accept_cloexec(acceptor, socket_executor, std::move(handler));
        return;
      }
      if (fd < 0) {
        ec.assign(errno, boost::asio::error::get_system_category());
      } else {
        socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    handler(ec, std::move(socket));
  };
  acceptor.async_wait(boost::asio::socket_base::wait_read,
                      boost::asio::bind_executor(on_executor, std::move(on_ready)));
}

namespace cloexec_detail {

template <class Socket, class Handler>
void connect_from(Socket& socket, std::shared_ptr<std::vector<typename Socket::endpoint_type>> endpoints, size_t at,
                  boost::system::error_code last, Handler handler) {
  if (at >= endpoints->size()) {
    handler(last ? last : boost::system::error_code(boost::asio::error::not_found));
    return;
  }
  boost::system::error_code ec;
  socket.close(ec);
  open_cloexec(socket, (*endpoints)[at].protocol(), ec);
  if (ec) {
    connect_from(socket, std::move(endpoints), at + 1, ec, std::move(handler));
    return;
  }
  const auto endpoint = (*endpoints)[at];
  socket.async_connect(endpoint, [&socket, endpoints = std::move(endpoints), at,
                                  handler = std::move(handler)](boost::system::error_code ec) mutable {
    // A close by the owner (a deadline, a stop) ends the attempt; a refused address tries the next.
    if (!ec || ec == boost::asio::error::operation_aborted) {
      handler(ec);
      return;
    }
    connect_from(socket, std::move(endpoints), at + 1, ec, std::move(handler));
  });
}

}  // namespace cloexec_detail

// Connects `socket` to the first of `endpoints` (a resolver's results) that takes the connection,
// each attempt on a socket opened close-on-exec; `handler(ec)` gets the last failure when none did.
template <class Socket, class Endpoints, class Handler>
void async_connect_cloexec(Socket& socket, const Endpoints& endpoints, Handler handler) {
  auto list = std::make_shared<std::vector<typename Socket::endpoint_type>>();
  for (const auto& entry : endpoints) list->push_back(entry.endpoint());
  cloexec_detail::connect_from(socket, std::move(list), 0, {}, std::move(handler));
}

}  // namespace morvet::net
