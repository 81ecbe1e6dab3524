// The Feishu and Lark connector: the long connection of binary frames, its pings and acknowledgements,
// multi-part events, chat messages and card presses to the bridge.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Runs until shutdown; fails without "app_id" or "app_secret", or when a connection fails while
// shutdown is already set.
Status run_feishu_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);

// The ping period of an endpoint reply's `data`: its PingInterval seconds, 120 s without a usable one,
// never below 10 s.
std::chrono::milliseconds feishu_ping_period(const Json& data);

// The client's ping frame for a connection's service number.
std::string feishu_ping_frame(int32_t service);

// Handles the binary messages of one connection: acknowledges every event frame, joins multi-part
// events and hands messages and card presses to the bridge.
class FeishuFrameHandler {
 public:
  // A multi-part event may not announce more parts than this, nor may parts waiting for the rest of
  // their event hold more messages or bytes: the peer's claims do not size our memory.
  static constexpr size_t kMaxParts = 64;
  static constexpr size_t kMaxPendingEvents = 32;
  static constexpr size_t kMaxPendingBytes = 16u << 20;

  FeishuFrameHandler(const ChannelInstanceConfig& instance, InboundSender inbound, int32_t service);

  // `send` gets the acknowledgement's bytes (its failure is the caller's to ignore). Fails with the
  // decoder's text when the message is no frame.
  Status handle(std::string_view bytes, const std::function<void(const std::string&)>& send);

 private:
  struct PendingEvent {
    std::vector<std::optional<std::string>> slots;
    size_t bytes = 0;
  };
  std::optional<std::string> assemble(const std::string& message_id, uint64_t sum, uint64_t seq, std::string part);
  void drop_pending(const std::string& message_id);
  void deliver(const Json& root);
  bool deliver_card_press(const Json& root);
  void deliver_message(const Json& root);

  const ChannelInstanceConfig& instance_;
  InboundSender inbound_;
  int32_t service_;
  std::map<std::string, PendingEvent> pending_;
  std::deque<std::string> pending_order_;
  size_t pending_bytes_ = 0;
};

}  // namespace morvet
