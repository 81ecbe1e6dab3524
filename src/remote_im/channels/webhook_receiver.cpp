// The webhook receiver on Boost.Beast: capped and timed request reads, raw answers, connection slots
// that idle connections give up to new ones.
#include "remote_im/channels/webhook_receiver.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/decimal.hpp"
#include "net/runtime.hpp"
#include "net/event_loop.hpp"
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

struct ReceiverConnection;

// A connection's place among the open ones; `sending` until its whole request is in.
struct ReceiverSlot {
  std::weak_ptr<ReceiverConnection> connection;
  std::string peer;
  bool sending = true;
};

struct ReceiverState : std::enable_shared_from_this<ReceiverState> {
  explicit ReceiverState(wr_asio::io_context& io) : acceptor(wr_asio::make_strand(io)), pause(acceptor.get_executor()) {}
  wr_tcp::acceptor acceptor;
  wr_asio::steady_timer pause;
  WebhookReceiverOptions options;
  WebhookHandler handler;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::map<uint64_t, ReceiverSlot> slots;  // oldest first
  uint64_t next_slot = 1;

  void accept();
  // The new connection's slot, or 0 when every slot has a request being answered.
  uint64_t admit(const std::shared_ptr<ReceiverConnection>& connection, std::string peer);
  // False when the slot went to a newer connection meanwhile.
  bool begin_answer(uint64_t slot);
  void release(uint64_t slot);

 private:
  std::map<uint64_t, ReceiverSlot>::iterator eviction_candidate();
};

struct ReceiverConnection : std::enable_shared_from_this<ReceiverConnection> {
  ReceiverConnection(wr_tcp::socket socket, std::shared_ptr<ReceiverState> owner)
      : stream(std::move(socket)), state(std::move(owner)) {}
  ~ReceiverConnection() {
    if (slot != 0) state->release(slot);
  }

  wr_beast::tcp_stream stream;
  std::shared_ptr<ReceiverState> state;
  uint64_t slot = 0;
  wr_beast::flat_buffer buffer;
  wr_http::request_parser<wr_http::string_body> parser;
  std::string answer;

  void read() {
    const auto deadline = std::chrono::steady_clock::now() + state->options.read_timeout;
    parser.header_limit(static_cast<std::uint32_t>(state->options.max_head_bytes));
    parser.body_limit(state->options.max_body_bytes);
    stream.expires_after(std::min(state->options.head_timeout, state->options.read_timeout));
    wr_http::async_read_header(stream, buffer, parser, [self = shared_from_this(), deadline](wr_beast::error_code ec, size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->read_body(deadline);
    });
  }

  void read_body(std::chrono::steady_clock::time_point deadline) {
    stream.expires_at(deadline);
    // The parser asks for more until the declared body is in: a request split across segments is
    // read whole.
    wr_http::async_read(stream, buffer, parser, [self = shared_from_this()](wr_beast::error_code ec, size_t) {
      self->stream.expires_never();
      if (ec || !self->state->begin_answer(self->slot)) {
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
                          wr_beast::error_code peer_ec;
                          const auto peer = socket.remote_endpoint(peer_ec);
                          auto connection = std::make_shared<ReceiverConnection>(std::move(socket), self);
                          connection->slot = self->admit(connection, peer_ec ? std::string() : peer.address().to_string());
                          if (connection->slot != 0) {
                            connection->read();
                          } else {
                            connection->close();
                          }
                          self->accept();
                        });
}

std::map<uint64_t, ReceiverSlot>::iterator ReceiverState::eviction_candidate() {
  std::map<std::string, size_t> sending_by_peer;
  for (const auto& [id, s] : slots) {
    if (s.sending) ++sending_by_peer[s.peer];
  }
  auto chosen = slots.end();
  size_t most = 0;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (!it->second.sending) continue;
    // Slots are in age order, so the first one met of the busiest peer is its oldest.
    if (const size_t n = sending_by_peer[it->second.peer]; n > most) {
      most = n;
      chosen = it;
    }
  }
  return chosen;
}

uint64_t ReceiverState::admit(const std::shared_ptr<ReceiverConnection>& connection, std::string peer) {
  std::shared_ptr<ReceiverConnection> evicted;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu);
    if (slots.size() >= options.max_connections) {
      auto victim = eviction_candidate();
      if (victim == slots.end()) return 0;
      evicted = victim->second.connection.lock();
      slots.erase(victim);
    }
    id = next_slot++;
    slots.emplace(id, ReceiverSlot{connection, std::move(peer), true});
  }
  // Outside the lock: the last reference may go here, and the destructor takes the lock.
  if (evicted) wr_asio::post(evicted->stream.get_executor(), [evicted] { evicted->close(); });
  return id;
}

bool ReceiverState::begin_answer(uint64_t slot) {
  std::lock_guard lock(mu);
  auto it = slots.find(slot);
  if (it == slots.end()) return false;
  it->second.sending = false;
  return true;
}

void ReceiverState::release(uint64_t slot) {
  std::lock_guard lock(mu);
  slots.erase(slot);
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
