// The "sbdl" scheme's routes and replies, the title-marker signals, and URL downloads handed to the worker.
#include "side_browser/sbdl_protocol.hpp"

#include <charconv>
#include <filesystem>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "side_browser/blob_pull.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/http_download.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

int sbdl_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string plus_to_space(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '+') c = ' ';
  return out;
}

std::string decode_query_value(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = sbdl_hex(raw[i + 1]), lo = sbdl_hex(raw[i + 2]);
      if (hi < 0 || lo < 0) return plus_to_space(raw);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  if (!is_valid_utf8(out)) return plus_to_space(raw);
  return out;
}

// An optional "+", then decimal digits only; anything else, or an overflow, is 0.
uint64_t parse_len(const std::optional<std::string>& v) {
  if (!v) return 0;
  std::string_view s = *v;
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::optional<uint64_t> parse_len_strict(std::string_view s) {
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void add_cors(platform::UriResponse& r) {
  r.headers["Access-Control-Allow-Origin"] = kSbdlAllowedOrigin;
  r.headers["Access-Control-Allow-Methods"] = "POST, OPTIONS, GET";
  r.headers["Access-Control-Allow-Headers"] = "Content-Type, X-Zivo-Filename, X-Zivo-Label, Content-Length";
  r.headers["Access-Control-Max-Age"] = "86400";
}

std::string uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    rest.remove_prefix(sep + 3);
    const auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

platform::UriResponse handle_post(const std::shared_ptr<platform::Shell>& shell, const std::string& label,
                                  const platform::UriRequest& request) {
  if (request.body.empty()) return sbdl_json_response(400, R"({"ok":false,"error":"empty"})");
  if (request.body.size() > kMaxSbdlPostBytes) return sbdl_json_response(413, R"({"ok":false,"error":"too large"})");
  const std::string key = unique_in_flight_key("post:" + label + ":");
  if (mark_download_in_flight(key) != InFlightMark::Added)
    return sbdl_json_response(429, R"({"ok":false,"error":"busy"})");
  auto name_param = sbdl_query_param(request.uri, "name");
  const std::string name = name_param ? sanitize_download_name(*name_param) : kDefaultDownloadName;
  auto chosen = choose_download_path(*shell, label, name);
  if (!chosen) {
    release_download_in_flight(key);
    return sbdl_json_response(200, R"({"ok":false,"cancelled":true})");
  }
  create_parent_folders(*chosen);
  // Written straight from the request's own buffer: the body is never copied.
  auto written = write_download_file(*chosen, request.body);
  release_download_in_flight(key);
  if (!written) {
    Json e = Json::object();
    e["ok"] = false;
    e["error"] = written.error();
    return sbdl_json_response(500, e.dump());
  }
  finish_side_browser_download(*shell, label, name, *chosen);
  Json ok = Json::object();
  ok["ok"] = true;
  ok["path"] = chosen->string();
  return sbdl_json_response(200, ok.dump());
}

}  // namespace

std::optional<std::string> sbdl_query_param(std::string_view uri, std::string_view key) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  size_t start = 0;
  while (true) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == key) return decode_query_value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (end == query.size()) return std::nullopt;
    start = end + 1;
  }
}

platform::UriResponse sbdl_json_response(int status, std::string body) {
  platform::UriResponse r;
  r.status = status;
  r.headers["Content-Type"] = "application/json; charset=utf-8";
  add_cors(r);
  r.body = std::move(body);
  return r;
}

void handle_sbdl_request(const std::shared_ptr<platform::Shell>& shell, const platform::UriRequest& request,
                         const platform::UriResponder& responder) {
  // The label is the requesting webview's own: a page cannot name another webview.
  const std::string& label = request.webview_label;
  log_emit(LogLevel::Info, kDownloadsLogTarget, "sbdl protocol hit",
           {{"method", request.method}, {"uri", loggable_url(request.uri)}, {"label", label}});
  if (request.method == "OPTIONS") {
    platform::UriResponse r;
    r.status = 204;
    add_cors(r);
    responder(std::move(r));
    return;
  }
  if (request.method == "GET") {
    const std::string path = uri_path(request.uri);
    if (ends_with(path, "/ready") || path.find("ready") != std::string::npos) {
      const auto id = sbdl_query_param(request.uri, "id");
      const uint64_t len = parse_len(sbdl_query_param(request.uri, "len"));
      const std::string name = sanitize_download_name(sbdl_query_param(request.uri, "name").value_or(kDefaultDownloadName));
      if (!label.empty() && id && !id->empty() && len > 0) queue_blob_pull(shell, label, *id, len, name);
      responder(sbdl_json_response(200, R"({"ok":true,"queued":"blob"})"));
      return;
    }
    if (ends_with(path, "/url") || path.find("/url") != std::string::npos) {
      const std::string name = sbdl_query_param(request.uri, "name").value_or(kDefaultDownloadName);
      const auto u = sbdl_query_param(request.uri, "u");
      if (!label.empty() && u && !u->empty()) queue_http_download(shell, label, *u, sanitize_download_name(name));
      responder(sbdl_json_response(200, R"({"ok":true,"queued":"url"})"));
      return;
    }
    responder(sbdl_json_response(200, R"({"ok":true,"pong":true})"));
    return;
  }
  if (request.method == "POST") {
    responder(handle_post(shell, label, request));
    return;
  }
  responder(sbdl_json_response(405, R"({"ok":false,"error":"method"})"));
}

void spawn_sbdl_protocol_thread(std::shared_ptr<platform::Shell> shell, platform::UriRequest request,
                                platform::UriResponder responder) {
  auto st = spawn_named_thread(
      "sbdl-proto", [shell = std::move(shell), request = std::move(request), responder = std::move(responder)] {
        handle_sbdl_request(shell, request, responder);
      });
  if (!st) log_emit(LogLevel::Warn, kDownloadsLogTarget, "sbdl spawn failed", {{"error", st.error()}});
}

void handle_title_marker(const std::shared_ptr<platform::Shell>& shell, const std::string& held_label,
                         const std::string& label, const std::string& title) {
  const std::string& who = label.empty() ? held_label : label;
  static constexpr std::string_view kUrlMarker = "__ZIVO_DL_URL__";
  static constexpr std::string_view kBlobMarker = "__ZIVO_SBDL__";
  std::string_view t = title;
  if (starts_with(t, kUrlMarker)) {
    t.remove_prefix(kUrlMarker.size());
    if (starts_with(t, "|")) t.remove_prefix(1);
    const auto bar = t.find('|');
    if (bar == std::string_view::npos) return;
    queue_http_download(shell, who, std::string(t.substr(bar + 1)), sanitize_download_name(t.substr(0, bar)));
    return;
  }
  if (starts_with(t, kBlobMarker)) {
    t.remove_prefix(kBlobMarker.size());
    if (!starts_with(t, "|")) return;
    t.remove_prefix(1);
    const auto b1 = t.find('|');
    const std::string_view id = t.substr(0, b1);
    std::string_view len_text, name = kDefaultDownloadName;
    if (b1 != std::string_view::npos) {
      std::string_view rest = t.substr(b1 + 1);
      const auto b2 = rest.find('|');
      len_text = rest.substr(0, b2);
      if (b2 != std::string_view::npos) name = rest.substr(b2 + 1);
    }
    const auto len = parse_len_strict(len_text);
    if (id.empty() || !len) return;
    queue_blob_pull(shell, who, std::string(id), *len, sanitize_download_name(name));
  }
}

void queue_http_download(const std::shared_ptr<platform::Shell>& shell, const std::string& label, const std::string& url,
                         const std::string& name) {
  const std::string trimmed(trim_unicode(url));
  if (!starts_with(trimmed, "https://") && !starts_with(trimmed, "http://")) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "http download rejected (scheme)", {{"url", loggable_url(trimmed)}});
    return;
  }
  if (trimmed.size() > kMaxDownloadUrlBytes) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "http download rejected (url too long)",
             {{"len", std::to_string(trimmed.size())}});
    return;
  }
  const std::string key = "url:" + label + ":" + trimmed.substr(0, trimmed.find('?'));
  switch (mark_download_in_flight(key)) {
    case InFlightMark::Present:
      log_emit(LogLevel::Info, kDownloadsLogTarget, "http download already in progress — wait for current transfer",
               {{"webview_label", label}});
      return;
    case InFlightMark::Full:
      log_emit(LogLevel::Warn, kDownloadsLogTarget, "http download rejected (too many transfers)", {{"webview_label", label}});
      return;
    case InFlightMark::Added:
      break;
  }
  std::string file_name = name;
  if (file_name == "download" || file_name == kDefaultDownloadName) {
    if (auto derived = download_name_from_url(trimmed)) file_name = *derived;
  }
  HttpDownloadJob job{shell, label, trimmed, file_name, key, collect_download_cookies(*shell, label, trimmed)};
  log_emit(LogLevel::Info, kDownloadsLogTarget, "http download start",
           {{"webview_label", label},
            {"file_name", file_name},
            {"url", loggable_url(trimmed, 120)},
            {"has_cookie", job.cookie_header ? "true" : "false"}});
  emit_side_browser_download(*shell, {"requested", label, trimmed, std::nullopt, std::nullopt, file_name});
  if (auto st = spawn_named_thread("sbdl-http-dl",
                                   [job = std::move(job)]() mutable { run_http_download_job(std::move(job)); });
      !st)
    release_download_in_flight(key);
}

}  // namespace morvet
