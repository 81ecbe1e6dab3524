// Masking of a bundle's JSON entries: values masked, the document still JSON.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "doctor/bundle_redact.hpp"

namespace morvet {
namespace {

const std::vector<std::string> kKeys{"relay-key-123456"};

TEST(BundleRedact, JsonStaysJsonWithItsSpacing) {
  const std::string text = R"({"proxyUrl": "http://bob:hunter2@proxy.local:8080/x", "note": "two  blanks\nand relay-key-123456",
    "list": ["Bearer abcdefghijklmnop", "sk-aaaaaaaaaaaaaaaaaaaaaaaa"], "n": 3})";
  const std::string out = redact_bundle_json_text(text, kKeys);
  auto doc = parse_json(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_EQ((*doc)["proxyUrl"], "http://[REDACTED]@proxy.local:8080/x");
  EXPECT_EQ((*doc)["note"], "two  blanks\nand [REDACTED]");
  EXPECT_EQ((*doc)["list"], Json::array({"Bearer [REDACTED]", "[REDACTED]"}));
  EXPECT_EQ((*doc)["n"], 3);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST(BundleRedact, LinesAndTextThatIsNotJson) {
  const std::string lines = "{\"a\":\"relay-key-123456\"}\n[…truncated 3 bytes…]\n{\"b\": 1}\n";
  EXPECT_EQ(redact_bundle_json_text(lines, kKeys, true), "{\"a\":\"[REDACTED]\"}\n[…truncated 3 bytes…]\n{\"b\":1}\n");
  EXPECT_EQ(redact_bundle_json_text("not json relay-key-123456\nline", kKeys), "not json [REDACTED] line ");
  EXPECT_EQ(redact_bundle_string("https://example.com/a@b and ftp://u@h", kKeys),
            "https://example.com/a@b and ftp://[REDACTED]@h");
}

}  // namespace
}  // namespace morvet
