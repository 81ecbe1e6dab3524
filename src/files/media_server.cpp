// The loopback media server and the "media" URI scheme.
#include "core/crypto_init.hpp"
#include "files/media_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/invoke.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/runtime_asio.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"

namespace morvet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kTarget = "morvet_gui_lib::media_server";
constexpr uint64_t kMaxRangeBytes = 16ull << 20;
constexpr size_t kSchemeWorkers = 4;
constexpr size_t kSchemeQueue = 48;

std::string base64url(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

std::string content_type_for(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".bmp", "image/bmp"}, {".tif", "image/tiff"},
      {".tiff", "image/tiff"}, {".mp4", "video/mp4"},  {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".m4v", "video/x-m4v"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},   {".m4a", "audio/mp4"},
      {".ogg", "audio/ogg"},   {".pdf", "application/pdf"}};
  std::string ext;
  for (char c : p.extension().string()) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  // Anything else is sent as bytes, never as a page that could run script.
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool token_matches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Folders a media path may lie in: the application home, the temporary folder and the project folders.
bool path_allowed(const std::filesystem::path& canonical) {
  std::vector<std::filesystem::path> roots;
  std::error_code ec;
  for (auto p : {app_home_dir(), std::filesystem::temp_directory_path(ec)}) {
    auto c = std::filesystem::weakly_canonical(p, ec);
    if (!ec) roots.push_back(c);
  }
  if (auto text = read_whole_file(app_home_dir() / "projects.json")) {
    const Json j = parse_json_or_discarded(*text);
    if (j.is_array()) {
      for (const auto& p : j) {
        if (p.is_object() && p.contains("path") && p["path"].is_string()) {
          auto c = std::filesystem::weakly_canonical(p["path"].get<std::string>(), ec);
          if (!ec) roots.push_back(c);
        }
      }
    }
  }
  for (const auto& r : roots) {
    auto rel = canonical.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

MediaReply plain(int status, std::string body) {
  MediaReply r;
  r.status = status;
  r.headers["Content-Type"] = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

void add_cors(MediaReply& r, const std::optional<std::string>& origin) {
  if (origin) r.headers["Access-Control-Allow-Origin"] = *origin;
  r.headers["Vary"] = "Origin";
}

MediaReply serve_file(const MediaRequest& req, const std::string& token, bool head) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_origin_form(req.target);
  if (!u) return plain(400, "bad request");
  std::optional<std::string> t, p;
  for (auto param : u->params()) {
    if (param.key == "t" && param.has_value) t = param.value;
    if (param.key == "p" && param.has_value) p = param.value;
  }
  if (req.origin && !check_invocation_origin("media", *req.origin)) return plain(403, "forbidden origin");
  if (!t || !token_matches(*t, token)) return plain(403, "forbidden");
  if (!p || p->empty() || (*p)[0] != '/') return plain(400, "absolute path required");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*p, ec);
  if (ec) return plain(404, "not found");
  if (!std::filesystem::is_regular_file(canonical, ec)) return plain(404, "not found");
  if (!path_allowed(canonical)) return plain(403, "path outside allowed folders");
  uint64_t size = std::filesystem::file_size(canonical, ec);
  if (ec) return plain(404, "not found");

  MediaReply r;
  add_cors(r, req.origin);
  r.headers["Content-Type"] = content_type_for(canonical);
  r.headers["Accept-Ranges"] = "bytes";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.headers["Cache-Control"] = "no-store";
  if (req.range && req.range->rfind("bytes=", 0) == 0 && req.range->find(',') == std::string::npos) {
    std::string range_text = req.range->substr(6);
    auto dash = range_text.find('-');
    uint64_t start = 0, end = size == 0 ? 0 : size - 1;
    bool ok = dash != std::string::npos;
    try {
      if (ok && dash == 0) {  // suffix: the last N bytes
        uint64_t n = std::stoull(range_text.substr(1));
        start = n >= size ? 0 : size - n;
      } else if (ok) {
        start = std::stoull(range_text.substr(0, dash));
        if (dash + 1 < range_text.size()) end = std::min(end, static_cast<uint64_t>(std::stoull(range_text.substr(dash + 1))));
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || size == 0 || start > end || start >= size) {
      MediaReply bad = plain(416, "range not satisfiable");
      bad.headers["Content-Range"] = fmt::format("bytes */{}", size);
      return bad;
    }
    end = std::min(end, start + kMaxRangeBytes - 1);
    r.status = 206;
    r.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", start, end, size);
    if (head) {
      r.headers["Content-Length"] = std::to_string(end - start + 1);
      return r;
    }
    std::ifstream in(canonical, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    r.body.resize(end - start + 1);
    in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    r.body.resize(static_cast<size_t>(in.gcount()));
    return r;
  }
  r.status = 200;
  r.file = canonical.string();
  r.file_size = size;
  return r;
}

}  // namespace

std::string make_media_token() {
  unsigned char bytes[24];
  init_crypto_once();
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's generator as the fallback; a token is never made of predictable bytes.
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  }
  return base64url(bytes, sizeof bytes);
}

MediaReply route_media_request(const MediaRequest& req, const std::string& token) {
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/v1/health") {
    if (req.method != "GET" && req.method != "HEAD") return plain(405, "method not allowed");
    MediaReply r = plain(200, "ok");
    if (req.method == "HEAD") {
      r.headers["Content-Length"] = "2";
      r.body.clear();
    }
    return r;
  }
  if (path == "/v1/media") {
    if (req.method == "OPTIONS") {
      MediaReply r;
      r.status = 204;
      add_cors(r, req.origin);
      r.headers["Access-Control-Allow-Methods"] = "GET, HEAD, OPTIONS";
      r.headers["Access-Control-Allow-Headers"] = "Range";
      return r;
    }
    if (req.method == "GET" || req.method == "HEAD") return serve_file(req, token, req.method == "HEAD");
    return plain(405, "method not allowed");
  }
  return plain(404, "not found");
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

void log_media_server_listening(const std::string& base_url) {
  log_emit(LogLevel::Info, kTarget, "media http listening (loopback, token-gated)", {{"base_url", base_url}});
}

namespace {

struct Server : std::enable_shared_from_this<Server> {
  explicit Server(net::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::string token;
  std::atomic<bool> stopped{false};

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      if (self->stopped) return;
      if (!ec) std::make_shared<Conn>(std::move(socket), self)->read();
      if (ec == net::error::operation_aborted) return;
      self->accept();
    });
  }

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, std::shared_ptr<Server> srv) : stream(std::move(s)), server(std::move(srv)) {}
    beast::tcp_stream stream;
    std::shared_ptr<Server> server;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;

    void read() {
      req = {};
      stream.expires_after(std::chrono::seconds(60));
      http::async_read(stream, buffer, req, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return;
        self->handle();
      });
    }

    void handle() {
      MediaRequest mr;
      mr.method = std::string(req.method_string());
      mr.target = std::string(req.target());
      if (auto it = req.find(http::field::origin); it != req.end()) mr.origin = std::string(it->value());
      if (auto it = req.find(http::field::range); it != req.end()) mr.range = std::string(it->value());
      MediaReply r = route_media_request(mr, server->token);
      const bool keep = req.keep_alive();
      const bool head = req.method() == http::verb::head;
      if (r.file && !head) {
        auto res = std::make_shared<http::response<http::file_body>>(static_cast<http::status>(r.status),
                                                                     req.version());
        beast::error_code ec;
        res->body().open(r.file->c_str(), beast::file_mode::scan, ec);
        if (!ec) {
          for (auto& [k, v] : r.headers) res->set(k, v);
          res->keep_alive(keep);
          res->prepare_payload();
          http::async_write(stream, *res, [self = shared_from_this(), res, keep](boost::system::error_code e, size_t) {
            self->after_write(e, keep);
          });
          return;
        }
        r = plain(404, "not found");
      }
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status),
                                                                     req.version());
      for (auto& [k, v] : r.headers) res->set(k, v);
      res->keep_alive(keep);
      if (head) {
        uint64_t len = r.file ? r.file_size : r.body.size();
        if (auto it = r.headers.find("Content-Length"); it != r.headers.end()) len = std::stoull(it->second);
        res->content_length(len);
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
        http::async_write_header(stream, *sr, [self = shared_from_this(), res, sr, keep](boost::system::error_code e,
                                                                                        size_t) {
          self->after_write(e, keep);
        });
        return;
      }
      res->body() = std::move(r.body);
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

Result<std::shared_ptr<MediaEndpoint>> serve_media(const std::string& token, uint16_t port) {
  auto& io = runtime::io_context();
  auto server = std::make_shared<Server>(io);
  server->token = token;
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
  endpoint->token = token;
  endpoint->shutdown = [server] {
    net::post(server->acceptor.get_executor(), [server] {
      server->stopped = true;
      boost::system::error_code ignored;
      server->acceptor.close(ignored);
      log::info(kTarget, "media http server stopped");
    });
  };
  return endpoint;
}

namespace {

// The media scheme's workers: four threads behind a bounded queue.
class SchemePool {
 public:
  SchemePool() {
    for (size_t i = 0; i < kSchemeWorkers; ++i) {
      std::thread([this, i] {
        std::string name = fmt::format("media-proto-{}", i);
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      }).detach();
    }
  }
  bool push(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (jobs_.size() >= kSchemeQueue) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

SchemePool& scheme_pool() {
  static auto* pool = new SchemePool();
  return *pool;
}

// The token of the running media server, shared with the scheme.
std::mutex g_token_mu;
std::string g_scheme_token;

}  // namespace

void set_media_scheme_token(const std::string& token) {
  std::lock_guard<std::mutex> g(g_token_mu);
  g_scheme_token = token;
}

void media_protocol_handler(const platform::UriRequest& request, platform::UriResponder responder) {
  auto shared = std::make_shared<platform::UriResponder>(std::move(responder));
  bool queued = scheme_pool().push([request, shared] {
    std::string token;
    {
      std::lock_guard<std::mutex> g(g_token_mu);
      token = g_scheme_token;
    }
    MediaRequest mr;
    mr.method = request.method;
    auto scheme_end = request.uri.find("://");
    std::string rest = scheme_end == std::string::npos ? request.uri : request.uri.substr(scheme_end + 3);
    auto slash = rest.find('/');
    mr.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto it = request.headers.find("Range"); it != request.headers.end()) mr.range = it->second;
    platform::UriResponse out;
    if (token.empty()) {
      out.status = 503;
      out.body = "media server not running";
    } else {
      MediaReply r = route_media_request(mr, token);
      out.status = r.status;
      out.headers = r.headers;
      if (r.file) {
        std::ifstream in(*r.file, std::ios::binary);
        out.body.assign(std::istreambuf_iterator<char>(in), {});
      } else {
        out.body = std::move(r.body);
      }
    }
    (*shared)(std::move(out));
  });
  if (!queued) (*shared)(platform::UriResponse{503, {}, "busy"});
}

}  // namespace morvet
