// The webhook receiver on net's HTTP server: one capped and timed request per connection, answered on
// the blocking pool, a few handlers at once, with the raw bytes its handler gives and `Connection: close`.
#include "remote_im/channels/webhook_receiver.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "core/open_file_limit.hpp"
#include "core/text_util.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

class HttpWebhookReceiver final : public WebhookReceiver {
 public:
  explicit HttpWebhookReceiver(net::HttpServerStarted started)
      : port_(started.port), shutdown_(std::move(started.shutdown)) {}
  uint16_t port() const override { return port_; }
  void stop() override { shutdown_->fire(); }

 private:
  uint16_t port_;
  std::unique_ptr<net::HttpShutdown> shutdown_;
};

// The receivers' one share of the open files, a quarter of the limit, split between those running: a
// flood on every one of them leaves the bridge, the agents and the stores theirs.
const std::shared_ptr<net::ConnectionShare>& receivers_share() {
  static const auto share = std::make_shared<net::ConnectionShare>(1);
  return share;
}

// The receiver's limits as the server's: the silent start, then the head by the earlier of its two
// limits from the first bytes, the whole request and the answer each within `read_timeout`; its part
// of the receivers' share of the open files.
net::HttpServerOptions receiver_server_options(const WebhookReceiverOptions& options) {
  net::HttpServerOptions o;
  o.address = options.address;
  o.port = options.port;
  o.max_head_bytes = options.max_head_bytes;
  o.max_body_bytes = options.max_body_bytes;
  o.header_names_as_sent = true;
  o.idle_timeout = options.silent_timeout;
  o.head_timeout = std::min(options.head_timeout, options.read_timeout);
  o.request_timeout = options.read_timeout;
  o.min_body_bytes_per_second = options.min_body_bytes_per_second;
  o.write_timeout = options.read_timeout;
  o.max_connections = std::max<size_t>(1, options.max_connections);
  receivers_share()->set_total(std::max<size_t>(1, open_file_limit() / 4));
  o.share = receivers_share();
  o.evict_waiting = true;
  o.accept_backoff = std::chrono::milliseconds(50);
  o.log_target = "morvet_gui_lib::remote_im::webhook";
  o.log_name = "webhook receiver";
  return o;
}

// The connection closes after every answer, and the answer says so, right after its status line: a
// client that pools its connections (a reverse proxy's upstream) would otherwise post its next call on
// one already gone.
std::string closing_answer(std::string raw) {
  const size_t status_end = raw.find("\r\n");
  if (status_end != std::string::npos) raw.insert(status_end + 2, "Connection: close\r\n");
  return raw;
}

// The handlers running on the blocking pool, at most `max` at once; the calls past them wait here, one
// per connection at most, in the order they came.
class HandlerLane : public std::enable_shared_from_this<HandlerLane> {
 public:
  explicit HandlerLane(size_t max) : max_(std::max<size_t>(1, max)) {}
  void run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (running_ >= max_) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    start(std::move(job));
  }

 private:
  void start(std::function<void()> job) {
    runtime::spawn_blocking([self = shared_from_this(), job = std::move(job)]() mutable {
      for (;;) {
        // A handler that throws still gives its place back, or the lane would stop after `max_` of them.
        try {
          job();
        } catch (...) {
          log::error("morvet_gui_lib::remote_im::webhook", "webhook handler failed with an exception");
        }
        std::lock_guard<std::mutex> g(self->mu_);
        if (self->waiting_.empty()) {
          --self->running_;
          return;
        }
        job = std::move(self->waiting_.front());
        self->waiting_.pop_front();
      }
    });
  }

  const size_t max_;
  std::mutex mu_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

WebhookRequest webhook_request(const net::HttpRequest& req) {
  WebhookRequest r;
  r.method = req.method;
  r.target = req.target;
  r.headers = req.headers;
  r.body = req.body;
  return r;
}

// The handler a receiver's calls go to; a kept receiver's next run puts its own in place.
class HandlerSlot {
 public:
  explicit HandlerSlot(WebhookHandler h) : handler_(std::make_shared<const WebhookHandler>(std::move(h))) {}
  void set(WebhookHandler h) {
    auto next = std::make_shared<const WebhookHandler>(std::move(h));
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(next);
  }
  std::shared_ptr<const WebhookHandler> get() const {
    std::lock_guard<std::mutex> g(mu_);
    return handler_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const WebhookHandler> handler_;
};

Result<std::unique_ptr<WebhookReceiver>> start_receiver(const WebhookReceiverOptions& options,
                                                        std::shared_ptr<HandlerSlot> slot,
                                                        const ShutdownSignal& shutdown) {
  const auto serve = [slot = std::move(slot), lane = std::make_shared<HandlerLane>(options.max_handlers)](
                         const net::HttpRequest& req, net::HttpRespond respond) {
    lane->run([slot, r = webhook_request(req), respond = std::move(respond)] {
      net::HttpResponse answer;
      answer.raw = closing_answer((*slot->get())(r));
      respond(net::HttpReply{std::move(answer), std::nullopt});
    });
  };
  const auto give_up_at = std::chrono::steady_clock::now() + options.port_busy_wait;
  for (;;) {
    auto started = net::start_http_server(receiver_server_options(options), serve);
    if (started) return std::unique_ptr<WebhookReceiver>(std::make_unique<HttpWebhookReceiver>(std::move(*started)));
    if (!started.error().address_in_use || std::chrono::steady_clock::now() >= give_up_at ||
        shutdown.wait_for(std::chrono::milliseconds(50))) {
      return fail(started.error().message);
    }
  }
}

// A receiver the bridge keeps from one run of its instance to the next.
struct KeptWebhook {
  std::string address;
  uint16_t port = 0;
  std::shared_ptr<HandlerSlot> slot;
  std::shared_ptr<WebhookReceiver> receiver;
};

std::mutex g_kept_mu;
// By instance id.
std::map<std::string, KeptWebhook> g_kept;

void stop_all(std::vector<std::shared_ptr<WebhookReceiver>> receivers) {
  for (const auto& r : receivers) r->stop();
}

}  // namespace

std::optional<std::string> WebhookRequest::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return std::string(trim_ascii(v));
  }
  return std::nullopt;
}

bool WebhookRequest::contains(std::string_view needle) const {
  if (target.find(needle) != std::string::npos || body.find(needle) != std::string::npos) return true;
  for (const auto& [k, v] : headers) {
    if ((k + ": " + v).find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<WebhookReceiver>> start_webhook_receiver(const WebhookReceiverOptions& options,
                                                                WebhookHandler handler,
                                                                const ShutdownSignal& shutdown) {
  return start_receiver(options, std::make_shared<HandlerSlot>(std::move(handler)), shutdown);
}

Status serve_webhook_until_shutdown(const ChannelInstanceConfig& instance, const WebhookReceiverOptions& options,
                                    WebhookHandler handler, const ShutdownSignal& shutdown,
                                    const std::function<void(uint16_t port)>& on_bound) {
  std::shared_ptr<WebhookReceiver> receiver;
  if (instance.keep_receiver) {
    std::shared_ptr<WebhookReceiver> other;
    {
      std::lock_guard<std::mutex> g(g_kept_mu);
      auto it = g_kept.find(instance.id);
      if (it != g_kept.end() && it->second.address == options.address && it->second.port == options.port &&
          options.port != 0) {
        // The run before's calls still being answered finish with its handler; the next ones get ours.
        it->second.slot->set(handler);
        receiver = it->second.receiver;
      } else if (it != g_kept.end()) {
        other = std::move(it->second.receiver);
        g_kept.erase(it);
      }
    }
    // Kept at another address or port: it is let go before this one binds.
    if (other) other->stop();
  }
  if (!receiver) {
    auto slot = std::make_shared<HandlerSlot>(std::move(handler));
    auto started = start_receiver(options, slot, shutdown);
    if (!started) return fail(started.error());
    receiver = std::shared_ptr<WebhookReceiver>(std::move(*started));
    if (instance.keep_receiver) {
      std::lock_guard<std::mutex> g(g_kept_mu);
      g_kept[instance.id] = KeptWebhook{options.address, receiver->port(), std::move(slot), receiver};
    }
  }
  if (on_bound) on_bound(receiver->port());
  while (!shutdown.wait_for(std::chrono::hours(1))) {
  }
  if (!instance.keep_receiver) receiver->stop();
  return {};
}

void end_kept_webhooks(const std::vector<std::string>* keep) {
  std::vector<std::shared_ptr<WebhookReceiver>> ending;
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    for (auto it = g_kept.begin(); it != g_kept.end();) {
      if (keep != nullptr && std::find(keep->begin(), keep->end(), it->first) != keep->end()) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->second.receiver));
      it = g_kept.erase(it);
    }
  }
  stop_all(std::move(ending));
}

void end_kept_webhook(const std::string& instance_id) {
  std::shared_ptr<WebhookReceiver> ending;
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    auto it = g_kept.find(instance_id);
    if (it == g_kept.end()) return;
    ending = std::move(it->second.receiver);
    g_kept.erase(it);
  }
  ending->stop();
}

uint16_t webhook_port(const ChannelInstanceConfig& instance, bool wrap_option) {
  if (auto text = instance_value(instance, "port")) {
    if (auto p = parse_decimal_u64(*text); p && *p <= 65535) return static_cast<uint16_t>(*p);
  }
  if (instance.options.is_object()) {
    auto it = instance.options.find("port");
    if (it != instance.options.end()) {
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
        const auto v = it->get<uint64_t>();
        if (wrap_option) return static_cast<uint16_t>(v & 0xFFFF);
        if (v <= 65535) return static_cast<uint16_t>(v);
      }
    }
  }
  return 8081;
}

bool webhook_allow_external(const Json& options) {
  if (!options.is_object()) return false;
  auto it = options.find("allow_external");
  if (it == options.end()) it = options.find("allowExternal");
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace morvet
