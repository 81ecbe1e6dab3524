// Base64 encodings against the RFC 4648 vectors, and decoding what the standard one writes.
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace morvet {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over ends in "==", two end in "=",
  // none needs no padding.
  const std::pair<const char*, const char*> cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded) << plain;
    EXPECT_EQ(decode_base64_strict(coded).value(), plain) << coded;
  }
  // The explicit length keeps the leading NUL, which would otherwise end the literal and leave an
  // empty string.
  const std::string bytes("\x00\xff\xfe\x80", 4);
  EXPECT_EQ(decode_base64_strict(base64_encode(bytes)).value(), bytes);
}

TEST(Base64, UrlSafeEncodingUsesDashAndUnderscoreWithoutPadding) {
  // Bits 111110 111111 1111(00) give 62, 63 and 60: the first two are where the alphabets differ.
  EXPECT_EQ(base64url_encode_nopad(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64url_encode_nopad("f"), "Zg");
  EXPECT_EQ(base64url_encode_nopad("fo"), "Zm8");
  EXPECT_EQ(base64url_encode_nopad("foobar"), "Zm9vYmFy");
  // Ten full groups give 40 characters and the last two bytes give 3; padding would make it 44.
  EXPECT_EQ(base64url_encode_nopad(std::string(32, '\x01')).size(), 43u);
}

TEST(Base64, EitherAlphabetPaddedOrNotDecodes) {
  const std::string bytes("\xfb\xff\x01", 3);
  for (const char* coded : {"+/8B", "-_8B"}) EXPECT_EQ(decode_base64_either_alphabet(coded).value(), bytes) << coded;
  EXPECT_EQ(decode_base64_either_alphabet("Zg").value(), "f");
  EXPECT_EQ(decode_base64_either_alphabet("Zg==").value(), "f");
  // Length and padding are well formed here, so '!', in neither alphabet, is what must fail.
  EXPECT_FALSE(decode_base64_either_alphabet("Z!=="));
}

}  // namespace
}  // namespace morvet
