// The loopback media server: routes, the request handler, the blocking reader and the Beast transport.
#include "files/media_server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>

#include "core/form_decode.hpp"
#include "core/base64.hpp"
#include "core/crypto_init.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kServerTarget = "morvet_gui_lib::media_server";
constexpr const char* kServerTextType = "text/plain; charset=utf-8";

std::string form_decode(std::string_view v) { return utf8_lossy(form_decode_bytes(v)); }

// Compares every byte whatever the first difference, so the answer's timing says nothing of the token.
bool media_token_matches(std::string_view given, const std::string& token) {
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

MediaAnswer server_plain(int status, std::string text) {
  MediaAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", kServerTextType);
  a.body = std::move(text);
  return a;
}

struct MediaFd {
  int fd = -1;
  ~MediaFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string make_media_token() {
  unsigned char bytes[24];
  init_crypto_once();
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's generator as the fallback; a token is never made of predictable bytes.
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  }
  return base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<MediaQuery> decode_media_query(std::string_view query) {
  std::optional<std::string> t, p;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = key == "t" ? &t : key == "p" ? &p : nullptr;
    if (!slot) continue;
    if (*slot) return fail(fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
    *slot = std::move(value);
  }
  if (!t) return fail("Failed to deserialize query string: missing field `t`");
  if (!p) return fail("Failed to deserialize query string: missing field `p`");
  return MediaQuery{std::move(*t), std::move(*p)};
}

MediaAnswer media_server_error_response(int status, std::string text, const std::optional<std::string>& origin) {
  MediaAnswer a = server_plain(status, std::move(text));
  if (origin) {
    a.headers.emplace_back("access-control-allow-origin", *origin);
    a.headers.emplace_back("vary", "Origin");
  }
  return a;
}

std::variant<std::string, MediaAnswer> check_media_server_request(const std::string& token, const MediaQuery& query,
                                                                  const MediaHeaders& headers) {
  const auto origin = allowed_media_origin(headers);
  if (media_origin_refused(headers)) {
    log::warn(kServerTarget, "media server: rejected disallowed Origin");
    return media_server_error_response(403, "origin not allowed", origin);
  }
  if (!media_token_matches(query.t, token)) {
    log::warn(kServerTarget, "media server: bad or missing token");
    return media_server_error_response(401, "unauthorized", origin);
  }
  const std::string path(trim_unicode(query.p));
  if (path.empty()) return media_server_error_response(400, "missing path", origin);
  const bool has_nul = path.find('\0') != std::string::npos;
  if (has_nul || !canonical_path_in_scope(path)) {
    log_emit(LogLevel::Warn, kServerTarget, "media server: path not allowed", {{"path", path}});
    return media_server_error_response(403, "path not allowed", origin);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return media_server_error_response(404, "file not found", origin);
  auto resolved = resolve_scoped_path(path);
  if (!resolved) {
    log_emit(LogLevel::Warn, kServerTarget, "media server: path not allowed", {{"path", path}});
    return media_server_error_response(403, "path not allowed", origin);
  }
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return media_server_error_response(404, "file not found", origin);
  return resolved->string();
}

std::variant<MediaFileReply, MediaRefusal> read_media_file(const std::string& resolved,
                                                           const std::optional<std::string>& range, bool head) {
  MediaFd file{::open(resolved.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return MediaRefusal{403, "open failed"};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return MediaRefusal{500, "stat failed"};
  MediaFileReply r;
  r.size = static_cast<uint64_t>(st.st_size);
  r.content_type = media_content_type(utf8_lossy(resolved), true);
  r.head = head;
  auto plan = plan_media_response(r.size, r.content_type, range);
  if (auto* refusal = std::get_if<MediaPlanRefusal>(&plan)) {
    if (refusal->status == 416) return MediaRefusal{416, "range not satisfiable"};
    return MediaRefusal{refusal->status, refusal->text};
  }
  const auto& p = std::get<MediaServePlan>(plan);
  if (p.length > (p.partial ? MEDIA_CHUNK_MAX : MEDIA_IMAGE_WHOLE_MAX)) return MediaRefusal{500, "chunk too large"};
  r.start = p.start;
  r.end = p.end;
  r.partial = p.partial;
  r.status = p.partial ? 206 : 200;
  if (head || p.length == 0) return r;
  auto body = media_read_exact(file.fd, p.start, p.length);
  if (auto* fault = std::get_if<MediaReadFault>(&body))
    return MediaRefusal{500, fault->kind == MediaReadFault::Seek ? "seek failed" : "read failed"};
  r.body = std::move(std::get<std::string>(body));
  return r;
}

MediaAnswer media_server_file_response(const MediaFileReply& reply) {
  MediaAnswer a;
  a.status = reply.status;
  a.headers.emplace_back("content-type", reply.content_type);
  a.headers.emplace_back("accept-ranges", "bytes");
  a.headers.emplace_back("access-control-expose-headers", "content-range, accept-ranges, content-length, content-type");
  const bool whole_image = starts_with(reply.content_type, "image/") && !reply.partial;
  a.headers.emplace_back("cache-control", whole_image ? "private, max-age=604800, immutable" : "no-cache");
  if (!reply.partial && !reply.body.empty()) a.headers.emplace_back("etag", fmt::format("W/\"{}\"", reply.body.size()));
  if (reply.origin) {
    a.headers.emplace_back("access-control-allow-origin", *reply.origin);
    a.headers.emplace_back("vary", "Origin");
  }
  if (reply.partial && reply.size != 0)
    a.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", reply.start, reply.end, reply.size));
  if (reply.head) a.headers.emplace_back("content-length", std::to_string(reply.size == 0 ? 0 : reply.end - reply.start + 1));
  if (!reply.head) a.body = reply.body;
  return a;
}

namespace {

// What a route does with a request: answer at once, or read a file on the blocking pool first.
struct MediaRouted {
  std::optional<MediaAnswer> answer;
  std::string resolved;
  std::optional<std::string> range;
  std::optional<std::string> origin;
  bool head = false;
};

MediaRouted routed_answer(MediaAnswer a) {
  MediaRouted r;
  r.answer = std::move(a);
  return r;
}

MediaRouted route_media_server(const MediaServerRequest& req, const std::string& token) {
  const std::string_view target = req.target;
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const bool has_query = q != std::string_view::npos;
  if (path == "/v1/health") {
    if (req.method == "GET" || req.method == "HEAD") {
      MediaAnswer a = server_plain(200, "ok");
      if (req.method == "HEAD") a.body.clear();
      return routed_answer(a);
    }
    MediaAnswer a = server_plain(405, "method not allowed");
    a.headers.emplace_back("allow", "GET,HEAD");
    return routed_answer(a);
  }
  if (path != "/v1/media") return routed_answer(server_plain(404, "not found"));
  if (req.method == "OPTIONS") {
    auto origin = allowed_media_origin(req.headers);
    if (!origin) return routed_answer(server_plain(403, "origin not allowed"));
    return routed_answer(media_preflight_response(req.headers));
  }
  if (req.method != "GET" && req.method != "HEAD") {
    MediaAnswer a = server_plain(405, "method not allowed");
    a.headers.emplace_back("allow", "GET,HEAD,OPTIONS");
    return routed_answer(a);
  }
  auto query = decode_media_query(has_query ? target.substr(q + 1) : std::string_view());
  if (!query) return routed_answer(server_plain(400, query.error()));
  auto checked = check_media_server_request(token, *query, req.headers);
  if (auto* a = std::get_if<MediaAnswer>(&checked)) return routed_answer(std::move(*a));
  MediaRouted r;
  r.resolved = std::get<std::string>(checked);
  r.range = visible_header(req.headers, "range");
  r.origin = allowed_media_origin(req.headers);
  r.head = req.method == "HEAD";
  return r;
}

MediaAnswer finish_media_read(const MediaRouted& routed) {
  auto read = read_media_file(routed.resolved, routed.range, routed.head);
  if (auto* refusal = std::get_if<MediaRefusal>(&read))
    return media_server_error_response(refusal->status, refusal->text, routed.origin);
  auto& reply = std::get<MediaFileReply>(read);
  reply.origin = routed.origin;
  return media_server_file_response(reply);
}

}  // namespace

MediaAnswer route_media_request(const MediaServerRequest& request, const std::string& token) {
  MediaRouted routed = route_media_server(request, token);
  if (routed.answer) return std::move(*routed.answer);
  return finish_media_read(routed);
}

MediaEndpoint::~MediaEndpoint() { drop_media_server_handle(*this); }

void drop_media_server_handle(MediaEndpoint& endpoint) {
  std::function<void()> signal;
  {
    std::lock_guard<std::mutex> g(endpoint.shutdown_mu);
    signal = std::move(endpoint.shutdown);
    endpoint.shutdown = nullptr;
  }
  if (signal) signal();
}

namespace {

struct MediaHttpServer : std::enable_shared_from_this<MediaHttpServer> {
  MediaHttpServer(net::io_context& io, MediaServerLimits l) : acceptor(io), accept_retry(io), limits(l) {}
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  MediaServerLimits limits;
  std::string token;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open_connections{0};
  bool backing_off = false;  // on the acceptor's executor only
  bool refusing = false;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      if (self->stopped || ec == net::error::operation_aborted) return;
      if (ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system) {
        // The pending connection stays in the backlog, so accepting again at once would spin.
        if (!self->backing_off) {
          log::warn(kServerTarget, "media server accept failed: {}; retrying every {} ms", ec.message(),
                    self->limits.accept_backoff.count());
        }
        self->backing_off = true;
        self->accept_retry.expires_after(self->limits.accept_backoff);
        self->accept_retry.async_wait([self](boost::system::error_code wec) {
          if (!wec && !self->stopped) self->accept();
        });
        return;
      }
      if (!ec) {
        if (self->backing_off) log::info(kServerTarget, "media server accepting connections again");
        self->backing_off = false;
        self->take(std::move(socket));
      }
      self->accept();
    });
  }

  void take(tcp::socket socket) {
    if (open_connections.load() >= limits.max_connections) {
      if (!refusing) log::warn(kServerTarget, "media server: {} connections open, refusing more", limits.max_connections);
      refusing = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    refusing = false;
    // A body's last short segment must not wait for the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Conn>(std::move(socket), shared_from_this())->read();
  }

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, std::shared_ptr<MediaHttpServer> srv) : stream(std::move(s)), server(std::move(srv)) {
      ++server->open_connections;
    }
    ~Conn() { --server->open_connections; }
    beast::tcp_stream stream;
    std::shared_ptr<MediaHttpServer> server;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;

    void read() {
      req = {};
      // Requests are heads only (GET, HEAD, OPTIONS): the whole of one must come in time.
      stream.expires_after(server->limits.head_timeout);
      http::async_read(stream, buffer, req, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return;
        self->handle();
      });
    }

    void handle() {
      MediaServerRequest mr;
      mr.method = std::string(req.method_string());
      mr.target = std::string(req.target());
      for (const auto& f : req) mr.headers[ascii_lower(std::string(f.name_string()))] = std::string(f.value());
      MediaRouted routed = route_media_server(mr, server->token);
      if (routed.answer) {
        write(std::move(*routed.answer));
        return;
      }
      stream.expires_never();
      runtime::spawn_blocking([self = shared_from_this(), routed = std::move(routed)] {
        MediaAnswer a = finish_media_read(routed);
        net::post(self->stream.get_executor(), [self, a = std::move(a)]() mutable { self->write(std::move(a)); });
      });
    }

    void write(MediaAnswer a) {
      // A whole picture may take a slow reader a while; the head's short limit is for the request only.
      stream.expires_after(std::chrono::seconds(60));
      const bool keep = req.keep_alive();
      const bool head = req.method() == http::verb::head;
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), req.version());
      std::optional<std::string> head_length;
      for (auto& [k, v] : a.headers) {
        if (k == "content-length") {
          head_length = v;
          continue;
        }
        res->insert(k, v);
      }
      res->keep_alive(keep);
      if (head) {
        res->content_length(head_length ? std::stoull(*head_length) : a.body.size());
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
        http::async_write_header(stream, *sr, [self = shared_from_this(), res, sr, keep](boost::system::error_code e,
                                                                                        size_t) {
          self->after_write(e, keep);
        });
        return;
      }
      res->body() = std::move(a.body);
      res->prepare_payload();
      http::async_write(stream, *res, [self = shared_from_this(), res, keep](boost::system::error_code e, size_t) {
        self->after_write(e, keep);
      });
    }

    void after_write(boost::system::error_code ec, bool keep) {
      if (ec || !keep || server->stopped) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      read();
    }
  };
};

}  // namespace

Result<std::shared_ptr<MediaEndpoint>> launch_media_server(uint16_t port, MediaServerLimits limits) {
  auto& io = runtime::io_context();
  runtime::start();
  auto server = std::make_shared<MediaHttpServer>(io, limits);
  server->token = make_media_token();
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  server->acceptor.open(ep.protocol(), ec);
  if (!ec) server->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(ep, ec);
  if (!ec) server->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("media server bind: {}", ec.message()));
  auto local = server->acceptor.local_endpoint(ec);
  if (ec) return fail(fmt::format("media server local_addr: {}", ec.message()));
  server->accept();
  auto endpoint = std::make_shared<MediaEndpoint>();
  endpoint->base_url = fmt::format("http://127.0.0.1:{}", local.port());
  endpoint->token = server->token;
  endpoint->shutdown = [server] {
    net::post(server->acceptor.get_executor(), [server] {
      server->stopped = true;
      boost::system::error_code ignored;
      server->acceptor.close(ignored);
      server->accept_retry.cancel();
      log::info(kServerTarget, "media http server stopped");
    });
  };
  log_emit(LogLevel::Info, kServerTarget, "media http listening (loopback, token-gated)",
           {{"base_url", endpoint->base_url}});
  return endpoint;
}

}  // namespace morvet
