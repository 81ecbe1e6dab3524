// The mirror's WebSocket client session: the hello, the broadcast relay, requests in arrival order.
#include "mirror/ws.hpp"

#include "account/status.hpp"
#include "app_config/service_hosts.hpp"
#include "core/logging.hpp"
#include "mirror/rpc.hpp"
#include "mirror/ws_request.hpp"
#include "net/runtime.hpp"

namespace morvet {

namespace {

constexpr const char* kWsTarget = "morvet_gui_lib::mirror::ws";
// The first invalid frames of a session are logged, then one in every kInvalidFramesLogEvery.
constexpr uint64_t kInvalidFramesLogged = 10;
constexpr uint64_t kInvalidFramesLogEvery = 1000;

std::string compact(const SortedJson& j) { return j.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// Everything of one connection runs on its strand; the blocking pool only computes and posts back.
class MirrorWsClient : public std::enable_shared_from_this<MirrorWsClient> {
 public:
  MirrorWsClient(std::shared_ptr<net::WsServerConnection> conn, std::shared_ptr<MirrorHost> host, MirrorContextRefs ctx,
                 std::shared_ptr<MirrorClientSlot> slot)
      : conn_(std::move(conn)), host_(std::move(host)), ctx_(std::move(ctx)), slot_(std::move(slot)) {}

  void start() {
    const size_t n = host_->shared->clients.load();
    log_emit(LogLevel::Info, kWsTarget, "mirror: websocket client connected", {{"clients", std::to_string(n)}});
    sub_ = host_->shared->events.subscribe();
    std::weak_ptr<MirrorWsClient> weak = weak_from_this();
    sub_->set_notify([weak] {
      if (auto self = weak.lock()) self->conn_->post([self] { self->pump(); });
    });
    runtime::spawn_blocking([self = shared_from_this()] {
      const MirrorStatus status = mirror_status_snapshot(*self->host_);
      std::optional<AccountStatus> account;
      if (self->has_context()) account = refresh_account(std::nullopt, false);
      SortedJson hello = {{"type", "event"}, {"name", "mirror://hello"}, {"payload", mirror_hello_payload(status, account)}};
      std::string text = compact(hello);
      self->conn_->post([self, text = std::move(text)]() mutable {
        self->conn_->send_text(std::move(text), [self](bool ok) {
          if (!ok) {
            self->end(false);
            return;
          }
          self->busy_ = false;
          self->pump();
          self->read_next();
        });
      });
    });
  }

 private:
  bool has_context() const { return ctx_.app || ctx_.sessions; }

  void pump() {
    while (!ended_ && !busy_ && !forwarding_) {
      MirrorReceived r = sub_->try_recv();
      switch (r.kind) {
        case MirrorReceived::Empty: return;
        case MirrorReceived::Closed: end(true); return;
        case MirrorReceived::Lagged:
          log_emit(LogLevel::Warn, kWsTarget, "mirror ws client lagged; dropped events",
                   {{"skipped", std::to_string(r.skipped)}});
          continue;
        case MirrorReceived::Message:
          if (*r.text == MIRROR_CLOSE_ALL) {
            end(true);
            return;
          }
          forwarding_ = true;
          conn_->send_text(*r.text, [self = shared_from_this()](bool ok) {
            self->forwarding_ = false;
            if (!ok) {
              self->end(true);
              return;
            }
            self->pump();
          });
          return;
      }
    }
  }

  void read_next() {
    if (ended_ || busy_ || reading_) return;
    reading_ = true;
    conn_->read([self = shared_from_this()](net::WsFrame f) {
      self->reading_ = false;
      self->on_frame(std::move(f));
    });
  }

  void on_frame(net::WsFrame f) {
    if (ended_) return;
    switch (f.kind) {
      case net::WsFrame::Closed: end(true); return;
      case net::WsFrame::Error:
        log_emit(LogLevel::Debug, kWsTarget, "mirror ws recv error", {{"error", f.data}});
        end(true);
        return;
      case net::WsFrame::Binary: read_next(); return;
      case net::WsFrame::Text: on_text(std::move(f.data)); return;
    }
  }

  void send_then(std::string text, bool resume) {
    conn_->send_text(std::move(text), [self = shared_from_this(), resume](bool ok) {
      if (!ok) {
        self->end(true);
        return;
      }
      if (!resume) return;
      self->busy_ = false;
      self->pump();
      self->read_next();
    });
  }

  void on_text(std::string text) {
    MirrorWsRequest req = read_mirror_ws_request(std::move(text));
    switch (req.kind) {
      case MirrorWsRequest::Invalid:
        // A client that sends nothing but bad frames is answered each time but logged only now and
        // then, so a remote peer cannot fill the disk with the log.
        if (++invalid_frames_ <= kInvalidFramesLogged || invalid_frames_ % kInvalidFramesLogEvery == 0)
          log_emit(LogLevel::Warn, kWsTarget, "mirror ws: invalid JSON",
                   {{"error", req.error}, {"count", std::to_string(invalid_frames_)}});
        send_then(compact({{"type", "res"}, {"id", nullptr}, {"ok", false}, {"code", "BAD_REQUEST"}, {"error", "invalid JSON"}}),
                  false);
        return read_next();
      case MirrorWsRequest::NotRequest: return read_next();
      case MirrorWsRequest::TooLarge:
        log_emit(LogLevel::Warn, kWsTarget, "mirror ws: request too large", {{"method", req.method}});
        busy_ = true;
        return send_then(compact({{"type", "res"}, {"id", SortedJson(req.id)}, {"ok", false}, {"code", "BAD_PARAMS"},
                                  {"error", "request too large"}}),
                         true);
      case MirrorWsRequest::Request: break;
    }
    busy_ = true;
    runtime::spawn_blocking([self = shared_from_this(), req = std::move(req)] {
      RpcResult r = mirror_rpc_dispatch(req.params, req.method, *self->host_, self->ctx_.app, self->ctx_.sessions);
      SortedJson res = {{"type", "res"}, {"id", SortedJson(req.id)}, {"ok", r.has_value()}};
      if (r) {
        res["result"] = SortedJson(*r);
      } else {
        res["code"] = r.error().code;
        res["error"] = r.error().message;
      }
      std::string text = compact(res);
      self->conn_->post([self, text = std::move(text)]() mutable { self->send_then(std::move(text), true); });
    });
  }

  void end(bool log_line) {
    if (ended_) return;
    ended_ = true;
    const size_t left = slot_ ? slot_->release() : host_->shared->clients.load();
    slot_.reset();
    if (log_line)
      log_emit(LogLevel::Info, kWsTarget, "mirror: websocket client disconnected", {{"clients", std::to_string(left)}});
    if (sub_) sub_->set_notify(nullptr);
    sub_.reset();
    conn_->close();
  }

  std::shared_ptr<net::WsServerConnection> conn_;
  std::shared_ptr<MirrorHost> host_;
  MirrorContextRefs ctx_;
  std::shared_ptr<MirrorClientSlot> slot_;
  std::shared_ptr<MirrorSubscription> sub_;
  bool busy_ = true;  // the hello or a request is under way: neither frames nor broadcasts are taken
  bool forwarding_ = false;
  bool reading_ = false;
  bool ended_ = false;
  uint64_t invalid_frames_ = 0;
};

}  // namespace

SortedJson mirror_account_summary(const std::optional<AccountStatus>& account) {
  if (!account) return {{"signedIn", false}, {"displayName", nullptr}};
  const AccountProfile& p = account->profile;
  const auto& name = p.displayName ? p.displayName : p.email;
  return {{"signedIn", p.signedIn},
          {"displayName", name ? SortedJson(*name) : SortedJson(nullptr)},
          {"email", p.email ? SortedJson(*p.email) : SortedJson(nullptr)},
          {"channel", account->channel}};
}

SortedJson mirror_hello_payload(const MirrorStatus& status, const std::optional<AccountStatus>& account) {
  const bool tunnel = status.phase == MirrorPhase::WaitingTunnel || status.phase == MirrorPhase::Live;
  return {{"protocol", MIRROR_WS_PROTOCOL},
          {"hostVersion", kMorvetGuiVersion},
          {"account", mirror_account_summary(account)},
          {"connection", {{"tunnel", tunnel}, {"clients", status.clients}}}};
}

std::shared_ptr<MirrorClientSlot> MirrorClientSlot::reserve(std::shared_ptr<MirrorShared> shared, uint32_t limit) {
  size_t cur = shared->clients.load();
  do {
    if (cur >= limit) return nullptr;
  } while (!shared->clients.compare_exchange_weak(cur, cur + 1));
  return std::shared_ptr<MirrorClientSlot>(new MirrorClientSlot(std::move(shared)));
}

size_t MirrorClientSlot::release() {
  const auto shared = std::exchange(shared_, nullptr);
  if (!shared) return 0;
  auto& clients = shared->clients;
  size_t cur = clients.load();
  while (cur > 0 && !clients.compare_exchange_weak(cur, cur - 1)) {
  }
  return cur > 0 ? cur - 1 : 0;
}

void mirror_ws_session(std::shared_ptr<net::WsServerConnection> conn, std::shared_ptr<MirrorHost> host,
                       MirrorContextRefs context, std::shared_ptr<MirrorClientSlot> slot) {
  std::make_shared<MirrorWsClient>(std::move(conn), std::move(host), std::move(context), std::move(slot))->start();
}

}  // namespace morvet
