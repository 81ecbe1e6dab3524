// The HTTP download worker of the side browser and the file-name rules it shares with the protocol.
#include "side_browser/http_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/form_decode.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "side_browser/downloads.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// The head handler's way of stopping a response that is not the file.
constexpr const char* kNotTheFile = "\x01not-the-file";

std::string url_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return ascii_lower(parsed->host());
}

bool control_other_than_tab(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Form decoding of one query piece: "+" is a space, a bad escape stays, invalid UTF-8 is replaced.
std::string form_decode(std::string_view s) { return utf8_lossy(form_decode_bytes(s)); }

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string decode_or_keep(const std::string& s) { return percent_decode_name(s).value_or(s); }

std::string resolve_location(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return location;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return location;
  return std::string(out.buffer());
}

bool cookie_allowed_for(const std::string& host, const std::string& job_host) {
  if (is_object_storage_host(host)) return false;
  return host == job_host || (is_partner_host(host) && is_partner_host(job_host));
}

void add_cookies(std::vector<std::pair<std::string, std::string>>& list, const std::vector<platform::WebviewCookie>& found,
                 bool https) {
  for (const auto& c : found) {
    if (c.name.empty() || (c.secure && !https)) continue;
    bool seen = false;
    for (const auto& [n, v] : list) seen = seen || n == c.name;
    if (!seen) list.emplace_back(c.name, c.value);
  }
}

// The part file of one transfer: closed and, where the outcome says so, removed.
struct PartFile {
  fs::path path;
  int fd = -1;
  ~PartFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void remove() {
    close();
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

bool is_object_storage_host(std::string_view host) {
  static constexpr std::string_view kMarkers[] = {"amazonaws.com", ".s3.", "cloudfront.net", "r2.cloudflarestorage.com",
                                                  "blob.core.windows.net", "storage.googleapis.com"};
  const std::string h = ascii_lower(host);
  for (auto m : kMarkers)
    if (h.find(m) != std::string::npos) return true;
  return false;
}

std::optional<std::string> percent_decode_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> content_disposition_filename(std::string_view value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view param = trim_unicode(value.substr(start, end - start));
    const std::string lower = ascii_lower(param);
    if (starts_with(lower, "filename*=")) {
      std::string v = strip_quotes(trim_unicode(param.substr(param.find('=') + 1)));
      if (auto q = v.find("''"); q != std::string::npos) v = v.substr(q + 2);
      std::string decoded = decode_or_keep(v);
      if (decoded.find('%') != std::string::npos) decoded = decode_or_keep(decoded);
      if (!decoded.empty()) return decoded;
    } else if (starts_with(lower, "filename=")) {
      std::string v = strip_quotes(trim_unicode(param.substr(param.find('=') + 1)));
      if (!v.empty()) return v;
    }
    if (end == value.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> download_name_from_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const std::string_view query = parsed->encoded_query();
  size_t start = 0;
  while (parsed->has_query() && start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      const std::string key = ascii_lower(form_decode(piece.substr(0, eq)));
      const std::string val = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (key == "filename" || key == "response-content-disposition") {
        if (auto named = content_disposition_filename(val)) return sanitize_download_name(decode_or_keep(decode_or_keep(*named)));
        if (key == "filename") return sanitize_download_name(val);
      }
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  const std::string_view path = parsed->encoded_path();
  if (!starts_with(path, "/")) return std::nullopt;
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last.find('.') == std::string_view::npos || last == "out.mp4") return std::nullopt;
  return sanitize_download_name(last);
}

std::optional<std::string> collect_download_cookies(platform::Shell& shell, const std::string& label,
                                                    const std::string& url) {
  if (!shell.has_webview(label)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(url);
  const bool https = parsed && ascii_lower(parsed->scheme()) == "https";
  std::vector<std::pair<std::string, std::string>> list;
  if (auto found = shell.webview_cookies_for_url(label, url)) add_cookies(list, *found, https);
  const std::string host = parsed ? ascii_lower(parsed->host()) : std::string();
  if (parsed && !host.empty()) {
    if (is_partner_host(host)) {
      for (auto origin : kPartnerOrigins)
        if (auto found = shell.webview_cookies_for_url(label, std::string(origin) + "/")) add_cookies(list, *found, https);
    }
    const std::string root = std::string(parsed->scheme()) + "://" + host + "/";
    if (auto found = shell.webview_cookies_for_url(label, root)) add_cookies(list, *found, https);
  }
  if (list.empty() && !host.empty()) {
    if (auto all = shell.webview_cookies(label)) {
      std::vector<platform::WebviewCookie> kept;
      for (const auto& c : *all) {
        if (c.domain.empty() || c.name.empty()) continue;
        std::string domain = ascii_lower(c.domain);
        if (starts_with(domain, ".")) domain.erase(0, 1);
        const bool matches = host == domain || ends_with(host, "." + domain);
        if (matches || (is_partner_host(host) && is_partner_host(domain))) kept.push_back(c);
      }
      add_cookies(list, kept, https);
    }
  }
  if (list.empty()) return std::nullopt;
  std::string header;
  for (const auto& [n, v] : list) {
    if (!header.empty()) header += "; ";
    header += n + "=" + v;
  }
  return header;
}

Result<std::string> http_download_to_file(platform::Shell& shell, const std::string& url, std::string name,
                                          const std::string& label, const std::optional<std::string>& cookie_header,
                                          const HttpDownloadOptions& options) {
  HttpClientOptions co;
  co.user_agent = kDownloadUserAgent;
  co.connect_timeout = options.connect_timeout;
  co.total_timeout = options.total_timeout;
  co.restart_timeout_after_head = true;
  co.follow_redirects = false;
  co.protocols = options.protocols;
  auto client = options.factory(co);
  if (!client) return fail("client: " + client.error());

  const std::string job_host = url_host(url);
  std::string current = url;
  for (int n = 0; n < kMaxDownloadRequests; ++n) {
    const std::string host = url_host(current);
    std::optional<std::string> cookie;
    if (cookie_allowed_for(host, job_host)) cookie = n == 0 ? cookie_header : collect_download_cookies(shell, label, current);
    log_emit(LogLevel::Info, kDownloadsLogTarget, "http download hop",
             {{"url", loggable_url(current)}, {"n", std::to_string(n)}, {"cookies", cookie ? "true" : "false"}});
    if (cookie && control_other_than_tab(*cookie))
      return fail(fmt::format("request hop{}: invalid Cookie header value", n));
    HttpHeaders headers = {{"Accept", "*/*"}};
    if (cookie) headers.emplace_back("Cookie", *cookie);

    HttpResponseHead head;
    fs::path destination;
    PartFile part;
    uint64_t written = 0, logged = 0;
    bool first_chunk = true;
    auto on_head = [&](const HttpResponseHead& h) -> Status {
      head = h;
      log_emit(LogLevel::Info, kDownloadsLogTarget, "http download response headers", {{"status", net::http_status_text(h.status)}});
      if (!h.success()) return fail(kNotTheFile);
      if (auto cd = h.header("content-disposition"); cd && is_visible_ascii_or_tab(*cd)) {
        if (auto named = content_disposition_filename(*cd)) name = sanitize_download_name(*named);
      }
      if (name == "out.mp4" || name == "download" || name == kDefaultDownloadName) {
        if (auto derived = download_name_from_url(current)) name = *derived;
      }
      if (h.content_length && *h.content_length > kMaxDownloadBytes)
        return fail(fmt::format("too large: {} bytes", *h.content_length));
      auto chosen = choose_download_path(shell, label, name);
      if (!chosen) return fail("cancelled");
      destination = *chosen;
      create_parent_folders(destination);
      log_emit(LogLevel::Info, kDownloadsLogTarget, "http download reading body (stream → chosen path)",
               {{"known_length", h.content_length ? "true" : "false"},
                {"length", h.content_length ? std::to_string(*h.content_length) : "0"},
                {"name", name},
                {"destination", path_text(destination)}});
      part.path = fs::path(destination.string() + ".part");
      part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (part.fd < 0) {
        const int err = errno;
        part.path.clear();
        return fail("create part: " + errno_text(err));
      }
      return {};
    };
    auto on_chunk = [&](std::string_view chunk) -> Status {
      if (first_chunk) {
        first_chunk = false;
        log_emit(LogLevel::Info, kDownloadsLogTarget, "http download first byte", {{"size", std::to_string(chunk.size())}});
      }
      size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t w = ::write(part.fd, chunk.data() + done, chunk.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail("write part: " + errno_text(errno));
        }
        done += static_cast<size_t>(w);
      }
      written += chunk.size();
      if (written > kMaxDownloadBytes) {
        part.remove();
        return fail("too large");
      }
      if (written - logged >= kDownloadProgressStep) {
        log_emit(LogLevel::Info, kDownloadsLogTarget, "http download progress",
                 {{"bytes", std::to_string(written)},
                  {"length", head.content_length ? std::to_string(*head.content_length) : "unknown"}});
        logged = written;
      }
      return {};
    };

    auto r = (*client)->stream(current, headers, on_head, on_chunk);
    if (!r) {
      const FetchFailure& f = r.error();
      if (f.kind == FetchFailure::Kind::Callback && f.text != kNotTheFile) return fail(f.text);
      if (f.kind == FetchFailure::Kind::Transport) return fail(fmt::format("request hop{}: {}", n, f.text));
      if (f.kind == FetchFailure::Kind::Body) return fail("stream: " + f.text);
      if (f.kind == FetchFailure::Kind::RedirectRefused) return fail(fmt::format("request hop{}: {}", n, f.text));
      // Not the file: a redirect or an error status.
      const std::string status = net::http_status_text(head.status);
      if (head.status >= 300 && head.status <= 399) {
        auto location = head.header("location");
        if (!location || location->empty() || !is_visible_ascii_or_tab(*location))
          return fail(fmt::format("HTTP {} without Location", status));
        const std::string next = resolve_location(current, *location);
        if (auto derived = download_name_from_url(next)) name = *derived;
        log_emit(LogLevel::Info, kDownloadsLogTarget, "http download redirect", {{"url", loggable_url(next)}});
        if (n == kMaxDownloadRequests - 1) return fail("too many redirects");
        current = next;
        continue;
      }
      return fail(fmt::format("HTTP {} at hop {}", status, n));
    }
    if (written == 0) {
      part.remove();
      return fail("empty body");
    }
    log_emit(LogLevel::Info, kDownloadsLogTarget, "http download body ok", {{"bytes", std::to_string(written)}});
    part.close();
    if (auto moved = move_download_into_place(part.path, destination); !moved) return fail("finalize: " + moved.error());
    return destination.string();
  }
  return fail("too many redirects");
}

void run_http_download_job(HttpDownloadJob job, const HttpDownloadOptions& options) {
  std::string name = job.file_name;
  if (name == "download" || name == kDefaultDownloadName) {
    if (auto derived = download_name_from_url(job.url)) name = *derived;
  }
  auto result = http_download_to_file(*job.shell, job.url, name, job.label, job.cookie_header, options);
  release_download_in_flight(job.inflight_key);
  if (result) {
    finish_side_browser_download(*job.shell, job.label, job.file_name, fs::path(*result));
  } else if (result.error() == "cancelled") {
    emit_side_browser_download(*job.shell, {"cancelled", job.label, job.url, std::nullopt, false, job.file_name});
  } else {
    fail_side_browser_download(*job.shell, job.label, job.file_name, result.error());
  }
}

}  // namespace morvet
