// Media hosts served from 127.0.0.1: a client factory whose clients send "https://<host>/<path>" to
// "<local base>/<host>/<path>" over the real HTTP client, and remember the options they were built with.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_env/proxy.hpp"
#include "net/http_fetcher.hpp"

namespace morvet::test {

class LocalMediaHosts {
 public:
  explicit LocalMediaHosts(std::string base) : base_(std::move(base)) {}

  std::string local(const std::string& url) const {
    const size_t sep = url.find("://");
    return sep == std::string::npos ? url : base_ + "/" + url.substr(sep + 3);
  }
  // The options the code asked for (address and redirect rules included).
  std::vector<HttpClientOptions> options() const {
    std::lock_guard<std::mutex> g(mu_);
    return options_;
  }

  HttpClientFactory factory() {
    return [this](const HttpClientOptions& asked) -> Result<std::unique_ptr<HttpFetcher>> {
      {
        std::lock_guard<std::mutex> g(mu_);
        options_.push_back(asked);
      }
      HttpClientOptions here = asked;
      here.protocols = "http,https";
      here.address_allowed = is_loopback_address;
      here.redirect_allowed = {};
      auto inner = curl_client_factory()(here);
      if (!inner) return std::unexpected(inner.error());
      return std::unique_ptr<HttpFetcher>(std::make_unique<Rewriting>(std::move(*inner), this));
    };
  }

 private:
  struct Rewriting : HttpFetcher {
    Rewriting(std::unique_ptr<HttpFetcher> inner, const LocalMediaHosts* hosts) : inner_(std::move(inner)), hosts_(hosts) {}
    FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders& headers) override {
      return inner_->get(hosts_->local(url), headers);
    }
    FetchResult<void> stream(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                             const ChunkHandler& on_chunk) override {
      return inner_->stream(hosts_->local(url), headers, on_head, on_chunk);
    }
    std::unique_ptr<HttpFetcher> inner_;
    const LocalMediaHosts* hosts_;
  };
  std::string base_;
  mutable std::mutex mu_;
  std::vector<HttpClientOptions> options_;
};

}  // namespace morvet::test
