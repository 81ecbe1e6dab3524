// Status texts: every registered code has its standard reason phrase, other codes stay bare numbers.
#include <gtest/gtest.h>

#include "net/status_text.hpp"

namespace morvet {
namespace {

TEST(HttpStatusText, RegisteredCodesHaveTheirPhrase) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {304, "304 Not Modified"},
      {402, "402 Payment Required"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {529, "529"},
      {598, "598"},
      {599, "599 Network Connect Timeout Error"},
      {0, "0"},
      {-1, "-1"},
      {100000, "100000"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(net::http_status_text(code), text) << code;
}

}  // namespace
}  // namespace morvet
