// The loopback relay on net's HTTP server: each request forwarded through net's HTTP client on a thread of its own.
#include <fmt/format.h>

#include "providers/relay_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <mutex>
#include <set>
#include <utility>

#include "agent_config/agent_home_config.hpp"
#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "net/http_server.hpp"
#include "providers/config_file.hpp"
#include "providers/sse_clean.hpp"
#include "providers/toml_tables.hpp"

namespace morvet {

namespace {

constexpr const char* kRelayProxyLog = "relay_stream_proxy";

std::atomic<uint16_t> g_port{0};
std::mutex g_start_lock;
// The running relay's shutdown, under g_start_lock; owned here until relay_proxy_stop (no destructor of its
// own, so that nothing is posted to the runtime while statics go).
net::HttpShutdown* g_server = nullptr;
std::atomic<int64_t> g_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(RELAY_UPSTREAM_TIMEOUT).count()};

// The caller's limits: a quiet kept-alive connection may wait as long as an upstream exchange may take;
// a head must come whole soon after its first bytes; a caller that stops reading is cut.
constexpr std::chrono::seconds kRelayIdleLimit{600};
constexpr std::chrono::seconds kRelayHeadLimit{30};
constexpr std::chrono::seconds kRelayWriteLimit{60};
constexpr size_t kRelayHeadBytes = 1024 * 1024;
constexpr size_t kRelayConnections = 128;
// A whole (not streamed) answer is held before it is passed on: as large as a request may be.
constexpr size_t kRelayReplyBytes = RELAY_MAX_BODY_BYTES;

std::string error_body(const std::string& message) {
  Json j = {{"error", {{"message", message}, {"type", "proxy_error"}}}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The caller's side of one relayed request: the server's answer, and the event stream once it has
// begun, which is cut here unless it was finished.
struct RelayClient {
  net::HttpRespond respond;
  std::shared_ptr<net::HttpBodyStream> stream;

  ~RelayClient() {
    if (stream) stream->abandon();
  }
  void finish_stream() { (void)stream->finish(); }
};

// One upstream exchange, driven by the HTTP client's handlers on the request's thread.
struct Exchange {
  RelayClient* client = nullptr;
  bool streaming = false;     // the event-stream reply has started
  bool decided = false;       // stream or whole body chosen
  bool client_gone = false;
  bool too_large = false;  // the whole answer passed kRelayReplyBytes
  long status = 0;
  std::string content_type;
  std::string body;
  std::optional<RelaySseStream> sse;

  void read_response_info(const HttpResponseHead& head) {
    status = head.status;
    auto ct = head.header("content-type");
    content_type = ct && visible_ascii(*ct) ? *ct : std::string();
  }

  bool write_chunk(std::string_view data) {
    if (!client->stream->write(std::string(data))) client_gone = true;
    return !client_gone;
  }

  bool start_stream() {
    net::HttpResponse head;
    head.status = static_cast<int>(status);
    head.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    client->stream = std::make_shared<net::HttpBodyStream>();
    head.stream = client->stream;
    client->respond(net::HttpReply{std::move(head), std::nullopt});
    streaming = true;
    sse.emplace([this](std::string_view chunk) { return write_chunk(chunk); });
    return true;
  }

  // Chosen at the first piece of the body (or at its end), so that an answer that fails before any
  // body still comes back as one error reply.
  void decide() {
    if (decided) return;
    decided = true;
    if (content_type.find("text/event-stream") != std::string::npos) start_stream();
  }

  Status on_data(std::string_view data) {
    decide();
    if (client_gone) return fail("client gone");
    if (streaming && !sse->feed(data)) return fail("client gone");
    if (streaming) return {};
    if (data.size() > kRelayReplyBytes - body.size()) {
      too_large = true;
      return fail("reply too large");
    }
    body.append(data);
    return {};
  }
};

struct Reply {
  unsigned status = 502;
  std::string content_type;
  std::string body;
};

Reply proxy_error(const std::string& message) {
  log::warn(kRelayProxyLog, "proxy error: {}", message);
  return Reply{502, "text/plain; charset=utf-8", error_body(message)};
}

net::HttpResponse relay_response(Reply r) {
  net::HttpResponse res;
  res.status = static_cast<int>(r.status);
  res.headers = {{"Content-Type", std::move(r.content_type)}};
  res.body = std::move(r.body);
  return res;
}

// The server keeps or closes the connection as the request asks; the answer's errors end it there.
void send_reply(RelayClient& sock, Reply r) {
  sock.respond(net::HttpReply{relay_response(std::move(r)), std::nullopt});
}

const std::set<std::string>& dropped_headers() {
  static const std::set<std::string> names = {"host", "connection", "content-length", "accept-encoding",
                                              "transfer-encoding"};
  return names;
}

// Forwards one request upstream and answers it, whole or as the cleaned event stream.
void handle_request(RelayClient& sock, net::HttpRequest& req) {
  std::optional<std::string_view> query;
  if (req.query) query = *req.query;
  auto url = relay_target_url(req.path, query);
  if (!url) {
    send_reply(sock, proxy_error(url.error()));
    return;
  }

  HttpClientOptions options;
  options.protocols = "http,https";
  options.connect_timeout = std::chrono::milliseconds(g_timeout_ms.load());
  options.total_timeout = options.connect_timeout;
  auto client = curl_client_factory()(options);
  if (!client) {
    send_reply(sock, proxy_error("upstream client: " + client.error()));
    return;
  }
  HttpRequest upstream;
  upstream.method = req.method;
  upstream.url = *url;
  for (const auto& [name, value] : req.headers) {
    if (dropped_headers().count(ascii_lower(name))) continue;
    upstream.headers.emplace_back(name, value);
  }
  upstream.body = std::move(req.body);

  Exchange ex;
  ex.client = &sock;
  auto done = (*client)->request(
      upstream,
      [&](const HttpResponseHead& head) -> Status {
        ex.read_response_info(head);
        return {};
      },
      [&](std::string_view data) { return ex.on_data(data); });
  const bool ok = done.has_value();
  const std::string err = ok ? std::string() : done.error().text;
  if (ok) ex.decide();
  if (ex.client_gone) return;  // the caller went away: the upstream transfer is already cut
  if (ex.streaming) {
    if (ok) {
      if (ex.sse->finish()) sock.finish_stream();
      return;
    }
    // A cut stream must not look finished to the caller: the tail is dropped and the chunked
    // body is left without its last chunk, so the client reports the failure.
    log::warn(kRelayProxyLog, "upstream stream: {}", err);
    ex.sse->abandon();
    return;
  }
  if (ex.too_large) {
    send_reply(sock, proxy_error(fmt::format("upstream body: reply over the {} byte cap", kRelayReplyBytes)));
    return;
  }
  if (!ok) {
    std::string message = done.error().kind == FetchFailure::Kind::Body ? "upstream body: " + err : "upstream: " + err;
    send_reply(sock, proxy_error(message));
    return;
  }
  send_reply(sock, Reply{static_cast<unsigned>(ex.status), ex.content_type, std::move(ex.body)});
}

// The upstream call blocks for as long as the exchange takes, so each request has a thread; the
// connection cap bounds them.
void relay_request(const net::HttpRequest& request, net::HttpRespond respond) {
  spawn_named_thread("relay-request", [req = request, respond = std::move(respond)]() mutable {
    RelayClient client{respond, nullptr};
    handle_request(client, req);
  });
}

net::HttpServerOptions relay_server_options() {
  net::HttpServerOptions o;
  o.max_head_bytes = kRelayHeadBytes;
  o.max_body_bytes = RELAY_MAX_BODY_BYTES;
  o.header_names_as_sent = true;
  o.idle_timeout = kRelayIdleLimit;
  o.head_timeout = kRelayHeadLimit;
  o.request_timeout = RELAY_UPSTREAM_TIMEOUT;
  o.write_timeout = kRelayWriteLimit;
  o.max_connections = kRelayConnections;
  o.evict_waiting = true;
  o.on_read_failure = [](const net::HttpReadFailure& f) -> std::optional<net::HttpResponse> {
    return relay_response(
        proxy_error("read body: " + (f.too_large ? std::string("length limit exceeded") : f.message)));
  };
  o.log_target = kRelayProxyLog;
  o.log_name = "relay stream proxy";
  o.on_stopped = [](std::optional<std::string> error) {
    if (error) log::error(kRelayProxyLog, "serve error: {}", *error);
  };
  return o;
}

}  // namespace

void relay_proxy_set_upstream_timeout(std::chrono::milliseconds limit) { g_timeout_ms = limit.count(); }

uint16_t relay_proxy_port() { return g_port.load(); }

Result<uint16_t> relay_proxy_start() {
  if (uint16_t p = g_port.load()) return p;
  std::lock_guard<std::mutex> g(g_start_lock);
  if (uint16_t p = g_port.load()) return p;
  auto started = net::start_http_server(relay_server_options(), relay_request);
  if (!started) {
    const bool bind = started.error().stage == net::HttpListenError::Bind;
    return fail((bind ? "relay stream proxy bind: " : "relay stream proxy addr: ") + started.error().message);
  }
  const uint16_t port = started->port;
  g_server = started->shutdown.release();
  g_port = port;
  log_emit(LogLevel::Info, kRelayProxyLog, fmt::format("OpenAI stream-sanitize proxy on 127.0.0.1:{}", port),
           {{"port", std::to_string(port)}});
  return port;
}

void relay_proxy_stop() {
  std::unique_ptr<net::HttpShutdown> server;
  {
    std::lock_guard<std::mutex> g(g_start_lock);
    server.reset(std::exchange(g_server, nullptr));
    g_port = 0;
  }
  if (server) server->fire();
}

std::string relay_url_for(uint16_t port, std::string_view provider_id) {
  std::string_view id = trim_unicode(provider_id);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  return fmt::format("http://127.0.0.1:{}/r/{}/v1", port, id);
}

bool is_relay_proxy_url(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  return (t.find("127.0.0.1") != std::string::npos || t.find("localhost") != std::string::npos) &&
         t.find("/r/") != std::string::npos;
}

bool upstream_needs_relay(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  return t.find(OPENCODE_GATEWAY_HOST) != std::string::npos || t.find("/zen/go") != std::string::npos;
}

Result<RelayRoute> relay_proxy_url_for(std::string_view provider_id, std::string_view base_url,
                                       std::string_view api_backend, bool full_path) {
  std::string n = normalize_provider_base_url(base_url, api_backend, full_path);
  if (!n.empty() && !is_relay_proxy_url(n) && upstream_needs_relay(n)) {
    auto port = relay_proxy_start();
    if (!port) return fail(port.error());
    return RelayRoute{relay_url_for(*port, provider_id), n};
  }
  return RelayRoute{n, std::nullopt};
}

Result<std::string> relay_upstream_base(std::string_view provider_id) {
  std::string text = read_config_text(agent_home_config_path());
  for (const auto& t : parse_provider_tables(text)) {
    if (t.id != provider_id) continue;
    std::string up = provider_table_base_url(t);
    if (up.empty()) return fail(fmt::format("provider `{}` has no upstream base_url", provider_id));
    if (is_relay_proxy_url(up)) return fail(fmt::format("provider `{}` missing app_upstream_base_url", provider_id));
    return up;
  }
  return fail(fmt::format("unknown provider `{}` for proxy", provider_id));
}

Result<std::string> relay_target_url(std::string_view path, std::optional<std::string_view> query) {
  if (!starts_with(path, "/r/")) return fail(fmt::format("expected /r/{{provider}}/\u2026 got {}", path));
  std::string_view rest = path.substr(3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("missing provider id in path");
  std::string_view id = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  if (starts_with(tail, "v1/")) tail.remove_prefix(3);
  else if (starts_with(tail, "v1")) tail.remove_prefix(2);
  auto base = relay_upstream_base(id);
  if (!base) return fail(base.error());
  std::string_view b = *base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string url(b);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  if (!tail.empty()) url += "/" + std::string(tail);
  if (query) url += "?" + std::string(*query);
  return url;
}

// ---- routing of relay providers ---------------------------------------------------------------

Result<std::string> rewrite_provider_table_urls(std::string_view text, std::string_view id, std::string_view base_url,
                                                const std::optional<std::string>& upstream) {
  auto tables = parse_provider_tables(text);
  auto it = std::find_if(tables.begin(), tables.end(), [&](const ProviderTable& t) { return t.id == id; });
  if (it == tables.end()) return fail(fmt::format("provider `{}` not found", id));
  static const std::vector<std::string> known = {"model",       "base_url",   "name",
                                                 "api_key",     "api_backend", "app_models",
                                                 "app_efforts", "context_window", "app_upstream_base_url"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& k : known) {
    if (k == "base_url") {
      pairs.emplace_back(k, std::string(base_url));
    } else if (k == "app_upstream_base_url") {
      if (upstream && !trim_unicode(*upstream).empty()) pairs.emplace_back(k, std::string(trim_unicode(*upstream)));
    } else if (auto v = it->get(k)) {
      pairs.emplace_back(k, *v);
    }
  }
  for (const auto& [k, v] : it->keys) {  // std::map: byte order of key names
    if (std::find(known.begin(), known.end(), k) == known.end()) pairs.emplace_back(k, v);
  }
  std::string id_copy(id);
  return render_provider_table(remove_provider_table(text, id_copy), id_copy, pairs);
}

Result<bool> relay_route_providers() {
  fs::path path = agent_home_config_path();
  std::error_code fec;
  if (!fs::is_regular_file(path, fec)) return false;
  bool changed = false;
  std::string error;
  auto st = edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    std::string work = text;
    changed = false;
    for (const auto& t : parse_provider_tables(text)) {
      auto backend_v = t.get("api_backend");
      std::string backend = backend_v ? *backend_v : std::string("chat_completions");
      std::string up = provider_table_base_url(t);
      if (!upstream_needs_relay(up)) continue;
      bool full = parse_full_path_flag(t.get("app_base_url_full_path"));
      auto route = relay_proxy_url_for(t.id, up, backend, full);
      if (!route) return fail(route.error());
      std::string cur_base = t.get("base_url") ? *t.get("base_url") : std::string();
      std::string cur_up = t.get("app_upstream_base_url") ? *t.get("app_upstream_base_url") : std::string();
      if (route->upstream_base_url) {
        if (cur_base == route->base_url && cur_up == *route->upstream_base_url) continue;
        auto next = rewrite_provider_table_urls(work, t.id, route->base_url, route->upstream_base_url);
        if (!next) return fail(next.error());
        work = *next;
        changed = true;
      } else if (is_relay_proxy_url(cur_base)) {
        auto port = relay_proxy_start();
        if (!port) return fail(port.error());
        std::string url = relay_url_for(*port, t.id);
        if (url == cur_base) continue;
        auto keep_up = t.get("app_upstream_base_url");
        auto next = rewrite_provider_table_urls(work, t.id, url,
                                                keep_up ? std::optional<std::string>(*keep_up) : std::nullopt);
        if (!next) return fail(next.error());
        work = *next;
        changed = true;
      }
    }
    if (!changed) return std::optional<std::string>{};
    return std::optional<std::string>(work);
  });
  if (!st) return fail(st.error());
  if (!changed) return false;
  log::info(kRelayProxyLog, "repaired provider base_url(s) via stream-sanitize proxy");
  return true;
}

}  // namespace morvet
