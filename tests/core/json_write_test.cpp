// The fast JSON writer gives exactly the serialiser's compact text, and refuses what the serialiser throws for.
#include <gtest/gtest.h>

#include <limits>

#include "core/json_write.hpp"

namespace morvet {
namespace {

// Takes the serialiser's own dump() as the expected text for append_json_compact, so the two are
// compared byte for byte over values chosen for their edge cases. The scan for unescaped runs,
// plain_json_run_end, is probed on its own with a stop byte at each position. Text that is not
// valid UTF-8 separates the writers: the compact one returns false, append_json throws, and
// append_json_sorted substitutes a replacement character.
TEST(JsonWrite, CompactTextIsTheSerialisersText) {
  const std::string long_plain(10000, 'x');
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      2.5e-8,
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "plain",
      "quote \" backslash \\ slash / del \x7f",
      every_control,
      "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
      long_plain + "\n" + long_plain + "\"",
      std::string("nul \0 inside", 12),
      Json::array(),
      Json::object(),
      Json::parse(R"({"z":1,"a":[1,2.5,"x",{"k\n":null}],"m":{"":{}},"t":true})"),
      Json{{"session\t", "s1"}, {"text", "a\"b"}, {"list", Json::array({Json::array(), Json::object()})}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    // Text already in the buffer has to survive, since the writer appends rather than assigns.
    std::string out = "prefix:";
    ASSERT_TRUE(append_json_compact(out, v));
    EXPECT_EQ(out, "prefix:" + v.dump());
  }
}

// The plain run ends at the first byte a string escapes, wherever it falls in the blocks the scan takes,
// and never at a byte it keeps (DEL, UTF-8 bytes).
TEST(JsonWrite, PlainRunEndsAtTheFirstEscapedByte) {
  for (const char stop : {'"', '\\', '\0', '\n', '\x1f'}) {
    for (size_t size = 0; size <= 40; ++size) {
      // When at equals size no stop byte is placed, so the expected end is the end of the text.
      for (size_t at = 0; at <= size; ++at) {
        std::string text(size, 'a');
        // Index 0 gets \xC3, 3 gets DEL, 6 gets \xC3 again. The stop byte is written afterwards,
        // so it wins where both fall on one index.
        for (size_t i = 0; i < size; i += 3) text[i] = i % 2 ? '\x7f' : '\xC3';
        if (at < size) text[at] = stop;
        const char* end = plain_json_run_end(text.data(), text.data() + text.size());
        EXPECT_EQ(static_cast<size_t>(end - text.data()), at) << "size " << size << " stop " << int(stop);
      }
    }
  }
}

TEST(JsonWrite, InvalidUtf8IsRefusedAndNothingIsWritten) {
  // In order: a lead byte cut short, an overlong form, a surrogate, a code point above U+10FFFF,
  // and two stray bytes.
  const std::vector<std::string> bad = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok \xFF", "\x80"};
  for (const auto& b : bad) {
    // In the array the bad text follows a valid element, so a refusal must leave no trace of the
    // part that could be written.
    for (const Json& v : {Json(b), Json::array({1, b}), Json{{"k", b}}, Json{{b, 1}}}) {
      std::string out = "kept";
      EXPECT_FALSE(append_json_compact(out, v));
      EXPECT_EQ(out, "kept");
      EXPECT_THROW((void)v.dump(), Json::type_error);
      EXPECT_THROW(append_json(out, v), Json::type_error);
    }
  }
}

TEST(JsonWrite, SortedFormOrdersKeysAtEveryDepthAndReplacesBadText) {
  const Json v = Json::parse(R"({"b":1,"a":{"z":[{"y":2,"x":null}],"Z":"q"},"é":true,"A":1.5})");
  std::string out = "prefix:";
  append_json_sorted(out, v);
  // Keys order by byte value: A is 0x41, a is 0x61, and é begins with 0xC3, so it comes last.
  EXPECT_EQ(out, R"(prefix:{"A":1.5,"a":{"Z":"q","z":[{"x":null,"y":2}]},"b":1,"é":true})");
  out.clear();
  append_json_sorted(out, Json{{"k", "ok \xFF"}});
  EXPECT_EQ(out, "{\"k\":\"ok \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace morvet
