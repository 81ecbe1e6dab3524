// Reading cloudflared's output while a tunnel starts: the public URL, the registration line and the
// QUIC failures, turned into one ready-or-failed signal.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

inline constexpr const char* kTunnelNoUrlText = "cloudflared exited before printing a public URL";
inline constexpr const char* kTunnelQuicText = "cloudflared QUIC transport failed repeatedly before registration";

struct TunnelReadySignal {
  bool ready = false;
  std::string url;      // when ready
  bool registered = false;
  std::string message;  // when failed
  bool retry_http2 = false;
};

// The one-shot channel from the watcher to the start that waits for it; a stop may cancel the wait.
class TunnelSignalSlot {
 public:
  enum class Outcome { Signal, Closed, Cancelled, TimedOut };
  // The first of send, close and cancel wins; the rest are dropped.
  void send(TunnelReadySignal signal);
  void close();
  void cancel();
  // Waits at most `limit` for the outcome; the signal when there is one.
  Outcome wait_for(std::chrono::milliseconds limit, TunnelReadySignal* signal);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
  TunnelReadySignal signal_;
};

// The URL candidate of one output line, or none.
std::optional<std::string> extract_tunnel_url(std::string_view line);

// Starts a reader for each pipe (they own and close the descriptors, and keep draining them until
// they end) and a watcher that sends at most one signal into `slot`, then closes it.
void watch_tunnel_output(int stdout_fd, int stderr_fd, std::shared_ptr<TunnelSignalSlot> slot, bool retry_allowed);

}  // namespace morvet
