// The mirror's broadcast channel to its WebSocket clients: text messages, a bounded queue per
// subscriber that drops its oldest and counts them, and the close-all marker.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

inline constexpr size_t kMirrorBroadcastCapacity = 512;
// Not JSON: a session that receives it ends its connection instead of forwarding it.
inline constexpr std::string_view MIRROR_CLOSE_ALL = "__mirror_close_all__";

struct MirrorReceived {
  enum Kind { Message, Lagged, Empty, Closed } kind = Empty;
  std::shared_ptr<const std::string> text;  // Message
  uint64_t skipped = 0;                     // Lagged: messages lost since the last receive
};

class MirrorBroadcast;

// One receiver: what was sent after it subscribed, at most the channel's capacity of it.
class MirrorSubscription {
 public:
  MirrorReceived try_recv();
  // Told (on the sender's thread, outside the channel's locks) when a message or the close arrives.
  void set_notify(std::function<void()> notify);

 private:
  friend class MirrorBroadcast;
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  uint64_t skipped_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
};

class MirrorBroadcast {
 public:
  explicit MirrorBroadcast(size_t capacity) : capacity_(capacity) {}
  // Closes every subscription: their sessions end.
  ~MirrorBroadcast();
  MirrorBroadcast(const MirrorBroadcast&) = delete;
  MirrorBroadcast& operator=(const MirrorBroadcast&) = delete;

  size_t capacity() const { return capacity_; }
  // The number of subscribers reached; none is no error for any sender.
  size_t send(std::string text);
  // Dropping the returned subscription unsubscribes it.
  std::shared_ptr<MirrorSubscription> subscribe();

 private:
  size_t capacity_;
  std::mutex mu_;  // orders the sends of different producers
  std::vector<std::weak_ptr<MirrorSubscription>> subs_;
};

// Sends one text; the outcome is of no interest to the mirror's senders.
void mirror_broadcast_send(MirrorBroadcast& events, std::string text);

}  // namespace morvet
