// The webhook receiver on net's HTTP server: one capped and timed request per connection, answered on
// the blocking pool, a few handlers at once, with the raw bytes its handler gives and `Connection: close`.
#include "remote_im/channels/webhook_receiver.hpp"

#include <algorithm>
#include <deque>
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
  const auto serve = [handler = std::move(handler), lane = std::make_shared<HandlerLane>(options.max_handlers)](
                         const net::HttpRequest& req, net::HttpRespond respond) {
    lane->run([handler, r = webhook_request(req), respond = std::move(respond)] {
      net::HttpResponse answer;
      answer.raw = closing_answer(handler(r));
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
