// The mirror's broadcast channel: fan-out to the subscribers' bounded queues.
#include "mirror/broadcast.hpp"

namespace morvet {

MirrorReceived MirrorSubscription::try_recv() {
  std::lock_guard<std::mutex> g(mu_);
  if (skipped_ > 0) {
    MirrorReceived r{MirrorReceived::Lagged, nullptr, skipped_};
    skipped_ = 0;
    return r;
  }
  if (!queue_.empty()) {
    MirrorReceived r{MirrorReceived::Message, std::move(queue_.front()), 0};
    queue_.pop_front();
    return r;
  }
  return MirrorReceived{closed_ ? MirrorReceived::Closed : MirrorReceived::Empty, nullptr, 0};
}

void MirrorSubscription::set_notify(std::function<void()> notify) {
  std::lock_guard<std::mutex> g(mu_);
  notify_ = std::move(notify);
}

MirrorBroadcast::~MirrorBroadcast() {
  std::vector<std::function<void()>> notify;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& w : subs_) {
      if (auto s = w.lock()) {
        std::lock_guard<std::mutex> sg(s->mu_);
        s->closed_ = true;
        if (s->notify_) notify.push_back(s->notify_);
      }
    }
    subs_.clear();
  }
  for (auto& n : notify) n();
}

size_t MirrorBroadcast::send(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::vector<std::function<void()>> notify;
  size_t reached = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(subs_, [](const auto& w) { return w.expired(); });
    for (auto& w : subs_) {
      auto s = w.lock();
      if (!s) continue;
      std::lock_guard<std::mutex> sg(s->mu_);
      if (s->queue_.size() >= capacity_) {
        s->queue_.pop_front();
        ++s->skipped_;
      }
      s->queue_.push_back(shared);
      ++reached;
      if (s->notify_) notify.push_back(s->notify_);
    }
  }
  for (auto& n : notify) n();
  return reached;
}

std::shared_ptr<MirrorSubscription> MirrorBroadcast::subscribe() {
  auto s = std::make_shared<MirrorSubscription>();
  std::lock_guard<std::mutex> g(mu_);
  subs_.push_back(s);
  return s;
}

void mirror_broadcast_send(MirrorBroadcast& events, std::string text) { (void)events.send(std::move(text)); }

}  // namespace morvet
