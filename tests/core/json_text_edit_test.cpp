// One string member set in a JSON object's text: the value there, or the members added, and every
// other byte as it was; a text that is no strict JSON object, or a step that is no object, is refused.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "core/json_text_edit.hpp"

namespace morvet {
namespace {

// Two steps, so the cases can lack the outer object, the inner member or both.
const std::vector<std::string> kPath = {"permissions", "defaultMode"};

TEST(JsonTextEdit, SetsTheOneValueAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    const char* text;
    // The whole text is expected, not an equal document: the 30-digit number and `1.0` must come
    // back digit for digit, which a parse and dump through doubles would not promise. An added
    // member takes the whitespace before its object's first member, as with the newline and four
    // spaces before `"allow"`; an object made for the path is written on one line.
    const char* want;
  } cases[] = {
      {"replaced, layout kept",
       "{\n    \"permissions\" : {\"allow\": [\"Bash(ls)\"],\"defaultMode\":\"acceptEdits\" },\n\"n\": 123456789012345678901234567890, \"f\": 1.0}",
       "{\n    \"permissions\" : {\"allow\": [\"Bash(ls)\"],\"defaultMode\":\"default\" },\n\"n\": 123456789012345678901234567890, \"f\": 1.0}"},
      {"a value of another type replaced", R"({"permissions": {"defaultMode": null}})",
       R"({"permissions": {"defaultMode": "default"}})"},
      {"added to its object in the first member's layout", "{\n  \"permissions\": {\n    \"allow\": []\n  }\n}",
       "{\n  \"permissions\": {\n    \"allow\": [],\n    \"defaultMode\": \"default\"\n  }\n}"},
      {"the object added at the end", "{\n  \"env\": {\"A\": \"{\\\"permissions\\\": 1}\"},\n  \"hooks\": {}\n}",
       "{\n  \"env\": {\"A\": \"{\\\"permissions\\\": 1}\"},\n  \"hooks\": {},\n  \"permissions\": {\"defaultMode\": "
       "\"default\"}\n}"},
      {"into an empty object", " {} ", R"( {"permissions": {"defaultMode": "default"}} )"},
      {"into an empty permissions", R"({"permissions":{}})", R"({"permissions":{"defaultMode": "default"}})"},
      {"a key written with an escape is the same key", R"({"perm\u0069ssions": {"defaultMode": "auto"}})",
       R"({"perm\u0069ssions": {"defaultMode": "default"}})"},
      {"the same key elsewhere is not the one",
       R"({"env": {"defaultMode": "x"}, "permissions": {"x": {"defaultMode": "y"}}})",
       R"({"env": {"defaultMode": "x"}, "permissions": {"x": {"defaultMode": "y"}, "defaultMode": "default"}})"},
      {"the value already there: the text as it was", "{\"permissions\":{\"defaultMode\":\"default\"}}\n",
       "{\"permissions\":{\"defaultMode\":\"default\"}}\n"},
  };
  for (const auto& c : cases) {
    auto out = set_json_text_string(c.text, kPath, "default");
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.name;
    auto read = parse_json_strict(*out);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
  }
  // The value is written as a JSON string, whatever it holds.
  auto quoted = set_json_text_string("{}", {"k"}, "a\"b\n");
  ASSERT_TRUE(quoted.has_value());
  // The quote and the line break each come out as a backslash escape, so the value can't end its
  // string early.
  EXPECT_EQ(*quoted, R"({"k": "a\"b\n"})");
}

TEST(JsonTextEdit, RefusesWhatIsNoObjectToSetItIn) {
  struct Case {
    const char* name;
    // Owns its text, since the deeply nested case is built at run time and a pointer into that
    // temporary would dangle.
    std::string text;
    // A part of the error, searched for below, so the rest of the message is free to change. `[1]`
    // parses and is refused for its type, while the 300 nested arrays, also no object, fail as
    // `not JSON`: the parse, with its depth limit, comes before the type check.
    const char* says;
  } cases[] = {
      {"an array", "[1]", "not a JSON object"},
      {"a string", "\"x\"", "not a JSON object"},
      {"cut short", "{\"permissions\": {", "not JSON"},
      {"a key twice", R"({"permissions": {}, "permissions": {}})", "not JSON"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "not JSON"},
      {"text after it", "{} x", "not JSON"},
      {"empty", "", "not JSON"},
      {"permissions an array", R"({"permissions": ["defaultMode"]})", "`permissions` is not an object"},
      {"nested too deep", std::string(300, '[') + std::string(300, ']'), "not JSON"},
  };
  for (const auto& c : cases) {
    auto out = set_json_text_string(c.text, kPath, "default");
    // Stops the test on an unexpected success, because the next line reads `error()`, which only a
    // refused edit holds.
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_NE(out.error().find(c.says), std::string::npos) << c.name << ": " << out.error();
  }
}

}  // namespace
}  // namespace morvet
