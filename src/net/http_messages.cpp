// A request's header look-up and the standard answers.
#include "net/http_messages.hpp"

#include <boost/beast/core/string.hpp>

namespace morvet::net {

// Linear scan in stored order: a repeated header yields a copy of its first value, and an empty
// value stays distinct from an absent header.
std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, lower_name)) return v;
  }
  return std::nullopt;
}

// Leaves `file`, `raw` and `stream` unset, since each would take the place of `body`.
HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse websocket_upgrade_refusal() { return HttpResponse::text(426, "WebSocket upgrade required"); }

}  // namespace morvet::net
