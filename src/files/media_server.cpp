// The loopback media server: routes, the request handler, the blocking reader and the Beast transport.
#include "files/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/form_decode.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

// Serves files in the permitted scope over loopback HTTP to callers that present the launch token.
// Launching creates the token, starts the listener and returns an endpoint whose shutdown callback
// stops it. Routing either answers a request at once or yields a checked path, which is then
// opened and planned on the blocking pool. From there the HTTP path passes the open file to the
// connection, while route_media_request reads the range into memory; both build their headers with
// the same helper.
constexpr const char* kServerTarget = "morvet_gui_lib::media_server";
constexpr const char* kServerTextType = "text/plain; charset=utf-8";

std::string form_decode(std::string_view v) { return utf8_lossy(form_decode_bytes(v)); }

MediaAnswer server_plain(int status, std::string text) {
  MediaAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", kServerTextType);
  a.body = std::move(text);
  return a;
}

}  // namespace

std::string make_media_token() { return random_url_text(24); }

// Expects `t` and `p` once each and ignores other names. In "t=abc&p=%2Fv%2Fa+b.mp4&x=1" the path
// decodes to "/v/a b.mp4" and x is skipped. When both are missing, `t` is the one reported.
Result<MediaQuery> decode_media_query(std::string_view query) {
  std::optional<std::string> t, p;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair and its separator; after the last pair the rest is empty, which ends the
    // loop.
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    // A name without "=" counts as present with an empty value, so a bare "t" is no missing field
    // and fails later at the token check.
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = key == "t" ? &t : key == "p" ? &p : nullptr;
    if (!slot) continue;
    // A second `t` or `p` is refused even when its value is the same, so which one counts is never
    // in question.
    if (*slot) return fail(fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
    *slot = std::move(value);
  }
  if (!t) return fail("Failed to deserialize query string: missing field `t`");
  if (!p) return fail("Failed to deserialize query string: missing field `p`");
  return MediaQuery{std::move(*t), std::move(*p)};
}

MediaAnswer media_server_error_response(int status, std::string text, const std::optional<std::string>& origin) {
  MediaAnswer a = server_plain(status, std::move(text));
  // Without an allowed origin the answer carries no cross-origin header, and a browser keeps its
  // text from the page.
  if (origin) {
    a.headers.emplace_back("access-control-allow-origin", *origin);
    a.headers.emplace_back("vary", "Origin");
  }
  return a;
}

// Returns the resolved path to open, or the finished refusal. The token is checked before the path
// is looked at, so a caller without it can't learn from the status which files exist.
std::variant<std::string, MediaAnswer> check_media_server_request(const std::string& token, const MediaQuery& query,
                                                                  const MediaHeaders& headers) {
  // Empty whenever the next test refuses, so that 403 goes out without a cross-origin header; the
  // later refusals carry the origin if there was one.
  const auto origin = allowed_media_origin(headers);
  if (media_origin_refused(headers)) {
    log::warn(kServerTarget, "media server: rejected disallowed Origin");
    return media_server_error_response(403, "origin not allowed", origin);
  }
  if (!secrets_equal(query.t, token)) {
    log::warn(kServerTarget, "media server: bad or missing token");
    return media_server_error_response(401, "unauthorized", origin);
  }
  const std::string path(trim_unicode(query.p));
  if (path.empty()) return media_server_error_response(400, "missing path", origin);
  // stat below receives a C string that ends at the first NUL, so it would look at a shorter path
  // than the one the scope check saw.
  const bool has_nul = path.find('\0') != std::string::npos;
  if (has_nul || !canonical_path_in_scope(path)) {
    log_emit(LogLevel::Warn, kServerTarget, "media server: path not allowed", {{"path", path}});
    return media_server_error_response(403, "path not allowed", origin);
  }
  struct stat st {};
  // Comes before resolving so that a missing file in scope is reported as 404 and not as a
  // forbidden path.
  if (::stat(path.c_str(), &st) != 0) return media_server_error_response(404, "file not found", origin);
  auto resolved = resolve_scoped_path(path);
  if (!resolved) {
    log_emit(LogLevel::Warn, kServerTarget, "media server: path not allowed", {{"path", path}});
    return media_server_error_response(403, "path not allowed", origin);
  }
  // Checks the resolved target again, since it may differ from the path asked for; a directory or
  // a device ends as 404.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return media_server_error_response(404, "file not found", origin);
  return resolved->string();
}

// Opens the file and works out status, range and type without reading content. The reply holds the
// open file only when there are bytes to send.
std::variant<MediaFileReply, MediaRefusal> open_media_file(const std::string& resolved,
                                                           const std::optional<std::string>& range, bool head) {
  // Opened with no link on the way and judged by what was opened: a link swapped in since the scope
  // check, or a private file under another name, is never served.
  auto opened = open_scoped_file(fs::path(resolved), current_private_files());
  if (!opened) {
    switch (opened.error().kind) {
      case OpenRefusal::Missing:
      case OpenRefusal::NotAFile: return MediaRefusal{404, "file not found"};
      case OpenRefusal::Link:
      case OpenRefusal::Private:
        log_emit(LogLevel::Warn, kServerTarget, "media server: path not allowed", {{"path", resolved}});
        return MediaRefusal{403, "path not allowed"};
      // Leaves the switch for the general "open failed" answer after it.
      case OpenRefusal::Failed: break;
    }
    return MediaRefusal{403, "open failed"};
  }
  // Shared ownership lets the reply be copied or the file be passed on to the connection; the
  // handle lives until the last holder lets go.
  auto file = std::make_shared<const ScopedFd>(std::move(opened->fd));
  // The size comes from the file that was opened, not from the earlier stat of its path, so size
  // and bytes belong to the same file.
  const struct stat st = opened->st;
  MediaFileReply r;
  r.size = static_cast<uint64_t>(st.st_size);
  // The server types make bmp, heic and avif count as images, so the planner may serve them whole
  // up to 41943040 bytes instead of in chunks.
  r.content_type = media_content_type(utf8_lossy(resolved), true);
  r.head = head;
  auto plan = plan_media_response(r.size, r.content_type, range);
  if (auto* refusal = std::get_if<MediaPlanRefusal>(&plan)) {
    if (refusal->status == 416) return MediaRefusal{416, "range not satisfiable"};
    return MediaRefusal{refusal->status, refusal->text};
  }
  const auto& p = std::get<MediaServePlan>(plan);
  // Holds the plan to the limit of its kind before any bytes are promised: one chunk for a partial
  // answer, the image limit for a whole one.
  if (p.length > (p.partial ? MEDIA_CHUNK_MAX : MEDIA_IMAGE_WHOLE_MAX)) return MediaRefusal{500, "chunk too large"};
  r.start = p.start;
  r.end = p.end;
  r.partial = p.partial;
  r.status = p.partial ? 206 : 200;
  // A HEAD or an empty file needs no bytes, so the file is closed on return and `length` stays 0.
  // Start, end and size are already set for the headers.
  if (head || p.length == 0) return r;
  r.file = std::move(file);
  r.length = p.length;
  return r;
}

// Fills the body of an opened reply in memory. Refusals and replies without a file pass through
// unchanged.
std::variant<MediaFileReply, MediaRefusal> read_media_file(const std::string& resolved,
                                                           const std::optional<std::string>& range, bool head) {
  auto opened = open_media_file(resolved, range, head);
  auto* r = std::get_if<MediaFileReply>(&opened);
  if (!r || !r->file) return opened;
  auto body = media_read_exact(r->file->fd, r->start, r->length);
  if (auto* fault = std::get_if<MediaReadFault>(&body))
    return MediaRefusal{500, fault->kind == MediaReadFault::Seek ? "seek failed" : "read failed"};
  r->body = std::move(std::get<std::string>(body));
  // From here the reply is described by its body: file_response_head takes the length from an open
  // file if there is one, otherwise from the body.
  r->file.reset();
  return opened;
}

namespace {

// The file answer's status and headers; the body is the caller's to add.
MediaAnswer file_response_head(const MediaFileReply& reply) {
  MediaAnswer a;
  a.status = reply.status;
  a.headers.emplace_back("content-type", reply.content_type);
  a.headers.emplace_back("accept-ranges", "bytes");
  a.headers.emplace_back("access-control-expose-headers", "content-range, accept-ranges, content-length, content-type");
  // A whole image may be kept by the browser for 604800 seconds, which is seven days; ranges and
  // other types must be revalidated before reuse.
  const bool whole_image = starts_with(reply.content_type, "image/") && !reply.partial;
  a.headers.emplace_back("cache-control", whole_image ? "private, max-age=604800, immutable" : "no-cache");
  // Gives the same number whether the range is already in memory or still to be sent from the open
  // file.
  const uint64_t body_length = reply.head ? 0 : reply.file ? reply.length : reply.body.size();
  if (!reply.partial && body_length != 0) a.headers.emplace_back("etag", fmt::format("W/\"{}\"", body_length));
  if (reply.origin) {
    a.headers.emplace_back("access-control-allow-origin", *reply.origin);
    a.headers.emplace_back("vary", "Origin");
  }
  if (reply.partial && reply.size != 0)
    a.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", reply.start, reply.end, reply.size));
  // HEAD states the length the matching GET would send: 0-999 gives 1000. An empty file also has
  // start and end 0, which would come out as 1, hence the test on size.
  if (reply.head) a.headers.emplace_back("content-length", std::to_string(reply.size == 0 ? 0 : reply.end - reply.start + 1));
  return a;
}

}  // namespace

// Copies the body and leaves the reply intact; media_file_http_reply depends on this, as it takes
// the file out of the reply afterwards.
MediaAnswer media_server_file_response(const MediaFileReply& reply) {
  MediaAnswer a = file_response_head(reply);
  if (!reply.head) a.body = reply.body;
  return a;
}

MediaAnswer media_server_file_response(MediaFileReply&& reply) {
  MediaAnswer a = file_response_head(reply);
  if (!reply.head) a.body = std::move(reply.body);
  return a;
}

namespace {

// What a route does with a request: answer at once, or read a file on the blocking pool first.
struct MediaRouted {
  // When set, this is the complete answer and the other fields are unused; when empty, `resolved`
  // holds a path that passed every check.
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

// Does no reading of file content, so it can run on the event threads. The order matters: method
// and query are settled before the token and path are checked.
MediaRouted route_media_server(const MediaServerRequest& req, const std::string& token) {
  const std::string_view target = req.target;
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const bool has_query = q != std::string_view::npos;
  // Health is answered without a token or an origin check.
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
  // A preflight is answered from its headers alone; the query, and with it the token, isn't looked
  // at.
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
  // A target without "?" is decoded as an empty query and ends as 400 for the missing `t`.
  auto query = decode_media_query(has_query ? target.substr(q + 1) : std::string_view());
  if (!query) return routed_answer(server_plain(400, query.error()));
  auto checked = check_media_server_request(token, *query, req.headers);
  if (auto* a = std::get_if<MediaAnswer>(&checked)) return routed_answer(std::move(*a));
  MediaRouted r;
  r.resolved = std::get<std::string>(checked);
  // An unreadable Range becomes no Range, so the request is planned as an ordinary one instead of
  // ending in 416.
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
  // The body is handed on, not copied: a range is up to a few megabytes.
  return media_server_file_response(std::move(reply));
}

}  // namespace

// Runs the whole request on the calling thread, including the blocking file read, and returns the
// body in memory.
MediaAnswer route_media_request(const MediaServerRequest& request, const std::string& token) {
  MediaRouted routed = route_media_server(request, token);
  if (routed.answer) return std::move(*routed.answer);
  return finish_media_read(routed);
}

MediaEndpoint::~MediaEndpoint() { drop_media_server_handle(*this); }

void drop_media_server_handle(MediaEndpoint& endpoint) {
  std::function<void()> signal;
  {
    // The callback is taken out under the lock and called after it is released, so a callback that
    // comes back to this endpoint can't deadlock. A second or concurrent drop finds nothing left,
    // so the signal is sent once.
    std::lock_guard<std::mutex> g(endpoint.shutdown_mu);
    signal = std::move(endpoint.shutdown);
    // A moved-from std::function is in an unspecified state; clearing it makes the next drop see
    // it as empty.
    endpoint.shutdown = nullptr;
  }
  if (signal) signal();
}

namespace {

net::HttpReply media_http_reply(MediaAnswer a) {
  net::HttpResponse r;
  r.status = a.status;
  r.headers = std::move(a.headers);
  r.body = std::move(a.body);
  return net::HttpReply{std::move(r), std::nullopt};
}

// The file answer over HTTP: the range is not read here; the connection sends it from the open file.
net::HttpReply media_file_http_reply(const MediaRouted& routed) {
  auto opened = open_media_file(routed.resolved, routed.range, routed.head);
  if (auto* refusal = std::get_if<MediaRefusal>(&opened))
    return media_http_reply(media_server_error_response(refusal->status, refusal->text, routed.origin));
  auto& reply = std::get<MediaFileReply>(opened);
  reply.origin = routed.origin;
  // Built while the reply still owns the file, because the header helper uses the file's presence
  // to pick the length. Moving the file out first would make the body look empty.
  net::HttpReply out = media_http_reply(media_server_file_response(reply));
  if (reply.file) {
    // Asks for the pages now, on the blocking pool, so the send on the event thread rarely waits on
    // the disk.
    ::posix_fadvise(reply.file->fd, static_cast<off_t>(reply.start), static_cast<off_t>(reply.length), POSIX_FADV_WILLNEED);
    out.response.file = net::HttpFileBody{std::move(reply.file), reply.start, reply.length};
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<MediaEndpoint>> launch_media_server(uint16_t port, MediaServerLimits limits) {
  const std::string token = make_media_token();
  net::HttpServerOptions options;
  options.port = port;
  // Requests are heads only (GET, HEAD, OPTIONS): the whole of one must come in time; a whole picture
  // may take a slow reader a while, so the answer gets the longer limit.
  options.head_timeout = limits.head_timeout;
  options.write_timeout = std::chrono::seconds(60);
  options.max_connections = limits.max_connections;
  options.accept_backoff = limits.accept_backoff;
  options.log_target = kServerTarget;
  options.log_name = "media server";
  options.on_stopped = [](std::optional<std::string> error) {
    if (error) {
      log_emit(LogLevel::Error, kServerTarget, "media http server exited with error", {{"error", *error}});
    } else {
      log::info(kServerTarget, "media http server stopped");
    }
  };
  // The handler keeps its own copy of the token, so it doesn't depend on the endpoint being alive.
  auto started = net::start_http_server(std::move(options), [token](const net::HttpRequest& req, net::HttpRespond respond) {
    MediaServerRequest mr;
    mr.method = req.method;
    mr.target = req.target;
    // The rules look up "origin" and "range" in lower case, so names must arrive that way. A
    // repeated name keeps its last value.
    for (const auto& [k, v] : req.headers) mr.headers[k] = v;
    MediaRouted routed = route_media_server(mr, token);
    if (routed.answer) {
      respond(media_http_reply(std::move(*routed.answer)));
      return;
    }
    // The file read blocks: it runs on the blocking pool, never on the event threads.
    runtime::spawn_blocking([routed = std::move(routed), respond = std::move(respond)] {
      respond(media_file_http_reply(routed));
    });
  });
  if (!started) {
    const char* what = started.error().stage == net::HttpListenError::LocalAddr ? "local_addr" : "bind";
    return fail(fmt::format("media server {}: {}", what, started.error().message));
  }
  auto endpoint = std::make_shared<MediaEndpoint>();
  // Uses the port the started server reports, not the one that was asked for.
  endpoint->base_url = fmt::format("http://127.0.0.1:{}", started->port);
  endpoint->token = token;
  // std::function needs a copyable callable, which a shared pointer provides. The callback holds
  // the shutdown handle and not the endpoint, so the endpoint doesn't keep itself alive and its
  // destructor can run.
  std::shared_ptr<net::HttpShutdown> shutdown = std::move(started->shutdown);
  endpoint->shutdown = [shutdown] { shutdown->fire(); };
  // Logs the address but leaves the token out, since whoever reads the token could make requests
  // with it.
  log_emit(LogLevel::Info, kServerTarget, "media http listening (loopback, token-gated)",
           {{"base_url", endpoint->base_url}});
  return endpoint;
}

}  // namespace morvet
