// The tunnel's output watcher: two pipe readers feed one line queue, the watcher reads it until
// cloudflared is ready, failed or silent.
#include "mirror/tunnel_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr std::string_view kQuickDomain = "trycloudflare.com";
constexpr std::string_view kNamedDomain = "cfargotunnel.com";
constexpr std::string_view kAccessSuffix = ".cloudflareaccess.com";
constexpr std::string_view kHttps = "https://";
constexpr size_t kPumpBuffer = 8192;

bool names_tunnel_domain(std::string_view s) {
  return s.find(kQuickDomain) != std::string_view::npos || s.find(kNamedDomain) != std::string_view::npos;
}

std::string_view strip_ends(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view strip_tail(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The lines between the readers and the watcher; dropped lines once the watcher has gone.
class TunnelLineQueue {
 public:
  explicit TunnelLineQueue(int senders) : senders_(senders) {}
  void push(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    if (receiver_gone_) return;
    lines_.push_back(std::move(line));
    cv_.notify_one();
  }
  void sender_done() {
    std::lock_guard<std::mutex> g(mu_);
    --senders_;
    cv_.notify_one();
  }
  // The next line; none once every reader has ended and the queue is empty.
  std::optional<std::string> pop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !lines_.empty() || senders_ == 0; });
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  void receiver_done() {
    std::lock_guard<std::mutex> g(mu_);
    receiver_gone_ = true;
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int senders_;
  bool receiver_gone_ = false;
};

// Reads one pipe to its end. A line that is not UTF-8 ends what the watcher hears from this pipe,
// but the pipe is still drained so that cloudflared never blocks on it.
void pump_tunnel_lines(int fd, std::shared_ptr<TunnelLineQueue> queue) {
  std::string pending;
  char buf[kPumpBuffer];
  bool forwarding = true;
  auto deliver = [&](std::string line) {
    if (!forwarding) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      forwarding = false;
      queue->sender_done();
      return;
    }
    queue->push(std::move(line));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!forwarding) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      deliver(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending));
  ::close(fd);
  if (forwarding) queue->sender_done();
}

bool quic_failure_line(std::string_view line) {
  const std::string l = ascii_lower(line);
  if (l.find("quic") == std::string::npos) return false;
  return l.find("failed") != std::string::npos || l.find("timeout") != std::string::npos ||
         l.find("no recent network activity") != std::string::npos;
}

TunnelReadySignal watch_lines(TunnelLineQueue& queue, bool retry_allowed) {
  std::optional<std::string> url;
  bool registered = false;
  int quic_failures = 0;
  while (auto line = queue.pop()) {
    log_emit(LogLevel::Debug, "mirror_tunnel", *line);
    if (auto candidate = extract_tunnel_url(*line)) url = std::move(candidate);
    if (line->find("Registered tunnel connection") != std::string::npos) registered = true;
    if (retry_allowed && quic_failure_line(*line) && ++quic_failures >= 2)
      return TunnelReadySignal{false, {}, false, kTunnelQuicText, true};
    if (url && registered) return TunnelReadySignal{true, *url, true, {}, false};
  }
  if (url) return TunnelReadySignal{true, *url, registered, {}, false};
  return TunnelReadySignal{false, {}, false, kTunnelNoUrlText, false};
}

}  // namespace

void TunnelSignalSlot::send(TunnelReadySignal signal) {
  std::lock_guard<std::mutex> g(mu_);
  if (outcome_) return;
  signal_ = std::move(signal);
  outcome_ = Outcome::Signal;
  cv_.notify_all();
}

void TunnelSignalSlot::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (outcome_) return;
  outcome_ = Outcome::Closed;
  cv_.notify_all();
}

void TunnelSignalSlot::cancel() {
  std::lock_guard<std::mutex> g(mu_);
  if (outcome_) return;
  outcome_ = Outcome::Cancelled;
  cv_.notify_all();
}

TunnelSignalSlot::Outcome TunnelSignalSlot::wait_for(std::chrono::milliseconds limit, TunnelReadySignal* signal) {
  std::unique_lock<std::mutex> g(mu_);
  if (!cv_.wait_for(g, limit, [&] { return outcome_.has_value(); })) return Outcome::TimedOut;
  if (*outcome_ == Outcome::Signal && signal != nullptr) *signal = signal_;
  return *outcome_;
}

std::optional<std::string> extract_tunnel_url(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    while (!rest.empty()) {
      const size_t sp = leading_space_len(rest);
      if (sp == 0) break;
      rest.remove_prefix(sp);
    }
    size_t end = 0;
    while (end < rest.size() && leading_space_len(rest.substr(end)) == 0) end += utf8_char_len(rest, end);
    std::string_view token = strip_ends(rest.substr(0, end), "\"',|");
    rest.remove_prefix(end);
    if (!token.starts_with(kHttps)) continue;
    const std::string_view after = token.substr(kHttps.size());
    const bool qualifies =
        names_tunnel_domain(after) || (after.size() >= kAccessSuffix.size() && after.ends_with(kAccessSuffix));
    if (!qualifies) continue;
    const std::string_view url = strip_tail(token, "\"')],.;");
    if (!url.empty() && url.starts_with(kHttps)) return std::string(url);
  }
  const size_t at = line.find(kHttps);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view from = line.substr(at);
  size_t end = 0;
  while (end < from.size() && leading_space_len(from.substr(end)) == 0 && from[end] != '"' && from[end] != '|' &&
         from[end] != '\'')
    end += utf8_char_len(from, end);
  const std::string_view url = strip_tail(from.substr(0, end), ")],.;");
  if (names_tunnel_domain(url)) return std::string(url);
  return std::nullopt;
}

void watch_tunnel_output(int stdout_fd, int stderr_fd, std::shared_ptr<TunnelSignalSlot> slot, bool retry_allowed) {
  auto queue = std::make_shared<TunnelLineQueue>(2);
  spawn_named_thread("tunnel-stdout", [stdout_fd, queue] { pump_tunnel_lines(stdout_fd, queue); });
  spawn_named_thread("tunnel-stderr", [stderr_fd, queue] { pump_tunnel_lines(stderr_fd, queue); });
  spawn_named_thread("tunnel-watch", [queue, slot = std::move(slot), retry_allowed] {
    TunnelReadySignal signal = watch_lines(*queue, retry_allowed);
    queue->receiver_done();
    slot->send(std::move(signal));
  });
}

}  // namespace morvet
