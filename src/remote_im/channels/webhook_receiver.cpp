// The webhook receiver on Boost.Beast: capped and timed request reads, raw answers, a connection cap.
#include "remote_im/channels/webhook_receiver.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/decimal.hpp"
#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

namespace wr_asio = boost::asio;
namespace wr_beast = boost::beast;
namespace wr_http = boost::beast::http;
using wr_tcp = boost::asio::ip::tcp;

// A burst of accept failures (out of file handles) would otherwise spin the acceptor.
constexpr std::chrono::milliseconds kAcceptPause{50};

struct ReceiverState : std::enable_shared_from_this<ReceiverState> {
  explicit ReceiverState(wr_asio::io_context& io) : acceptor(wr_asio::make_strand(io)), pause(acceptor.get_executor()) {}
  wr_tcp::acceptor acceptor;
  wr_asio::steady_timer pause;
  WebhookReceiverOptions options;
  WebhookHandler handler;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open{0};

  void accept();
};

struct ReceiverConnection : std::enable_shared_from_this<ReceiverConnection> {
  ReceiverConnection(wr_tcp::socket socket, std::shared_ptr<ReceiverState> owner)
      : stream(std::move(socket)), state(std::move(owner)) {
    ++state->open;
  }
  ~ReceiverConnection() { --state->open; }

  wr_beast::tcp_stream stream;
  std::shared_ptr<ReceiverState> state;
  wr_beast::flat_buffer buffer;
  wr_http::request_parser<wr_http::string_body> parser;
  std::string answer;

  void read() {
    parser.header_limit(static_cast<std::uint32_t>(state->options.max_head_bytes));
    parser.body_limit(state->options.max_body_bytes);
    stream.expires_after(state->options.read_timeout);
    // The parser asks for more until the head and the declared body are in: a request split across
    // segments is read whole.
    wr_http::async_read(stream, buffer, parser, [self = shared_from_this()](wr_beast::error_code ec, size_t) {
      self->stream.expires_never();
      if (ec) {
        self->close();
        return;
      }
      self->dispatch();
    });
  }

  void dispatch() {
    const auto& msg = parser.get();
    WebhookRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    runtime::spawn_blocking([self = shared_from_this(), r = std::move(r)] {
      std::string bytes = self->state->handler(r);
      wr_asio::post(self->stream.get_executor(), [self, bytes = std::move(bytes)]() mutable { self->write(std::move(bytes)); });
    });
  }

  void write(std::string bytes) {
    if (bytes.empty()) {
      close();
      return;
    }
    answer = std::move(bytes);
    stream.expires_after(state->options.read_timeout);
    // async_write repeats partial writes until every byte is out.
    wr_asio::async_write(stream, wr_asio::buffer(answer), [self = shared_from_this()](wr_beast::error_code, size_t) {
      self->close();
    });
  }

  void close() {
    wr_beast::error_code ignored;
    stream.socket().shutdown(wr_tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

void ReceiverState::accept() {
  acceptor.async_accept(wr_asio::make_strand(runtime::io_context()),
                        [self = shared_from_this()](wr_beast::error_code ec, wr_tcp::socket socket) {
                          if (self->stopped) return;
                          if (ec) {
                            if (ec == wr_asio::error::operation_aborted) return;
                            self->pause.expires_after(kAcceptPause);
                            self->pause.async_wait([self](wr_beast::error_code wec) {
                              if (!wec && !self->stopped) self->accept();
                            });
                            return;
                          }
                          if (self->open.load() >= self->options.max_connections) {
                            wr_beast::error_code ignored;
                            socket.close(ignored);
                          } else {
                            std::make_shared<ReceiverConnection>(std::move(socket), self)->read();
                          }
                          self->accept();
                        });
}

class BeastWebhookReceiver final : public WebhookReceiver {
 public:
  BeastWebhookReceiver(std::shared_ptr<ReceiverState> state, uint16_t port) : state_(std::move(state)), port_(port) {}
  ~BeastWebhookReceiver() override { stop(); }
  uint16_t port() const override { return port_; }
  void stop() override {
    wr_asio::post(state_->acceptor.get_executor(), [state = state_] {
      if (state->stopped.exchange(true)) return;
      wr_beast::error_code ignored;
      state->acceptor.close(ignored);
      state->pause.cancel();
    });
  }

 private:
  std::shared_ptr<ReceiverState> state_;
  uint16_t port_;
};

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
                                                                WebhookHandler handler) {
  runtime::start();
  auto state = std::make_shared<ReceiverState>(runtime::io_context());
  state->options = options;
  state->handler = std::move(handler);
  wr_beast::error_code ec;
  const auto address = wr_asio::ip::make_address_v4(options.address, ec);
  if (ec) return fail(ec.message());
  wr_tcp::endpoint ep(address, options.port);
  state->acceptor.open(ep.protocol(), ec);
  if (!ec) state->acceptor.set_option(wr_asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(wr_asio::socket_base::max_listen_connections, ec);
  uint16_t port = 0;
  if (!ec) port = state->acceptor.local_endpoint(ec).port();
  if (ec) {
    wr_beast::error_code ignored;
    state->acceptor.close(ignored);
    return fail(ec.message());
  }
  wr_asio::post(state->acceptor.get_executor(), [state] { state->accept(); });
  return std::unique_ptr<WebhookReceiver>(std::make_unique<BeastWebhookReceiver>(std::move(state), port));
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
