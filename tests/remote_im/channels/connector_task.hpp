// One connector running on a thread of its own, with the bridge's queue and shutdown signal, and the
// instance it is given, for the connector tests against the fake platform.
#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/reconnect.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/inbound.hpp"

namespace morvet::test {

class ChannelTask {
 public:
  using Body = std::function<Status(InboundSender, std::shared_ptr<ShutdownSignal>)>;

  ~ChannelTask() { stop(); }

  void start(Body body) {
    ended_ = ended_promise_.get_future();
    thread_ = std::thread([this, body = std::move(body), tx = queue_->sender()] {
      outcome_ = body(tx, shutdown_);
      ended_promise_.set_value();
    });
  }

  // Up to `n` messages, waiting at most `wait` for each.
  std::vector<InboundMessage> receive(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<InboundMessage> out;
    bool timed_out = false;
    while (out.size() < n) {
      auto m = queue_->receive_for(wait, &timed_out);
      if (!m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }

  // Sets the shutdown signal; true when the task then ended within `limit`. Waits for the task anyway.
  bool stop_within(std::chrono::milliseconds limit) {
    shutdown_->trigger();
    if (!thread_.joinable()) return true;
    const bool in_time = ended_.wait_for(limit) == std::future_status::ready;
    thread_.join();
    return in_time;
  }
  void stop() { (void)stop_within(std::chrono::milliseconds(0)); }

  // Whether the task has ended on its own.
  bool ended() const { return ended_.valid() && ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  const Status& outcome() const { return outcome_; }
  InboundQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::promise<void> ended_promise_;
  std::future<void> ended_;
  std::thread thread_;
  Status outcome_;
};

// An instance of `kind` with these secrets and options, as the bridge hands it to a connector.
inline ChannelInstanceConfig channel_instance(const std::string& kind, std::map<std::string, std::string> secrets,
                                              Json options = Json::object()) {
  ChannelInstanceConfig c;
  c.id = kind + "1";
  c.channel = kind;
  c.options = std::move(options);
  c.secrets = std::move(secrets);
  c.secrets["_instance_id"] = c.id;
  return c;
}

// Pacing for tests: reconnects after 10 ms, doubling up to 40 ms.
inline net::ReconnectPolicy quick_reconnect() {
  net::ReconnectPolicy p;
  p.first_delay = std::chrono::milliseconds(10);
  p.max_delay = std::chrono::milliseconds(40);
  return p;
}

}  // namespace morvet::test
