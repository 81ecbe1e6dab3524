// Telegram's side of a bot on the fake platform, for the connector and bridge tests.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "remote_im/channels/fake_platform.hpp"

namespace morvet::test {

// Telegram's side of a bot: updates wait until a poll's offset passes them, and a deleteWebhook that drops
// pending updates forgets every one of them.
class TelegramQueue {
 public:
  // Serves the bot's polls from `platform` for as long as the platform lives.
  static std::shared_ptr<TelegramQueue> serve(FakePlatform& platform) {
    auto q = std::make_shared<TelegramQueue>();
    platform.on_request([q](const UpstreamRequest& r) { return q->answer(r); });
    return q;
  }
  // A private message of `sender` queued for the bot.
  void post(const std::string& text, const std::string& sender = "7") {
    std::lock_guard<std::mutex> g(mu_);
    queue_update(text, sender);
  }
  // Private messages of `texts` (text, sender) queued at once, so that one poll's reply carries them all.
  void post_together(const std::vector<std::pair<std::string, std::string>>& texts) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [text, sender] : texts) queue_update(text, sender);
  }
  // The next deleteWebhook call finds `text` queued first, as a message a chat sent while the bridge was
  // restarting, before the new run's first call.
  void queue_at_next_delete_webhook(const std::string& text, const std::string& sender = "7") {
    std::lock_guard<std::mutex> g(mu_);
    at_delete_.emplace_back(text, sender);
  }
  int64_t last_id() const {
    std::lock_guard<std::mutex> g(mu_);
    return next_ - 1;
  }
  // The reply to a poll that carries update `id` or a later one reaches the bot `delay` after it was
  // given (a slow link): `served` says so at once.
  void slow_reply_from(int64_t id, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(mu_);
    slow_from_ = id;
    slow_delay_ = delay;
  }
  // Whether a poll was answered with update `id`.
  bool served(int64_t id) const {
    std::lock_guard<std::mutex> g(mu_);
    return served_ >= id;
  }

 private:
  std::optional<CannedReply> answer(const UpstreamRequest& r) {
    if (r.target.find("/deleteWebhook") != std::string::npos) {
      const Json body = Json::parse(r.body, nullptr, false);
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [text, sender] : at_delete_) queue_update(text, sender);
      at_delete_.clear();
      if (body.is_object() && body.value("drop_pending_updates", false)) updates_.clear();
      return CannedReply{200, R"({"ok":true})"};
    }
    if (r.target.find("/getUpdates?timeout=25&offset=") == std::string::npos) return std::nullopt;
    const int64_t offset = std::stoll(r.target.substr(r.target.rfind('=') + 1));
    // Held a little while nothing waits, as a long poll is.
    for (int i = 0; i < 20; ++i) {
      std::chrono::milliseconds delay{0};
      std::optional<CannedReply> reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        std::erase_if(updates_, [&](const Json& u) { return u["update_id"].get<int64_t>() < offset; });
        if (!updates_.empty()) {
          served_ = std::max(served_, updates_.back()["update_id"].get<int64_t>());
          if (slow_from_ && served_ >= *slow_from_) delay = std::exchange(slow_delay_, std::chrono::milliseconds(0));
          reply = CannedReply{200, Json{{"ok", true}, {"result", updates_}}.dump()};
        }
      }
      if (reply) {
        std::this_thread::sleep_for(delay);
        return reply;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return CannedReply{200, R"({"ok":true,"result":[]})"};
  }

  void queue_update(const std::string& text, const std::string& sender) {
    const int64_t id = next_++;
    updates_.push_back({{"update_id", id},
                        {"message",
                         {{"message_id", id},
                          {"chat", {{"id", sender}, {"type", "private"}}},
                          {"from", {{"id", sender}}},
                          {"text", text}}}});
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> at_delete_;
  std::vector<Json> updates_;
  int64_t next_ = 500;
  int64_t served_ = 0;
  std::optional<int64_t> slow_from_;
  std::chrono::milliseconds slow_delay_{0};
};

}  // namespace morvet::test
