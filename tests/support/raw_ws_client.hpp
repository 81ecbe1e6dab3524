// A WebSocket client for tests on a bare socket: the upgrade, client frames written as prepared bytes
// (any size, any split into frames, from any thread) and the server's frames and messages read.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvet::test {

// One client frame, masked with the all-zero key (so the payload goes as it is).
inline std::string ws_client_frame(std::string_view payload, unsigned opcode = 1, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int s = 8; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// One text message split into frames of at most `frame_size` bytes.
inline std::string ws_client_message(std::string_view text, size_t frame_size) {
  std::string out;
  size_t pos = 0;
  do {
    const std::string_view part = text.substr(pos, frame_size);
    pos += part.size();
    out += ws_client_frame(part, out.empty() ? 1 : 0, pos >= text.size());
  } while (pos < text.size());
  return out;
}

class RawWsClient {
 public:
  struct Frame {
    unsigned opcode = 0;  // 1 text, 8 close, ...
    std::string payload;
    bool fin = true;
    // The code of a close frame, 0 when it carries none.
    unsigned close_code() const {
      return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
    }
  };

  // Connects to 127.0.0.1:`port` and sends the upgrade of `target` with `key`; nullptr when no
  // connection was made. `status()` tells the server's answer. A `receive_buffer` in bytes makes a
  // client that fills up soon when it does not read (set before connecting, so the window is sized
  // for it from the start).
  static std::unique_ptr<RawWsClient> connect(uint16_t port, const std::string& target,
                                              const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                                              int receive_buffer = 0) {
    auto c = std::unique_ptr<RawWsClient>(new RawWsClient(::socket(AF_INET, SOCK_STREAM, 0)));
    if (receive_buffer > 0) ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c->fd_ < 0 || ::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n\r\n";
    if (!c->write(req)) return nullptr;
    size_t end = std::string::npos;
    while ((end = c->in_.find("\r\n\r\n")) == std::string::npos) {
      if (!c->fill(std::chrono::seconds(10))) return c;
    }
    const std::string head = c->in_.substr(0, end);
    c->in_.erase(0, end + 4);  // before any frame was taken
    if (head.size() > 12) c->status_ = std::stoi(head.substr(9, 3));
    return c;
  }

  ~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  int status() const { return status_; }

  // Writes all of `bytes`; false once the server has closed or reset the connection.
  bool write(std::string_view bytes) {
    const int fd = fd_;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The server's next frame; nullopt when the connection ended or nothing came within `timeout`.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      if (auto f = take_frame()) return f;
      if (!fill(timeout)) return std::nullopt;
    }
  }

  // The server's next message (its frames joined) or control frame.
  std::optional<Frame> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto first = read_frame(timeout);
    while (first && !first->fin && first->opcode < 8) {
      auto more = read_frame(timeout);
      if (!more) return std::nullopt;
      first->payload += more->payload;
      first->fin = more->fin;
    }
    return first;
  }

  // Ends the connection from this side at once, unread data and all (the server sees a reset); a
  // write blocked on another thread returns.
  void disconnect() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(std::exchange(fd_, -1));
  }

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}

  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::optional<Frame> take_frame() {
    const std::string_view in = std::string_view(in_).substr(pos_);
    if (in.size() < 2) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    uint64_t len = byte(1) & 0x7f;
    size_t head = 2;
    if (len >= 126) {
      const size_t ext = len == 126 ? 2 : 8;
      if (in.size() < 2 + ext) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = (len << 8) | byte(2 + i);
      head += ext;
    }
    if (in.size() < head + len) return std::nullopt;
    Frame f{static_cast<unsigned>(byte(0) & 0x0f), std::string(in.substr(head, len)), (byte(0) & 0x80) != 0};
    pos_ += head + len;
    if (pos_ > 1u << 20) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    return f;
  }

  int fd_;
  int status_ = 0;
  std::string in_;
  size_t pos_ = 0;  // what of `in_` was taken already
};

}  // namespace morvet::test
