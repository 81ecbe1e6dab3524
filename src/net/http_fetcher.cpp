// The libcurl client behind HttpFetcher: one easy handle per hop, redirects followed by hand so that
// every target passes the client's predicate before it is contacted.
#include "net/http_fetcher.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstring>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/curl_init.hpp"

namespace morvet {

namespace {

using Clock = std::chrono::steady_clock;

// State of one hop, shared by the libcurl callbacks through their user pointer and read by
// transfer() once curl_easy_perform returns. A fresh one is made per hop, so status, headers and
// byte count never carry over. It holds borrowed pointers and must outlive the perform call.
struct Transfer {
  const HttpFetcher::HeadHandler* on_head = nullptr;
  const HttpFetcher::ChunkHandler* on_chunk = nullptr;
  CURL* handle = nullptr;
  // When false, a 3xx answer is handed to the head handler like other final answers.
  bool follow = false;
  long status = 0;
  HttpHeaders headers;
  bool head_done = false;
  // Set once a redirect's head is complete. It makes on_body_chunk drop the body and transfer() go
  // round again.
  bool redirecting = false;
  // A handler's refusal is kept here because libcurl itself reports just a write error when a
  // callback returns a short count.
  std::optional<std::string> callback_error;
  std::optional<uint64_t> max_body;
  uint64_t body_bytes = 0;
  bool over_cap = false;
  // Kept by the transfer itself when the head handler restarts the clock.
  bool own_deadline = false;
  std::chrono::milliseconds total{0};
  Clock::time_point deadline{};
  bool timed_out = false;
};

// A nonzero return makes libcurl abort the transfer; timed_out then tells transfer() that the
// abort was a timeout, so it can word the failure itself.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->own_deadline && Clock::now() > t->deadline) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Other 3xx codes, such as 304, are final answers and go to the head handler.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Cutting CR and LF as well turns the blank line that ends a head into an empty text, which is
  // how on_header_line recognises it.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpResponseHead head_of(const Transfer& t) {
  HttpResponseHead h;
  h.status = t.status;
  h.headers = t.headers;
  char* eff = nullptr;
  if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) h.final_url = eff;
  curl_off_t len = -1;
  // libcurl reports -1 when the length is unknown, so content_length is then left unset rather
  // than set to zero.
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) {
    h.content_length = static_cast<uint64_t>(len);
  }
  return h;
}

// libcurl calls this once per header line, line end included. Returning the full size means go on;
// returning 0 for a line that has bytes aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * n;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, or the next hop): start its header list afresh.
    t->headers.clear();
    // The three characters after the first space are the code: in "HTTP/1.1 404 Not Found" the
    // space is at 8, so characters 9 to 11 give 404. A status line without a space gives 0, which
    // is then treated like an interim response.
    const auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return total;
  }
  const std::string_view body = trim_http(line);
  if (body.empty()) {
    if (t->status < 200) return total;  // end of an interim response
    std::optional<std::string> location;
    // With repeated Location headers the last one is kept, but its value is used just as a sign
    // that there is one: transfer() asks libcurl for the resolved target.
    for (const auto& [k, v] : t->headers) {
      if (ascii_lower(k) == "location") location = v;
    }
    if (t->follow && is_redirect_status(t->status) && location) {
      t->redirecting = true;
      return total;
    }
    // Set before the handler runs: from here on body bytes are delivered, and a libcurl error
    // counts as a Body failure instead of a Transport one.
    t->head_done = true;
    if (t->on_head != nullptr && *t->on_head) {
      if (auto s = (*t->on_head)(head_of(*t)); !s) {
        t->callback_error = s.error();
        return 0;
      }
    }
    // Restarted after the handler returns, so the time spent in it is not taken from the body,
    // which gets the full total again however long the head took.
    if (t->own_deadline) t->deadline = Clock::now() + t->total;
    return total;
  }
  // The first colon splits the line, so a value may hold more of them. A line without a colon is
  // dropped.
  const auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_http(body.substr(0, colon))),
                            std::string(trim_http(body.substr(colon + 1))));
  }
  return total;
}

size_t on_body_chunk(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (t->redirecting || !t->head_done) return total;  // a redirect's own body is dropped
  // Counted before delivery, so a chunk that crosses the cap is refused whole. With a cap of 100,
  // chunks of 60 and 50 deliver 60 bytes and then stop at 110; a body of exactly 100 passes.
  t->body_bytes += total;
  if (t->max_body && t->body_bytes > *t->max_body) {
    t->over_cap = true;
    return 0;
  }
  if (t->on_chunk != nullptr && *t->on_chunk) {
    if (auto s = (*t->on_chunk)(std::string_view(data, total)); !s) {
      t->callback_error = s.error();
      return 0;
    }
  }
  return total;
}

// The caller's headers as libcurl takes them, with its own defaults (Accept, Content-Type, Expect)
// switched off where the caller sent none, so that exactly the caller's headers go out.
curl_slist* exact_header_list(const HttpHeaders& headers) {
  // The caller owns the returned list and must keep it until the easy handle is cleaned up, since
  // libcurl stores the pointer and not a copy.
  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false, has_expect = false;
  // Names are compared in lower case but sent as the caller spelled them. An entry X-A with an
  // empty value becomes "X-A;", because "X-A:" would tell libcurl to leave the header out.
  for (const auto& [name, value] : headers) {
    const std::string low = ascii_lower(name);
    has_accept |= low == "accept";
    has_content_type |= low == "content-type";
    has_expect |= low == "expect";
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  return list;
}

// Unlike exact_header_list, this leaves libcurl's own defaults in force, such as its Accept
// header, unless the caller's list names them. An empty list gives null, and transfer() then sets
// no header option.
curl_slist* plain_header_list(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  return list;
}

void apply_proxy(CURL* h, const HttpProxy& proxy) {
  switch (proxy.mode) {
    // Nothing is set, so libcurl goes by the proxy variables of the environment.
    case HttpProxy::Mode::Inherit: return;
    case HttpProxy::Mode::Direct:
      // An empty proxy string switches off both configured and environment proxies.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      return;
    case HttpProxy::Mode::Use:
      if (curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str()) != CURLE_OK) {
        log::warn("morvet_gui_lib::proxy", "proxy: rejected by the HTTP client; using default routing");
        return;
      }
      // Set along with the proxy so that this bypass list, and not the environment's, decides
      // which hosts are reached directly.
      curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.bypass.c_str());
      return;
  }
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
  // libcurl does not fill the buffer for every error. The buffer must start with a zero byte, as
  // transfer() sets it up, or stale bytes would be taken for a message.
  if (errbuf[0] != '\0') return std::string(trim_ascii(errbuf));
  return curl_easy_strerror(rc);
}

// Same scheme, host and port: a credential header may travel on.
bool same_origin(std::string_view a, std::string_view b) {
  // Origins are compared as text: a port written as :443 differs from one left out, even for
  // https. A URL that url_origin cannot split matches nothing, so the credential is dropped in
  // doubtful cases.
  auto oa = url_origin(a), ob = url_origin(b);
  return oa && ob && *oa == *ob;
}

// Expects four bytes in network order and joins them into one number, first byte highest, so that
// a range check is a mask and a compare.
bool public_v4(const unsigned char* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Range {
    uint32_t base;
    int bits;
  };
  static constexpr std::array<Range, 13> kRefused = {{
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // carrier-grade NAT
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 3},   // multicast, reserved and broadcast
  }};
  for (const auto& r : kRefused) {
    // For 10 bits the mask is 0xFFC00000: 0x64640101 masked gives 0x64400000 and is refused, while
    // 0x64800001 gives 0x64800000 and passes that entry. Zero bits is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

// Expects sixteen bytes in network order. Forms that wrap an IPv4 address are judged by the
// address inside, and whatever matches none of the tests counts as public, so a new range to
// refuse needs its own line here.
bool public_v6(const unsigned char* a) {
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The last four bytes are the IPv4 address: an ending of 0a 00 00 01 is private and refused,
  // although the sixteen bytes as a whole match no IPv6 range below.
  if (std::memcmp(a, kMapped, 12) == 0) return public_v4(a + 12);
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kNat64, 12) == 0) return public_v4(a + 12);
  if (std::memcmp(a, kZero, 12) == 0) return false;  // IPv4-compatible, deprecated
  // Forms that carry an IPv4 address inside: a relay or gateway delivers to it.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && a[4] == 0x00 && a[5] == 0x01)
    return false;  // local-use NAT64 (64:ff9b:1::/48), its mapping is anyone's
  // The IPv4 address follows the two prefix bytes: 20 02 7f 00 00 01 carries 7f 00 00 01, which is
  // loopback and refused.
  if (a[0] == 0x20 && a[1] == 0x02) return public_v4(a + 2);           // 6to4
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) {  // Teredo: server, then the client obfuscated
    // The client's address is stored with its bits inverted: 80 ff ff fe turns back into 7f 00 00
    // 01, a loopback address. Both it and the server in bytes 4 to 7 must be public.
    const unsigned char client[4] = {static_cast<unsigned char>(a[12] ^ 0xff), static_cast<unsigned char>(a[13] ^ 0xff),
                                     static_cast<unsigned char>(a[14] ^ 0xff),
                                     static_cast<unsigned char>(a[15] ^ 0xff)};
    return public_v4(a + 4) && public_v4(client);
  }
  // The mask ignores the lowest bit, so first bytes fc and fd both match.
  if ((a[0] & 0xfe) == 0xfc) return false;                                         // unique local
  // The top two bits of the second byte tell the two fe ranges apart: 80 to bf is matched here, c0
  // to ff by the next test.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                         // link-local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;                         // site-local
  if (a[0] == 0xff) return false;                                                  // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  return true;
}

// Resolves the hop's host and checks every address: the CURLOPT_RESOLVE entry that pins the
// connection to them (empty for a literal address), or why the hop is refused.
Result<std::string> checked_hop_addresses(const std::string& url,
                                          const std::function<bool(std::string_view)>& allowed) {
  // libcurl's parser is used so that host and port are split by the same rules the transfer itself
  // will follow; a hand-made split could check one host and connect to another.
  CURLU* u = curl_url();
  if (u == nullptr) return fail("url parser unavailable");
  std::string host;
  std::string port;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    // The flag fills in the scheme's port when the URL names none, 443 for https, because a
    // resolve entry is keyed by host and port together.
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p != nullptr) port = p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  if (host.empty() || port.empty()) return fail(fmt::format("URL rejected: no host in {}", url));
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A literal address is connected to as it is, no lookup to pin (and libcurl cannot read an IPv6
  // literal in a resolve entry's host part): it is checked alone.
  unsigned char literal[16];
  if (::inet_pton(AF_INET, bare.c_str(), literal) == 1 || ::inet_pton(AF_INET6, bare.c_str(), literal) == 1) {
    // One of the two parses above succeeded, and an IPv6 text has a colon where an IPv4 one has
    // none, so the colon tells which form the bytes are in. Printing them back gives the predicate
    // a uniform spelling.
    const int family = bare.find(':') == std::string::npos ? AF_INET : AF_INET6;
    char text[INET6_ADDRSTRLEN] = {0};
    const std::string a = ::inet_ntop(family, literal, text, sizeof text) != nullptr ? text : bare;
    if (!allowed(a)) return fail(fmt::format("address {} of host {} not allowed", a, bare));
    // An empty pin is success: transfer() then sets no resolve entry.
    return std::string();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type; duplicates that
  // remain are dropped below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(bare.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
    return fail(fmt::format("Could not resolve host: {}", bare));
  }
  std::vector<std::string> addresses;
  std::optional<std::string> refused;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    std::string a = text;
    if (!allowed(a)) {
      // One refused address refuses the whole host, even if others would pass. The refusal is
      // stored and the loop left, rather than returned here, so that the result list is still
      // freed.
      refused = a;
      break;
    }
    std::string entry = ai->ai_family == AF_INET6 ? "[" + a + "]" : a;
    if (std::find(addresses.begin(), addresses.end(), entry) == addresses.end()) addresses.push_back(entry);
  }
  ::freeaddrinfo(found);
  if (refused) return fail(fmt::format("address {} of host {} not allowed", *refused, bare));
  if (addresses.empty()) return fail(fmt::format("Could not resolve host: {}", bare));
  // Host h on port 443 with IPv4 address A and IPv6 address B gives "h:443:A,[B]". libcurl then
  // connects to these without a lookup of its own, which might answer differently from the one
  // just checked.
  std::string pin = fmt::format("{}:{}:", bare, port);
  for (size_t i = 0; i < addresses.size(); ++i) pin += (i ? "," : "") + addresses[i];
  return pin;
}

// The scheme and host (brackets kept off an IPv6 literal) of a URL; empty texts when it does not parse.
std::pair<std::string, std::string> url_scheme_and_host(std::string_view url) {
  std::pair<std::string, std::string> out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr)
      out.first = ascii_lower(scheme);
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) out.second = host;
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  // inet_pton in loopback_host takes no brackets, so they must be off before the host is tested.
  std::string& h = out.second;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return out;
}

// Goes by the text alone, with no lookup: the name localhost, an IPv4 literal whose first byte is
// 127, or the IPv6 address ending in 1 after fifteen zero bytes. Another name is not loopback even
// if it resolves to such an address, and neither is an empty host.
bool loopback_host(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;
  unsigned char raw[16] = {0};
  if (::inet_pton(AF_INET, host.c_str(), raw) == 1) return raw[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(raw, kLoopback, 16) == 0;
  }
  return false;
}

// libcurl opens its connections inheritable; this one is close-on-exec from the start.
curl_socket_t open_cloexec_connection(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag as the socket is created leaves no moment in which another thread could start
  // a program that inherits it, as a later fcntl would.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// A URL that does not parse yields an empty host and so counts as not loopback.
bool is_loopback_url(std::string_view url) { return loopback_host(url_scheme_and_host(url).second); }

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  // The name is excluded because this question is about numeric addresses; loopback_host would
  // accept it.
  return ascii_lower(text) != "localhost" && loopback_host(text);
}

// A URL that does not parse has an empty scheme and is refused. When a host was found, the message
// names just scheme and host, leaving out path, query and user part.
Status check_token_url(std::string_view url) {
  const auto [scheme, host] = url_scheme_and_host(url);
  if (scheme == "https") return {};
  if (scheme == "http" && loopback_host(host)) return {};
  return fail(fmt::format("refusing to send credentials to {}: only https, or plain http to a loopback address",
                          host.empty() ? std::string(url) : scheme + "://" + host));
}

namespace {

// What one transfer sends beyond the URL and headers: GET when nothing is set.
struct Outgoing {
  // Null means no body at all, while a pointer to an empty text is still sent as a POST of length
  // zero.
  const std::string_view* body = nullptr;  // sent as a POST unless `method` says otherwise
  // Borrowed: the text must outlive the transfer. Setting it, even to GET, also turns redirect
  // following off.
  const char* method = nullptr;
  bool exact_headers = false;  // the general request's header rule
  bool no_body = false;        // HEAD
};

// The public calls differ only in what they put into Outgoing and in who takes the body;
// transfer() does the work. No curl handle is kept between calls or hops.
class CurlFetcher final : public HttpFetcher {
 public:
  CurlFetcher(HttpClientOptions options, HttpProxy proxy) : options_(std::move(options)), proxy_(std::move(proxy)) {}

  FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders& headers) override {
    return collect(url, headers, nullptr);
  }

  FetchResult<void> stream(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                           const ChunkHandler& on_chunk) override {
    return transfer(url, headers, on_head, on_chunk, Outgoing{});
  }

  FetchResult<HttpResponse> post(const std::string& url, const HttpHeaders& headers, std::string_view body) override {
    return collect(url, headers, &body);
  }

  FetchResult<HttpResponse> put(const std::string& url, const HttpHeaders& headers, std::string_view body) override {
    return collect(url, headers, &body, "PUT");
  }

  FetchResult<HttpResponse> del(const std::string& url, const HttpHeaders& headers) override {
    return collect(url, headers, nullptr, "DELETE");
  }

  FetchResult<void> request(const HttpRequest& request, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk) override {
    Outgoing out;
    // An empty body counts as none here, unlike in post() and put(), which pass their body on even
    // when it is empty.
    out.body = request.body.empty() ? nullptr : &request.body;
    out.method = request.method.c_str();
    out.exact_headers = true;
    out.no_body = request.method == "HEAD";
    return transfer(request.url, request.headers, on_head, on_chunk, out);
  }

 private:
  // The whole answer in memory; a body cut short after the head arrived is reported in `body_error`.
  FetchResult<HttpResponse> collect(const std::string& url, const HttpHeaders& headers,
                                    const std::string_view* post_body, const char* method = nullptr) {
    HttpResponse out;
    bool have_head = false;
    HeadHandler on_head = [&](const HttpResponseHead& h) -> Status {
      out.head = h;
      have_head = true;
      return {};
    };
    ChunkHandler on_chunk = [&](std::string_view c) -> Status {
      out.body.append(c);
      return {};
    };
    auto r = transfer(url, headers, on_head, on_chunk, Outgoing{post_body, method});
    if (!r) {
      // A failure after the head still returns a value, holding the part of the body that came, so
      // callers must look at body_error before relying on it. Going over the body cap ends here
      // too.
      if (r.error().kind == FetchFailure::Kind::Body && have_head) {
        out.body_error = r.error().text;
        return out;
      }
      return std::unexpected(r.error());
    }
    return out;
  }

  // A GET (redirects as the options say) or, with a body, a POST (or the method given) that never
  // follows one; a method without a body (DELETE, HEAD) never follows one either.
  FetchResult<void> transfer(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                             const ChunkHandler& on_chunk, const Outgoing& out) {
    const std::string_view* post_body = out.body;
    const char* method = out.method;
    // One time budget for the whole redirect chain: with 30 seconds in total and 12 spent on the
    // first hop, the second starts with 18.
    const auto deadline = Clock::now() + options_.total_timeout;
    std::string current = url;
    // A copy, because a redirect to another origin removes a header for the hops after it.
    HttpHeaders hop_headers = headers;
    for (int hop = 0;; ++hop) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Zero must stop here as well: libcurl reads a timeout of 0 as no limit, and the cast rounds
      // a last fraction of a millisecond down to 0.
      if (remaining.count() <= 0) {
        return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "operation timed out", current});
      }
      if (options_.plain_http_loopback_only) {
        // Checked on every hop, so an https URL cannot lead on to plain http on another machine.
        // The failure kind tells a bad starting URL from a refused redirect.
        if (auto st = check_token_url(current); !st) {
          return std::unexpected(FetchFailure{
              hop == 0 ? FetchFailure::Kind::Transport : FetchFailure::Kind::RedirectRefused, st.error(), current});
        }
      }
      std::string pinned;
      if (options_.address_allowed) {
        auto pin = checked_hop_addresses(current, options_.address_allowed);
        if (!pin) {
          return std::unexpected(FetchFailure{
              hop == 0 ? FetchFailure::Kind::Transport : FetchFailure::Kind::RedirectRefused, pin.error(), current});
        }
        pinned = *pin;
      }
      init_curl_once();
      CURL* h = curl_easy_init();
      if (h == nullptr)
        return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "curl_easy_init failed", current});
      curl_slist* resolve = pinned.empty() ? nullptr : curl_slist_append(nullptr, pinned.c_str());
      if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
      curl_slist* list = out.exact_headers ? exact_header_list(hop_headers) : plain_header_list(hop_headers);
      char errbuf[CURL_ERROR_SIZE] = {0};
      Transfer t;
      t.on_head = &on_head;
      t.on_chunk = &on_chunk;
      t.handle = h;
      t.follow = options_.follow_redirects && post_body == nullptr && method == nullptr;
      t.max_body = options_.max_body_bytes;
      curl_easy_setopt(h, CURLOPT_URL, current.c_str());
      if (post_body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body hold zero bytes and need no terminator. libcurl does not
        // copy what POSTFIELDS points to, so the view's data must stay valid until perform
        // returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        if (method != nullptr) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
      } else if (out.no_body) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (method != nullptr && std::string_view(method) != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
      }
      // libcurl must not follow by itself, or the next target would skip the scheme, address and
      // redirect checks of this loop.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
      // Keeps libcurl from using signals for its timeouts, which matters when transfers run on
      // several threads.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_connection);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
      // libcurl's own timeout spans the whole transfer, head and body. To restart the clock after
      // the head, the deadline is kept in the transfer and checked by on_progress, which libcurl
      // calls only with NOPROGRESS off.
      if (options_.restart_timeout_after_head) {
        t.own_deadline = true;
        t.total = options_.total_timeout;
        t.deadline = Clock::now() + remaining;
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
      } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      }
      if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
      if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_chunk);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      apply_proxy(h, proxy_);

      const CURLcode rc = curl_easy_perform(h);
      std::optional<FetchFailure> failure;
      std::string next;
      // The order matters: a handler's refusal and the cap both stop the transfer by a short
      // return, so rc is an error in those cases too and would hide the real reason if tested
      // first.
      if (t.callback_error) {
        failure = FetchFailure{FetchFailure::Kind::Callback, *t.callback_error, current};
      } else if (t.over_cap) {
        failure = FetchFailure{FetchFailure::Kind::Body,
                               fmt::format("response body larger than {} bytes", *options_.max_body_bytes), current};
      } else if (rc != CURLE_OK) {
        const std::string text = t.timed_out ? fmt::format("operation timed out after {} milliseconds", t.total.count())
                                             : curl_error_text(rc, errbuf);
        failure = FetchFailure{t.head_done ? FetchFailure::Kind::Body : FetchFailure::Kind::Transport, text, current};
      } else if (t.redirecting) {
        char* loc = nullptr;
        // libcurl gives the Location resolved against the current URL, so a relative target
        // arrives as a full URL for the checks below.
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) next = loc;
        if (next.empty()) {
          failure = FetchFailure{FetchFailure::Kind::Transport, "redirect without a usable location", current};
        }
      } else if (!t.head_done && on_head) {
        // A response that ended without its blank header line still has a status to report.
        t.head_done = true;
        if (auto s = on_head(head_of(t)); !s) failure = FetchFailure{FetchFailure::Kind::Callback, s.error(), current};
      }
      // The handle goes first because it still points to both lists. The failure holds its own
      // copies of the texts, so it outlives the cleanup.
      curl_easy_cleanup(h);
      curl_slist_free_all(list);
      curl_slist_free_all(resolve);
      if (failure) return std::unexpected(*failure);
      if (!t.redirecting) return {};

      // With a limit of 2, the redirects met on hops 0 and 1 are followed and the one on hop 2
      // fails; a limit of 0 refuses the first.
      if (hop + 1 > options_.max_redirects) {
        return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "too many redirects", current});
      }
      if (options_.redirect_allowed && !options_.redirect_allowed(next)) {
        return std::unexpected(
            FetchFailure{FetchFailure::Kind::RedirectRefused, fmt::format("redirect to {} refused", next), next});
      }
      // A credential meant for one origin never follows a redirect to another.
      if (!same_origin(current, next)) {
        // The header is gone for the rest of the chain, even if a later hop returns to the first
        // origin.
        std::erase_if(hop_headers, [](const auto& kv) { return ascii_lower(kv.first) == "authorization"; });
      }
      current = next;
    }
  }

  HttpClientOptions options_;
  HttpProxy proxy_;
};

}  // namespace

// These defaults let a fetcher that cannot send a method leave it out: the caller gets a Transport
// failure and nothing is sent.
FetchResult<HttpResponse> HttpFetcher::post(const std::string& url, const HttpHeaders&, std::string_view) {
  return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "this client cannot POST", url});
}

FetchResult<HttpResponse> HttpFetcher::put(const std::string& url, const HttpHeaders&, std::string_view) {
  return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "this client cannot PUT", url});
}

FetchResult<HttpResponse> HttpFetcher::del(const std::string& url, const HttpHeaders&) {
  return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "this client cannot DELETE", url});
}

FetchResult<void> HttpFetcher::request(const HttpRequest& request, const HeadHandler&, const ChunkHandler&) {
  return std::unexpected(FetchFailure{FetchFailure::Kind::Transport,
                                      fmt::format("this client cannot send {}", request.method), request.url});
}

// Names match whatever their case, and of repeated headers the first value is returned.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return std::nullopt;
}

HttpClientFactory curl_factory_with_proxy_choice(HttpProxyChoice choose_proxy) {
  // The proxy is chosen when a client is made and stays with it, so a changed setting reaches
  // clients made afterwards. Without a chooser a default HttpProxy is used.
  return [choose = std::move(choose_proxy)](const HttpClientOptions& options) -> Result<std::unique_ptr<HttpFetcher>> {
    return std::unique_ptr<HttpFetcher>(std::make_unique<CurlFetcher>(options, choose ? choose() : HttpProxy{}));
  };
}

// Takes a bare numeric address: a host name or a bracketed IPv6 literal parses as neither family
// and is therefore not public.
bool is_public_address(std::string_view address) {
  const std::string text(address);
  unsigned char raw[16] = {0};
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1) return public_v4(raw);
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) return public_v6(raw);
  return false;
}

std::optional<std::string> url_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before the search for @, so an @ in the path or query is not mistaken
  // for the end of a user part.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Scheme HTTPS with authority u@Host:8443 gives https and host:8443. The user part is dropped,
  // so two URLs that differ in it alone share an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return ascii_lower(url.substr(0, sep)) + "://" + ascii_lower(authority);
}

}  // namespace morvet
