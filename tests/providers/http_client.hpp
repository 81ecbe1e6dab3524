// A small curl client for the provider tests: one request, the status, content type and body.
#pragma once
#include <curl/curl.h>

#include <functional>
#include <string>
#include <vector>

namespace morvet::test {

struct HttpReply {
  long status = 0;
  std::string content_type;
  std::string body;
  CURLcode code = CURLE_OK;
  std::string error;
};

// on_data sees every piece of the body as it arrives.
inline HttpReply http_call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                           const std::string& body = {}, std::function<void(const std::string&)> on_data = {},
                           long timeout_ms = 20000) {
  struct Ctx {
    HttpReply* reply;
    std::function<void(const std::string&)>* on_data;
  };
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  Ctx ctx{&reply, &on_data};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
    auto* x = static_cast<Ctx*>(u);
    std::string piece(p, s * n);
    x->reply->body += piece;
    if (*x->on_data) (*x->on_data)(piece);
    return s * n;
  });
  reply.code = curl_easy_perform(c);
  reply.error = curl_easy_strerror(reply.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) reply.content_type = ct;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace morvet::test
