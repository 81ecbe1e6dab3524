// The mirror's routes: token check, health probe, entry page, front-end files, WebSocket admission.
#include "mirror/http.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>

#include "core/file_io.hpp"
#include "core/form_decode.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "mirror/host.hpp"
#include "mirror/ws.hpp"
#include "net/runtime.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHttpTarget = "morvet_gui_lib::mirror::http";
constexpr const char* kPlainType = "text/plain; charset=utf-8";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr size_t kRefusedPathLogChars = 48;

net::HttpResponse mirror_unauthorized() { return net::HttpResponse::text(401, "Unauthorized", kPlainType); }
net::HttpResponse mirror_not_found() { return net::HttpResponse::text(404, "Not Found", kPlainType); }

// On every answer: the entry page's URL carries the token, so nothing the page links to may receive
// it as the Referer; and no answer is framed by another site or read as another type than it says.
void add_mirror_headers(net::HttpResponse& r) {
  r.headers.emplace_back("referrer-policy", "no-referrer");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  r.headers.emplace_back("x-frame-options", "DENY");
}

net::HttpResponse method_not_allowed() {
  net::HttpResponse r = net::HttpResponse::text(405, "Method Not Allowed", kPlainType);
  r.headers.emplace_back("allow", "GET,HEAD");
  return r;
}

// An IP address in its one written form, or nullopt for any other text.
std::optional<std::string> canonical_ip(const std::string& text) {
  unsigned char raw[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), raw) == 1 && ::inet_ntop(family, raw, out, sizeof out)) return std::string(out);
  }
  return std::nullopt;
}

bool tunnel_registered(MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  return host.running && host.running->tunnel && host.running->phase == MirrorPhase::Live;
}

// Through the tunnel every request comes from the loopback interface and cloudflared names the
// client in cf-connecting-ip. Without a registered tunnel a loopback peer that sends the header
// wrote it itself, so it is counted as the peer it is.
std::string limiter_client(const MirrorHttpState& st, const net::HttpRequest& req) {
  if (req.remote_address == "127.0.0.1" || req.remote_address == "::1") {
    if (auto cf = req.header("cf-connecting-ip"); cf && tunnel_registered(*st.host)) {
      if (auto ip = canonical_ip(std::string(trim_unicode(*cf)))) return "tunnel " + *ip;
    }
  }
  return req.remote_address;
}

std::optional<std::string> running_token(MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  if (!host.running) return std::nullopt;
  return host.running->token;
}

std::optional<std::string> running_dist(MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  if (!host.running) return std::nullopt;
  return host.running->dist_dir;
}

// The answer of the token check when it refuses; nullopt lets the request through.
std::optional<net::HttpResponse> mirror_auth(const MirrorHttpState& st, const net::HttpRequest& req) {
  // Nothing of a refused request is logged past a short prefix of its path, the token left out.
  const std::string log_path = utf8_first_chars(redact_mirror_path(req.path), kRefusedPathLogChars);
  const std::string_view path = req.path;
  const bool has_segment = starts_with(path, "/t/") && path.size() > 3 && path[3] != '/';
  if (!has_segment) {
    log_emit(LogLevel::Warn, kHttpTarget, "mirror auth rejected: missing token path", {{"path", log_path}});
    return mirror_unauthorized();
  }
  auto current = running_token(*st.host);
  if (!current) {
    log_emit(LogLevel::Warn, kHttpTarget, "mirror auth rejected: host not running", {{"path", log_path}});
    return mirror_unauthorized();
  }
  // The token is compared first: the limit holds back only wrong tokens, never the right one.
  std::string_view rest = path.substr(3);
  const std::string_view segment = rest.substr(0, rest.find('/'));
  if (secrets_equal(segment, *current)) return std::nullopt;
  if (st.limiter->failed(limiter_client(st, req))) {
    log_emit(LogLevel::Warn, kHttpTarget, "mirror auth rejected: too many bad tokens", {{"path", log_path}});
    return net::HttpResponse::text(429, "Too Many Requests", kPlainType);
  }
  log_emit(LogLevel::Warn, kHttpTarget, "mirror auth rejected: bad token", {{"path", log_path}});
  return mirror_unauthorized();
}

std::string json_script_string(std::string_view token) {
  // A JSON string that also cannot end the script element it sits in.
  std::string j = SortedJson(std::string(token)).dump();
  std::string out;
  for (char c : j) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

std::string mirror_script(std::string_view token) {
  return "<script>window.__MIRROR__={token:" + json_script_string(token) + ",protocol:1};</script>";
}

// Inserts `prefix` after the quote of every `attr` occurrence (left to right, no overlap).
std::string prefix_root_paths(std::string_view text, std::string_view attr, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(attr, pos);
    if (hit == std::string_view::npos) break;
    const size_t quote_end = hit + attr.size() - 1;  // the "/" after the quote
    out.append(text.substr(pos, quote_end - pos));
    out.append(prefix);
    out.push_back('/');
    pos = hit + attr.size();
  }
  out.append(text.substr(pos));
  return out;
}

net::HttpResponse index_response(std::string page) {
  net::HttpResponse r = net::HttpResponse::text(200, std::move(page), "text/html; charset=utf-8");
  r.headers.emplace_back("cache-control", "no-cache, no-store, must-revalidate");
  return r;
}

std::optional<std::string> read_whole(const fs::path& p, std::string* error) {
  auto text = read_whole_file(p, kContentFileCap);
  if (!text) {
    *error = text.error();
    return std::nullopt;
  }
  return std::move(*text);
}

net::HttpResponse render_mirror_index(const MirrorHttpState& st, const net::HttpRequest& req) {
  auto token = running_token(*st.host);
  if (!token) return mirror_unauthorized();
  const fs::path file = fs::path(st.dist_dir) / "index.html";
  std::string error;
  std::optional<std::string> html;
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    error = "Is a directory";
  } else {
    html = read_whole(file, &error);
    if (html && !is_valid_utf8(*html)) {
      error = "stream did not contain valid UTF-8";
      html.reset();
    }
  }
  std::string page;
  if (!html) {
    log_emit(LogLevel::Error, kHttpTarget, "mirror: cannot read index.html — is dist built? set ZIVO_MIRROR_DIST",
             {{"path", file.string()}, {"error", error}});
    page = mirror_placeholder_page(*token);
  } else {
    page = rewrite_mirror_index(*html, *token);
  }
  log_emit(LogLevel::Info, kHttpTarget, "mirror: authenticated HTML session",
           {{"ua", mirror_user_agent_summary(req.header("user-agent"))}});
  return index_response(std::move(page));
}

net::HttpResponse serve_mirror_path(const MirrorHttpState& st, const net::HttpRequest& req) {
  auto rest = token_path_rest(req.path);
  if (!rest) return mirror_unauthorized();
  if (rest->empty() || *rest == "index.html") return render_mirror_index(st, req);
  if (starts_with(*rest, "api/") || *rest == "ws") return mirror_not_found();
  return serve_dist_file(st.dist_dir, *rest);
}

net::HttpResponse serve_mirror_assets(const MirrorHttpState& st, const net::HttpRequest& req) {
  const std::string_view rel = std::string_view(req.path).substr(1);
  if (rel.size() < 7 || !starts_with(rel, "assets/") || rel.find("..") != std::string_view::npos)
    return mirror_not_found();
  if (!running_dist(*st.host)) return mirror_unauthorized();
  return serve_dist_file(st.dist_dir, rel);
}

void mirror_ws_upgrade(const MirrorHttpState& st, const net::HttpRequest& req, const net::HttpRespond& respond) {
  auto reply = [&](net::HttpResponse r) { respond(net::HttpReply{std::move(r), std::nullopt}); };
  if (!req.websocket_upgrade) return reply(net::websocket_upgrade_refusal());
  auto query = decode_mirror_ws_query(req.query.value_or(""));
  if (!query) return reply(net::HttpResponse::text(400, query.error(), kPlainType));
  MirrorHost& host = *st.host;
  if (*query) {
    auto current = running_token(host);
    if (current && !secrets_equal(**query, *current)) {
      st.limiter->failed(limiter_client(st, req));
      log::warn(kHttpTarget, "mirror ws: query token mismatch");
      return reply(mirror_unauthorized());
    }
  }
  auto slot = MirrorClientSlot::reserve(host.shared, mirror_host_max_clients(host));
  if (!slot) {
    log_emit(LogLevel::Warn, kHttpTarget, "mirror ws: rejected — client limit reached",
             {{"clients", std::to_string(host.shared->clients.load())},
              {"max_clients", std::to_string(mirror_host_max_clients(host))}});
    return reply(net::HttpResponse::text(503, "Mirror client limit reached", kPlainType));
  }
  MirrorContextRefs refs = mirror_host_context_refs(host);
  if (!refs.app && !refs.sessions)
    log::warn(kHttpTarget, "mirror ws: no host context (attach not called); RPC will be limited");
  log_emit(LogLevel::Info, kHttpTarget, "mirror: websocket upgrade accepted",
           {{"ua", mirror_user_agent_summary(req.header("user-agent"))}});
  net::WsUpgrade up;
  up.limits.max_message = 64ull << 20;
  // An upgrade that never opens drops its handler, and the slot with it.
  up.on_open = [host = st.host, refs, slot = std::move(slot)](
                   std::shared_ptr<net::WsServerConnection> conn) mutable {
    mirror_ws_session(std::move(conn), host, refs, std::move(slot));
  };
  respond(net::HttpReply{{}, std::move(up)});
}

// Work that touches files runs on the blocking pool, away from the event threads.
void answer_blocking(net::HttpRespond respond, std::function<net::HttpResponse()> work) {
  runtime::spawn_blocking([respond = std::move(respond), work = std::move(work)] {
    respond(net::HttpReply{work(), std::nullopt});
  });
}

void route_mirror_request(const MirrorHttpState& st, const net::HttpRequest& req, const net::HttpRespond& respond) {
  auto reply = [&](net::HttpResponse r) { respond(net::HttpReply{std::move(r), std::nullopt}); };
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string_view path = req.path;
  if (starts_with(path, "/t/") && path.size() > 3 && path[3] != '/') {
    const std::string_view rest = path.substr(3);
    const size_t slash = rest.find('/');
    const std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (auto refusal = mirror_auth(st, req)) return reply(std::move(*refusal));
    if (!get) return reply(method_not_allowed());
    if (after == "api/health") return reply(net::HttpResponse::text(200, "{\"ok\":true}", "application/json"));
    if (after == "ws") return mirror_ws_upgrade(st, req, respond);
    return answer_blocking(respond, [st, req] { return serve_mirror_path(st, req); });
  }
  if (starts_with(path, "/assets/") && path.size() > 8) {
    if (!get) return reply(method_not_allowed());
    return answer_blocking(respond, [st, req] { return serve_mirror_assets(st, req); });
  }
  reply(mirror_unauthorized());
}

}  // namespace

std::optional<std::string> token_path_rest(std::string_view path) {
  if (!starts_with(path, "/t/")) return std::nullopt;
  const std::string_view rest = path.substr(3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(rest.substr(slash + 1));
}

std::string redact_mirror_path(std::string_view path) {
  auto rest = token_path_rest(path);
  if (!rest) return utf8_first_chars(path, 120);
  return "/t/<redacted>/" + *rest;
}

std::string mirror_user_agent_summary(const std::optional<std::string>& header) {
  if (!header || !is_visible_ascii_or_tab(*header)) return "-";
  return header->substr(0, 120);
}

std::string mirror_mime_type(std::string_view path) {
  constexpr const char* kOctet = "application/octet-stream";
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name.size() < 2 || name.find('.', 1) == std::string_view::npos) return kOctet;
  const std::string_view ext = name.substr(name.rfind('.') + 1);
  if (!is_valid_utf8(ext)) return kOctet;
  static const std::unordered_map<std::string, const char*> kTypes = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},              {"map", "application/json"},
      {"svg", "image/svg+xml"},                  {"png", "image/png"},
      {"jpg", "image/jpeg"},                     {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                      {"webp", "image/webp"},
      {"ico", "image/x-icon"},                   {"woff", "font/woff"},
      {"woff2", "font/woff2"},                   {"ttf", "font/ttf"}};
  auto it = kTypes.find(ascii_lower(ext));
  return it == kTypes.end() ? kOctet : it->second;
}

net::HttpResponse serve_dist_file(const std::string& folder, std::string_view rel) {
  if (rel.find("..") != std::string_view::npos || starts_with(rel, "/") || rel.find('\\') != std::string_view::npos)
    return mirror_not_found();
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return mirror_not_found();
  const fs::path file = fs::canonical(fs::path(folder) / fs::path(rel), ec);
  if (ec) return mirror_not_found();
  auto fi = file.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++fi) {
    if (fi == file.end() || *fi != *ri) return mirror_not_found();
  }
  if (!fs::is_regular_file(file, ec) || ec) return mirror_not_found();
  std::string error;
  auto body = read_whole(file, &error);
  if (!body) return mirror_not_found();
  net::HttpResponse r = net::HttpResponse::text(200, std::move(*body), mirror_mime_type(file.string()));
  if (starts_with(rel, "assets/")) r.headers.emplace_back("cache-control", kImmutable);
  return r;
}

std::string rewrite_mirror_index(std::string_view html, std::string_view token) {
  const std::string prefix = "/t/" + std::string(token);
  std::string text = prefix_root_paths(html, "src=\"/", prefix);
  text = prefix_root_paths(text, "href=\"/", prefix);
  const std::string block = mirror_script(token) + "\n    <base href=\"" + html_escape(prefix) + "/\">";
  if (size_t head = text.find("<head>"); head != std::string::npos) {
    text.insert(head + 6, "\n" + block);
    return text;
  }
  if (size_t head = text.find("<head "); head != std::string::npos) {
    if (size_t gt = text.find('>', head); gt != std::string::npos) {
      text.insert(gt + 1, "\n" + block);
      return text;
    }
  }
  return block + "\n" + text;
}

std::string mirror_placeholder_page(std::string_view token) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zivo Mirror</title>\n" + mirror_script(token) +
         "\n<base href=\"/t/" + html_escape(token) +
         "/\">\n</head><body><p>Mirror host online (dist not found). Build UI or set ZIVO_MIRROR_DIST.</p></body></html>";
}

Result<std::optional<std::string>> decode_mirror_ws_query(std::string_view query) {
  std::optional<std::string> token;
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (utf8_lossy(form_decode_bytes(pair.substr(0, eq))) != "token") continue;
    if (token) return fail("Failed to deserialize query string: duplicate field `token`");
    token = utf8_lossy(form_decode_bytes(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
  }
  return token;
}

net::HttpHandler build_mirror_router(MirrorHttpState state) {
  return [state = std::move(state)](const net::HttpRequest& req, net::HttpRespond respond) {
    net::HttpRespond answer = [respond = std::move(respond)](net::HttpReply reply) {
      add_mirror_headers(reply.response);
      respond(std::move(reply));
    };
    try {
      route_mirror_request(state, req, answer);
    } catch (const std::exception&) {
      answer(net::HttpReply{net::HttpResponse::text(500, "Internal Server Error", kPlainType), std::nullopt});
    }
  };
}

Result<MirrorHttpStarted> start_mirror_http_server(const std::string& dist_dir, const std::shared_ptr<MirrorHost>& host,
                                                   uint16_t port) {
  MirrorHttpState state;
  state.dist_dir = dist_dir;
  state.host = host;
  net::HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.on_stopped = [](std::optional<std::string> error) {
    if (error) {
      log_emit(LogLevel::Error, kHttpTarget, "mirror http server exited with error", {{"error", *error}});
    } else {
      log::info(kHttpTarget, "mirror http server stopped");
    }
  };
  auto started = net::start_http_server(std::move(options), build_mirror_router(std::move(state)));
  if (!started) {
    if (started.error().stage == net::HttpListenError::LocalAddr)
      return fail(fmt::format("mirror local_addr: {}", started.error().message));
    return fail(fmt::format("mirror bind 127.0.0.1:{}: {}", port, started.error().message));
  }
  log_emit(LogLevel::Info, kHttpTarget, "mirror http listening on 127.0.0.1", {{"port", std::to_string(started->port)}});
  return MirrorHttpStarted{started->port, std::move(started->shutdown)};
}

}  // namespace morvet
