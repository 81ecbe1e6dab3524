// A listening TCP socket on a free loopback port for tests of connects and probes.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace morvet::test {

// A socket listening on 127.0.0.1 at a port the system picks, with that port; the caller closes it.
inline int listen_on_loopback(int& port, int backlog = 8) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Listens on 127.0.0.1 at a port the system picks; closed with the scope. Connections complete in the
// kernel's backlog without an accept.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  LoopbackListener() { fd = listen_on_loopback(port, 4); }
  ~LoopbackListener() { ::close(fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace morvet::test
