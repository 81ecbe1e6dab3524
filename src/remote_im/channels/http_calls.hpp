// The remote IM HTTP client and the request helpers every channel and sender shares.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr const char* kImUserAgent = "Morvet GUI-RemoteIM/1.0";
inline constexpr std::chrono::seconds kImRequestTimeout{30};

// The options every remote IM client is built with (user agent, one 30 s limit per request).
HttpClientOptions im_http_client_options();

// A new client with the workbench's proxy decision applied, or the builder's error.
Result<std::shared_ptr<HttpFetcher>> im_http_client();

// One request's outcome as the senders use it: the response, or the client's description of the
// failure without the URL and with every text of `secrets` replaced by "***".
Result<HttpResponse> im_get(HttpFetcher& client, const std::string& url, const HttpHeaders& headers,
                            const std::vector<std::string>& secrets = {});
Result<HttpResponse> im_post(HttpFetcher& client, const std::string& url, const HttpHeaders& headers,
                             std::string_view body, const std::vector<std::string>& secrets = {});
Result<HttpResponse> im_post_json(HttpFetcher& client, const std::string& url, HttpHeaders headers,
                                  const Json& body, const std::vector<std::string>& secrets = {});
Result<HttpResponse> im_put_json(HttpFetcher& client, const std::string& url, HttpHeaders headers,
                                 const Json& body, const std::vector<std::string>& secrets = {});
// A form body, keys in the order given, URL-encoded.
Result<HttpResponse> im_post_form(HttpFetcher& client, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::vector<std::string>& secrets = {});

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string im_status_text(long status);

// The compact JSON text of `value`; invalid UTF-8 in a string becomes U+FFFD instead of failing.
std::string compact_json(const Json& value);

// `text` with every secret (of six bytes or more) replaced by "***".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// A value as one URL path segment or query value: everything but the unreserved characters and
// those in `also_keep` percent-encoded.
std::string url_part(std::string_view value, std::string_view also_keep = {});

}  // namespace morvet
