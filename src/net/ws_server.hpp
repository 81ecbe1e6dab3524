// The server side of one accepted WebSocket: ordered text sends, one read at a time, and a close
// that drops the connection. Pings are answered by the transport with the same payload.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morvet::net {

struct WsLimits {
  uint64_t max_message = 64ull << 20;  // a larger incoming message ends the read with an error
  uint64_t max_frame = 16ull << 20;    // so does a larger incoming frame
  // Outgoing bytes that may wait for a peer that reads too slowly. A frame queued once they are
  // reached fails, and the connection is closed with 1008 (policy violation).
  size_t max_queued = 4ull << 20;
  // A peer that sends nothing, not even the answer to a ping, for this long is cut off (pings go out
  // at half of it), so a client that vanished without a close gives its place back.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

// What one read yields. Pings and pongs are handled below this level and never show up here.
struct WsFrame {
  enum Kind { Text, Binary, Closed, Error } kind = Closed;
  std::string data;   // the message for Text and Binary, the error text for Error
};

class WsServerConnection {
 public:
  virtual ~WsServerConnection() = default;
  // Reads the next message; at most one read at a time. `done` runs on the connection's strand.
  virtual void read(std::function<void(WsFrame)> done) = 0;
  // Queues one text frame; frames go out in the order queued. `done(ok)` runs on the strand once it
  // was written or failed (also when the queue was over its limit).
  virtual void send_text(std::string text, std::function<void(bool ok)> done) = 0;
  // Runs `task` on the connection's strand, where the callbacks above run too.
  virtual void post(std::function<void()> task) = 0;
  // Drops the connection without a close frame; pending reads and sends fail. A connection already
  // closing for an overflowed queue finishes that close first.
  virtual void close() = 0;
};

// Accepting an upgrade: the handshake is answered (101) and `on_open` gets the connection.
struct WsUpgrade {
  WsLimits limits;
  std::function<void(std::shared_ptr<WsServerConnection>)> on_open;
};

}  // namespace morvet::net
