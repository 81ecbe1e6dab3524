// The receiving end of a connection's event channel, as the session's events task holds it.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "acp/events.hpp"

namespace morvet {

struct AcpEventQueue;

// The receiving end of a connection's unbounded, order-keeping event channel. Exactly one consumer
// (the session's events task). The channel closes when the connection record and every task that
// holds it are gone; items already queued are still delivered.
class AcpEventReceiver {
 public:
  using Queue = AcpEventQueue;
  AcpEventReceiver() = default;
  explicit AcpEventReceiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

  // Blocks until an item arrives; nothing once the channel is closed and drained.
  std::optional<AcpEventItem> recv();
  // As recv, giving up after `timeout` (then nothing; closed() tells the two apart).
  std::optional<AcpEventItem> recv_for(std::chrono::milliseconds timeout);
  std::optional<AcpEventItem> try_recv();
  // Moves every queued item into `out` (waiting up to `timeout` for the first); returns how many.
  size_t recv_batch(std::vector<AcpEventItem>& out, std::chrono::milliseconds timeout);
  // Hands back items taken and applied (what is left of them), for the reader to destroy on its own
  // thread; `applied` is left empty. Destroyed here instead while the reader still holds a batch back, when
  // the reader is gone, or when they hold much memory (they would wait for the reader's next read).
  void give_back(std::vector<AcpEventItem>& applied);
  // True when every sender is gone and nothing is left to receive.
  bool closed() const;
  // Closes the channel from this end (the consumer is told to stop): what is queued is still received,
  // then the receives give nothing, a waiting one included.
  void close();
  bool valid() const { return q_ != nullptr; }

 private:
  std::shared_ptr<Queue> q_;
};

}  // namespace morvet
