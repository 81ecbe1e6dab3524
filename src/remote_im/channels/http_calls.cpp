// The remote IM HTTP client and its request helpers.
#include "remote_im/channels/http_calls.hpp"

#include "agent_env/proxy.hpp"
#include "core/form_decode.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace {

constexpr size_t kMinScrubbedSecretBytes = 6;

Result<HttpResponse> im_outcome(FetchResult<HttpResponse> r, const std::vector<std::string>& secrets) {
  if (!r) return fail(scrub_secrets(r.error().text, secrets));
  return std::move(*r);
}

}  // namespace

HttpClientOptions im_http_client_options() {
  HttpClientOptions o;
  o.user_agent = kImUserAgent;
  o.total_timeout = kImRequestTimeout;
  o.connect_timeout = kImRequestTimeout;
  // Self-hosted endpoints (OneBot frameworks, Matrix homeservers) are often plain http.
  o.protocols = "http,https";
  return o;
}

Result<std::shared_ptr<HttpFetcher>> im_http_client() {
  auto built = curl_client_factory()(im_http_client_options());
  if (!built) return fail(built.error());
  return std::shared_ptr<HttpFetcher>(std::move(*built));
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // A very short value occurs by chance; masking it would garble the text and mark where it is.
    if (s.size() < kMinScrubbedSecretBytes) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

std::string url_part(std::string_view value, std::string_view also_keep) {
  return percent_encode_component(value, also_keep);
}

std::string im_status_text(long status) {
  std::string t = net::http_status_text(status);
  if (t == std::to_string(status)) t += " <unknown status code>";
  return t;
}

Result<HttpResponse> im_get(HttpFetcher& client, const std::string& url, const HttpHeaders& headers,
                            const std::vector<std::string>& secrets) {
  return im_outcome(client.get(url, headers), secrets);
}

Result<HttpResponse> im_post(HttpFetcher& client, const std::string& url, const HttpHeaders& headers,
                             std::string_view body, const std::vector<std::string>& secrets) {
  return im_outcome(client.post(url, headers, body), secrets);
}

Result<HttpResponse> im_post_json(HttpFetcher& client, const std::string& url, HttpHeaders headers,
                                  const Json& body, const std::vector<std::string>& secrets) {
  headers.emplace_back("Content-Type", "application/json");
  return im_outcome(client.post(url, headers, compact_json(body)), secrets);
}

Result<HttpResponse> im_put_json(HttpFetcher& client, const std::string& url, HttpHeaders headers,
                                 const Json& body, const std::vector<std::string>& secrets) {
  headers.emplace_back("Content-Type", "application/json");
  return im_outcome(client.put(url, headers, compact_json(body)), secrets);
}

Result<HttpResponse> im_post_form(HttpFetcher& client, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::vector<std::string>& secrets) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += percent_encode_component(k) + "=" + percent_encode_component(v);
  }
  return im_outcome(client.post(url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body), secrets);
}

}  // namespace morvet
