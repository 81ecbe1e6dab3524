// The mirror's managed state: its start options, the broadcast channel to its clients, the attached
// application, and start and stop of its web server.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct AppContext;
class SessionManager;

struct MirrorStartOptions {
  std::optional<std::string> token;
  std::optional<std::string> dist;
  std::optional<uint16_t> port;
  uint32_t max_clients = 4;  // 1..16
  bool headless = false;
  bool no_tunnel = false;
};

inline constexpr size_t kMirrorBroadcastCapacity = 512;

// A bounded fan-out channel: the newest messages, oldest dropped when full; clients subscribe later.
class MirrorBroadcast {
 public:
  explicit MirrorBroadcast(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  // Number of subscribers the message reached (none until clients connect).
  size_t send(Json message);
  uint64_t subscribe(std::function<void(const Json&)> receiver);
  void unsubscribe(uint64_t id);

 private:
  size_t capacity_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::deque<std::pair<uint64_t, std::function<void(const Json&)>>> receivers_;
};

class MirrorHost {
 public:
  explicit MirrorHost(MirrorStartOptions options);

  MirrorStartOptions options() const;
  MirrorBroadcast& broadcast() { return broadcast_; }
  bool running() const;
  bool attached() const;
  std::weak_ptr<AppContext> attached_app() const;

  friend void mirror_host_attach(MirrorHost& host, const std::shared_ptr<AppContext>& app,
                                 const std::shared_ptr<SessionManager>& mgr);
  friend void stop_mirror_host(MirrorHost& host);
  friend Status start_mirror_host(MirrorHost& host);

 private:
  mutable std::mutex mu_;
  MirrorStartOptions options_;
  MirrorBroadcast broadcast_{kMirrorBroadcastCapacity};
  bool running_ = false;
  std::weak_ptr<AppContext> app_;
  std::weak_ptr<SessionManager> mgr_;
  bool attached_ = false;
};

MirrorStartOptions mirror_host_options(const MirrorHost& host);
// Stores the application and session manager in the host (replacing an earlier pair).
void mirror_host_attach(MirrorHost& host, const std::shared_ptr<AppContext>& app,
                        const std::shared_ptr<SessionManager>& mgr);
// Starts the mirror's web server; fails while this build has no mirror server.
Status start_mirror_host(MirrorHost& host);
// The task that starts the mirror without any window interaction.
void headless_mirror_start_task(const std::shared_ptr<MirrorHost>& host);
// Stops the web server and tunnel; a host that is not running only logs.
void stop_mirror_host(MirrorHost& host);

}  // namespace morvet
