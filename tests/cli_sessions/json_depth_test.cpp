// The depth limit on outside JSON: the scan itself, and the parse sites that read peers, files and requests.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "acp/launch.hpp"
#include "providers/cc_switch.hpp"
#include "cli_sessions/search.hpp"
#include "cli_sessions/store.hpp"
#include "core/json_strict.hpp"
#include "permissions/project_permissions.hpp"
#include "providers/probe.hpp"
#include "cli_sessions/transcript_import.hpp"

namespace morvet {
namespace {

// Builds deeply nested JSON text and checks that it is refused before a parser or a later copy can
// recurse through it. The first test drives check_json_depth directly with small texts around the
// limit of 256 and compares the exact error. The second hands far deeper text to the functions
// that parse outside input and looks for the refusal in whatever form each of them reports it.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 3 gives {"a":{"a":{}}}: depth - 1 openers of five bytes, the innermost pair, then depth -
// 1 closers. Depth must be at least 1, since depth - 1 is unsigned and would wrap.
std::string nested_objects(size_t depth) {
  std::string out;
  for (size_t i = 1; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

// Deep enough that copying or dumping the parsed value would overflow the stack.
const size_t kHostile = 100000;

// The reported byte counts from 1 and names the bracket that goes too deep. With objects, 256
// openers of five bytes come first, so the 257th brace is byte 1281. The scan judges depth alone:
// an unterminated string is accepted here, and stray closers do not push the depth below zero.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // At 300 this is more than the limit by itself, so a text that is accepted shows that its
  // brackets were taken as string content.
  const std::string brackets(300, '[');
  std::vector<Case> cases = {
      {"flat", R"({"a":[1,2,{"b":null}]})", ""},
      {"at the limit", nested_arrays(256), ""},
      {"one past the limit", nested_arrays(257), "nesting deeper than 256 levels at byte 257"},
      {"objects past the limit", nested_objects(300), "nesting deeper than 256 levels at byte 1281"},
      {"brackets in a string", "[\"" + brackets + "\"]", ""},
      {"after an escaped quote", "[\"\\\"" + brackets + "\"]", ""},
      {"after an escaped backslash", "[\"\\\\\"," + brackets, "nesting deeper than 256 levels at byte 262"},
      {"closers first do not lend depth", std::string(300, ']') + nested_arrays(256), ""},
      {"unterminated string", "[\"" + brackets, ""},
      {"a trailing backslash", "[\"abc\\", ""},
  };
  // Escapes and the closing quote at every place within a word of the long-string scan.
  for (size_t pad = 0; pad < 18; ++pad) {
    const std::string text(pad, 'x');
    // Were the escaped quote taken as the end of the string, the 300 brackets after it would count
    // and the text would be refused.
    cases.push_back({"escaped quote after " + std::to_string(pad), "[\"" + text + "\\\"" + brackets + "\"]", ""});
    // The string ends before the brackets here. The opening bracket is level 1, and the bracket,
    // two quotes and comma take pad + 4 bytes. The 256th bracket after them is level 257, at byte
    // pad + 260: with no padding, byte 260.
    cases.push_back({"string of " + std::to_string(pad) + " then brackets", "[\"" + text + "\"," + brackets,
                     "nesting deeper than 256 levels at byte " + std::to_string(pad + 260)});
  }
  for (const auto& c : cases) {
    auto st = check_json_depth(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.error) << c.name;
    }
  }
}

TEST(JsonDepth, EveryParseOfOutsideTextRefusesHostileNesting) {
  const std::string arrays = nested_arrays(kHostile);
  const std::string objects = nested_objects(kHostile);
  // The byte position holds for arrays, where each level takes one byte. The cases using nested
  // objects look for a shorter text, because there the limit is passed at byte 1281.
  const std::string nesting = "nesting deeper than 256 levels at byte 257";
  struct Case {
    std::string name;
    // Run later, inside the loop. The lambdas hold arrays and objects by reference, so both must
    // outlive the table.
    std::function<std::optional<std::string>()> refusal;  // nullopt: the text was taken
    std::string want;                                       // found in the refusal
  };
  // Turns a Result into the refusal text, or nullopt on success, so that functions with different
  // value types fit one table.
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<std::string>(r.error()); };
  std::vector<Case> cases = {
      {"parse_json", [&] { return error_of(parse_json(arrays)); }, nesting},
      {"stores", [&] { return error_of(parse_json_strict(objects)); }, "nesting deeper than 256 levels"},
      {"transcripts", [&] { return error_of(parse_transcript_messages(arrays)); }, "invalid JSON: " + nesting},
      // Under the definitions' size limit.
      {"agent definitions", [&] { return error_of(validate_agents_json(nested_objects(10000))); }, "Invalid JSON"},
      {"project permissions", [&] { return error_of(parse_permissions_file(objects)); }, "nesting deeper"},
      {"provider rows", [&] { return error_of(map_cc_switch_settings(objects, "row")); }, "settings_config json: nesting"},
      {"balance responses", [&] { return error_of(parse_balance_response(objects)); }, "balance response is not JSON"},
      {"search output",
       [&] { return parse_search_hits_json(arrays) ? std::nullopt : std::optional<std::string>("refused"); },
       "refused"},
      {"discarded form",
       [&] {
         // This form has no error text to report, so a fixed word stands for the refusal.
         return parse_json_or_discarded(objects).is_discarded() ? std::optional<std::string>("discarded") : std::nullopt;
       },
       "discarded"},
  };
  for (const auto& c : cases) {
    const auto refusal = c.refusal();
    ASSERT_TRUE(refusal) << c.name << " took the text";
    EXPECT_NE(refusal->find(c.want), std::string::npos) << c.name << ": " << *refusal;
  }
  // A line store keeps its other lines.
  auto lines = json_object_lines(objects + "\n{\"ok\":1}\n");
  // The deep first line is dropped by itself and the short line after it still arrives.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Json{{"ok", 1}}));
}

}  // namespace
}  // namespace morvet
