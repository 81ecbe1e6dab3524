// A scripted HttpFetcher for the installer and update-check tests: replies by URL, every request and
// every client's options recorded. No socket is opened.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_fetcher.hpp"

namespace morvet::test {

struct FakeReply {
  long status = 200;
  std::string body = {};
  bool announce_length = true;
  std::optional<uint64_t> content_length = std::nullopt;  // overrides the body's size when set
  HttpHeaders headers = {};
  std::vector<std::string> redirects = {};  // hops a following client goes through, in order
  std::optional<std::string> transport_error = std::nullopt;
  std::optional<std::string> body_error = std::nullopt;  // the body is sent, then the stream fails
  size_t chunk = 65536;
};

struct FakeRequest {
  std::string url;
  HttpHeaders headers;
  size_t client = 0;  // index into FakeHttp::clients()
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

class FakeHttp : public std::enable_shared_from_this<FakeHttp> {
 public:
  // Replies for one URL, used in order; the last one repeats. An unknown URL answers 404.
  void on(const std::string& url, std::vector<FakeReply> replies) {
    std::lock_guard g(mu_);
    routes_[url] = std::deque<FakeReply>(replies.begin(), replies.end());
  }
  void on(const std::string& url, FakeReply reply) { on(url, std::vector<FakeReply>{std::move(reply)}); }

  std::vector<FakeRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.url);
    return out;
  }
  std::vector<HttpClientOptions> clients() const {
    std::lock_guard g(mu_);
    return clients_;
  }
  std::optional<std::string> build_error;

  HttpClientFactory factory() {
    auto self = shared_from_this();
    return [self](const HttpClientOptions& o) -> Result<std::unique_ptr<HttpFetcher>> {
      if (self->build_error) return fail(*self->build_error);
      std::lock_guard g(self->mu_);
      self->clients_.push_back(o);
      return std::unique_ptr<HttpFetcher>(std::make_unique<Fetcher>(self, o, self->clients_.size() - 1));
    };
  }

 private:
  FakeReply next(const std::string& url, const HttpHeaders& headers, size_t client) {
    std::lock_guard g(mu_);
    requests_.push_back({url, headers, client});
    auto it = routes_.find(url);
    if (it == routes_.end() || it->second.empty()) return FakeReply{404, "not found"};
    FakeReply r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }

  class Fetcher : public HttpFetcher {
   public:
    Fetcher(std::shared_ptr<FakeHttp> http, HttpClientOptions o, size_t index)
        : http_(std::move(http)), options_(std::move(o)), index_(index) {}

    FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders& headers) override {
      HttpResponse out;
      bool have_head = false;
      auto r = stream(
          url, headers,
          [&](const HttpResponseHead& h) -> Status {
            out.head = h;
            have_head = true;
            return {};
          },
          [&](std::string_view c) -> Status {
            out.body.append(c);
            return {};
          });
      if (!r) {
        if (r.error().kind == FetchFailure::Kind::Body && have_head) {
          out.body_error = r.error().text;
          return out;
        }
        return std::unexpected(r.error());
      }
      return out;
    }

    FetchResult<void> stream(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                             const ChunkHandler& on_chunk) override {
      FakeReply r = http_->next(url, headers, index_);
      if (r.transport_error) return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, *r.transport_error, url});
      std::string final_url = url;
      if (options_.follow_redirects) {
        for (const auto& hop : r.redirects) {
          if (options_.redirect_allowed && !options_.redirect_allowed(hop)) {
            return std::unexpected(FetchFailure{FetchFailure::Kind::RedirectRefused, "redirect to " + hop + " refused", hop});
          }
          final_url = hop;
        }
      }
      HttpResponseHead head;
      head.status = r.status;
      head.final_url = final_url;
      head.headers = r.headers;
      if (r.content_length) {
        head.content_length = r.content_length;
      } else if (r.announce_length) {
        head.content_length = r.body.size();
      }
      if (auto s = on_head(head); !s) return std::unexpected(FetchFailure{FetchFailure::Kind::Callback, s.error(), url});
      for (size_t i = 0; i < r.body.size(); i += r.chunk) {
        if (auto s = on_chunk(std::string_view(r.body).substr(i, r.chunk)); !s) {
          return std::unexpected(FetchFailure{FetchFailure::Kind::Callback, s.error(), url});
        }
      }
      if (r.body_error) return std::unexpected(FetchFailure{FetchFailure::Kind::Body, *r.body_error, url});
      return {};
    }

   private:
    std::shared_ptr<FakeHttp> http_;
    HttpClientOptions options_;
    size_t index_;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> routes_;
  std::vector<FakeRequest> requests_;
  std::vector<HttpClientOptions> clients_;
};

}  // namespace morvet::test
