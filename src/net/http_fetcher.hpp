// The one HTTP client: GET with headers, redirects followed by hand under a predicate, a streamed or
// collected body, and a general request of any method. libcurl stays inside the .cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace morvet {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The limits a client starts from; each caller narrows them in its options.
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{20000};
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{600000};

// How one client behaves for all its requests.
struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  std::chrono::milliseconds total_timeout = kHttpTotalTimeout;
  // A response body past this many bytes stops the transfer as a Body failure. Nothing: no cap.
  std::optional<uint64_t> max_body_bytes;
  // The total time starts again once the head handler has returned (a caller that waits on the user
  // there does not eat the body's time).
  bool restart_timeout_after_head = false;
  bool follow_redirects = false;
  int max_redirects = 10;
  // Consulted before every redirect hop; a refused target is never contacted. Empty: every target.
  std::function<bool(std::string_view url)> redirect_allowed;
  // The URL schemes the client speaks at all ("https", or "http,https" where loopback tests need it).
  std::string protocols = "https";
  // Consulted on every hop, the first included, for each address the host resolves to (numeric text,
  // "10.0.0.1" or "::1"); one refused address refuses the hop before it is contacted, and the connection
  // is pinned to the checked addresses. Empty: no check. `is_public_address` is the usual choice.
  std::function<bool(std::string_view address)> address_allowed;
  // For clients that carry a login or token: plain http goes only to a loopback host ("localhost",
  // 127.0.0.0/8, ::1); any other http hop, the first included, is refused before it is contacted.
  bool plain_http_loopback_only = false;
};

// The refusal of a plain-http URL to a host that is not a loopback one, as such a client words it;
// nothing for https or a loopback host.
Status check_token_url(std::string_view url);

// Whether the URL's host is "localhost", 127.0.0.0/8 or ::1; and whether a numeric address is one of those.
bool is_loopback_url(std::string_view url);
bool is_loopback_address(std::string_view address);

// False for loopback, private, link-local, unspecified, multicast and other non-global ranges (IPv4,
// IPv6, and IPv4 mapped into IPv6), and for text that is not a numeric address.
bool is_public_address(std::string_view address);

struct HttpResponseHead {
  long status = 0;
  std::string final_url;                   // the URL that answered, after any redirects
  HttpHeaders headers;                     // of the final response, in arrival order, values trimmed
  std::optional<uint64_t> content_length;  // only when the response announced it

  // The first value of the header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
  // Set when the body could not be read to its end (connection lost, time-out); `body` holds what came.
  std::optional<std::string> body_error;
};

struct FetchFailure {
  enum class Kind {
    Transport,        // no response: connect, TLS, time-out before the headers
    Body,             // the response came, its body did not finish
    Callback,         // the caller's own handler stopped the transfer with `text`
    RedirectRefused,  // a redirect to `url` that the client's predicate refused
  };
  Kind kind = Kind::Transport;
  std::string text;
  std::string url;
};

template <class T>
using FetchResult = std::expected<T, FetchFailure>;

// One request as the caller words it: any method, the headers sent exactly as given (in order,
// repeats kept, an empty value sent empty), none of the client's own beyond what the transport needs
// (Host, the body's length). A HEAD asks for no body.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string_view body;  // sent when not empty
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;

  // The whole response in memory. Transport failures and refused redirects are failures; a body cut
  // short is a response with `body_error`.
  virtual FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders& headers) = 0;

  // Streams the final response's body: `on_head` once its headers are in, then `on_chunk` per piece.
  // An error from either handler stops the transfer and comes back as a Callback failure.
  using HeadHandler = std::function<Status(const HttpResponseHead&)>;
  using ChunkHandler = std::function<Status(std::string_view)>;
  virtual FetchResult<void> stream(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) = 0;

  // POST of `body` (an empty one sends no body), the whole response in memory; redirects are not
  // followed, the 3xx comes back as it is. Clients that only fetch leave the default, which fails.
  virtual FetchResult<HttpResponse> post(const std::string& url, const HttpHeaders& headers, std::string_view body);
  // PUT of `body`, like post().
  virtual FetchResult<HttpResponse> put(const std::string& url, const HttpHeaders& headers, std::string_view body);
  // DELETE without a body, like post() otherwise.
  virtual FetchResult<HttpResponse> del(const std::string& url, const HttpHeaders& headers);

  // The general request, its response streamed like stream(); redirects are never followed.
  virtual FetchResult<void> request(const HttpRequest& request, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk);
};

// Builds one client per use; tests hand in a factory of fakes.
using HttpClientFactory = std::function<Result<std::unique_ptr<HttpFetcher>>(const HttpClientOptions&)>;

// The proxy a client's requests take, as its owner decided it.
struct HttpProxy {
  enum class Mode {
    Inherit,  // libcurl's own reading of the proxy variables
    Direct,   // no proxy, whatever the environment says
    Use,      // `url`, except for the hosts of `bypass` (comma-separated)
  };
  Mode mode = Mode::Inherit;
  std::string url;
  std::string bypass;
};
using HttpProxyChoice = std::function<HttpProxy()>;

// The libcurl client; `choose_proxy` is asked once for each client built (none: Inherit).
HttpClientFactory curl_factory_with_proxy_choice(HttpProxyChoice choose_proxy);

// scheme://host[:port] of a URL in lower case, or nothing when it has no "//" authority.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace morvet
