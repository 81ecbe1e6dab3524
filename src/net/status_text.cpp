// Reason phrases from Boost.Beast's table of the registered status codes.
#include "net/status_text.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace morvet::net {

std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  if (status < 100 || status > 999) return fmt::format("{}", status);
  const http::status code = http::int_to_status(static_cast<unsigned>(status));
  if (code == http::status::unknown) return fmt::format("{}", status);
  const auto reason = http::obsolete_reason(code);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace morvet::net
