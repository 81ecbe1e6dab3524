// Addresses as a browser serialises them: the forms people type and paste, and the ones refused.
#include <gtest/gtest.h>

#include "core/whatwg_url.hpp"
#include "support/browser_url_cases.hpp"

namespace morvet {
namespace {

TEST(WhatwgUrl, SerialisesAsABrowserDoes) {
  for (const auto& c : test::kBrowserUrls) {
    auto u = parse_whatwg_url(c.input);
    if (*c.href == '\0') {
      EXPECT_FALSE(u) << c.input << " gave " << (u ? u->href() : "");
    } else {
      ASSERT_TRUE(u) << c.input << ": " << u.error();
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(WhatwgUrl, PartsOfAProxyAddress) {
  auto u = parse_whatwg_url("socks5h://user:secret@Proxy.Example:1080");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "socks5h");
  EXPECT_EQ(u->host, "Proxy.Example");  // a non-special scheme keeps its host as written
  EXPECT_EQ(u->port, 1080);
  EXPECT_EQ(u->password, "secret");
  auto idn = parse_whatwg_url("http://prøxy.example:3128");
  ASSERT_TRUE(idn) << idn.error();
  EXPECT_EQ(idn->host, "xn--prxy-hra.example");
  EXPECT_EQ(idn->port, 3128);
}

}  // namespace
}  // namespace morvet
