// The long-connection frame codec: fixed bytes, round trips and the decoder's failures.
#include "remote_im/pb_frame.hpp"

#include <gtest/gtest.h>

namespace morvet {
namespace {

// Taking ints lets callers write values above 0x7F without a cast, and pushing byte by byte keeps
// zero bytes, at which a string built from a plain literal would end.
std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PbFrame, ThePingHasItsFixedBytesAndDecodesBack) {
  PbFrame ping;
  ping.service = 5;
  ping.headers = {{"type", "ping"}};
  // Fields 1, 2 and 4 are written although they are zero (08 00, 10 00, 20 00). The header is 2A
  // with length 0C, that is 12 bytes: 0A 04 "type" and 12 04 "ping", 2 + 4 + 2 + 4.
  const std::string want = hex_bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x05, 0x20, 0x00, 0x2A, 0x0C, 0x0A, 0x04, 0x74, 0x79, 0x70,
                                      0x65, 0x12, 0x04, 0x70, 0x69, 0x6E, 0x67});
  EXPECT_EQ(encode_frame(ping), want);
  EXPECT_EQ(*decode_frame(want), ping);
}

TEST(PbFrame, NegativeServiceEmptyHeaderAndFullRoundTrip) {
  PbFrame f;
  f.service = -1;
  const std::string bytes = encode_frame(f);
  // A negative number is sign-extended to 64 bits, so -1 takes ten varint bytes, nine FF and a
  // final 01. Offset 4 skips fields 1 and 2 at two bytes each, and 11 is the tag plus those ten.
  EXPECT_EQ(bytes.substr(4, 11), hex_bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(decode_frame(bytes)->service, -1);

  PbFrame empty_header;
  empty_header.headers = {{"", ""}};
  // An empty key and value are still written, each as a tag with length 0, which makes the header
  // 4 bytes long.
  EXPECT_TRUE(encode_frame(empty_header).ends_with(hex_bytes({0x2A, 0x04, 0x0A, 0x00, 0x12, 0x00})));

  PbFrame full;
  full.first_id = UINT64_MAX;
  full.second_id = 300;
  full.frame_kind = 1;
  // The repeated "type" checks that headers stay an ordered list; a map would lose one of the two.
  full.headers = {{"type", "event"}, {"type", "again"}, {"sum", "2"}};
  full.aux_6 = "";
  // The explicit length of 8 keeps the zero byte after the seven characters of JSON.
  full.payload = std::string("{\"a\":1}\0", 8);
  full.aux_9 = "x";
  EXPECT_EQ(*decode_frame(encode_frame(full)), full);
  // No field is required, so empty input is a valid frame of defaults and not an error.
  EXPECT_EQ(*decode_frame(""), PbFrame{});
}

TEST(PbFrame, UnknownAndMistypedFieldsAreSkippedAndRepeatsTakeTheLater) {
  // A tag is the field number times 8 plus the wire type: 1A is field 3 with type 2, and A5 01 is
  // 165, field 20 with type 5.
  std::string in = hex_bytes({0x08, 0x01, 0x08, 0x02});           // field 1 twice
  in += hex_bytes({0x1A, 0x02, 0x07, 0x07});                       // field 3 as bytes: skipped
  in += hex_bytes({0xA5, 0x01, 0x01, 0x02, 0x03, 0x04});           // field 20, 32-bit: skipped
  in += hex_bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8});                 // field 1, 64-bit: skipped
  auto f = decode_frame(in);
  ASSERT_TRUE(f) << f.error();
  // The later 2 replaces the 1, and the 64-bit field 1 that follows is skipped without touching
  // it.
  EXPECT_EQ(f->first_id, 2u);
  EXPECT_EQ(f->service, 0);
}

TEST(PbFrame, DecoderFailuresNameTheirCause) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The overflow case has a tenth varint byte that still asks for another. Of the two "truncated
  // bytes" cases, the first runs out in the outer length (5 with one byte left) and the second in
  // the header inside it. The UTF-8 index counts from the start of the string, not of the frame:
  // 61 FF 62 fails at 1.
  const std::vector<Case> cases = {
      {hex_bytes({0x08, 0x80}), "truncated varint"},
      {hex_bytes({0x08}), "truncated varint"},
      {hex_bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}), "varint overflow"},
      {hex_bytes({0x2A, 0x05, 0x0A}), "truncated bytes"},
      {hex_bytes({0x2A, 0x03, 0x0A, 0x05, 0x61}), "truncated bytes"},
      {hex_bytes({0x0B}), "unknown wire 3"},
      {hex_bytes({0x09, 1, 2}), "skip64"},
      {hex_bytes({0x0D, 1}), "skip32"},
      {hex_bytes({0x2A, 0x05, 0x12, 0x03, 0x61, 0xFF, 0x62}), "invalid utf-8 sequence of 1 bytes from index 1"},
      {hex_bytes({0x32, 0x02, 0x61, 0xE4}), "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.bytes);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(PbFrame, ServiceIdComesFromTheFirstPieceOfThatName) {
  EXPECT_EQ(parse_service_id("wss://h/ws?a=1&service_id=12&service_id=13"), 12);
  EXPECT_EQ(parse_service_id("wss://h/ws?service_id=-7"), -7);
  // The first piece decides even when it is unusable: "x" ends the search and the 5 after it is
  // not tried.
  EXPECT_EQ(parse_service_id("wss://h/ws?service_id=x&service_id=5"), std::nullopt);
  EXPECT_EQ(parse_service_id("wss://h/ws?service_id&a=1"), std::nullopt);
  // The number is beyond the 32-bit range, and gives no id rather than a wrapped one.
  EXPECT_EQ(parse_service_id("wss://h/ws?service_id=99999999999"), std::nullopt);
  EXPECT_EQ(parse_service_id("wss://h/ws"), std::nullopt);
}

}  // namespace
}  // namespace morvet
