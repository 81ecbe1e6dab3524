// A list read item by item gives what the whole strict parse gives, and refuses what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_strict.hpp"

namespace morvet {
namespace {

TEST(JsonStrictItems, GiveTheWholeParsesItemsAndRefuseWhatItRefuses) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      R"([{"id": "a", "n": {"x": [1, {"y": null}]}}, {"id": "b"}])",
      R"([1, "two", true, null, 2.5, [], {}, [[3]], {"k": []}])",
      R"([{"a": 1}, {"a": 1, "b": {"a": 2}}])",
      // faults
      R"([{"id": "a", "id": "b"}])",
      R"([{"id": "a"}, {"n": {"x": 1, "x": 2}}])",
      R"({"id": "a"})",
      "\"a\"",
      "7",
      "[1] [2]",
      "[1, ",
      "[{\"a\": 1}] x",
      "\xEF\xBB\xBF[1]",
      deep,
      "[\"\xff\"]",
  };
  for (const auto& text : texts) {
    std::vector<Json> items;
    const auto taken = parse_json_strict_items(text, [&](Json&& item) { items.push_back(std::move(item)); });
    const auto whole = parse_json_strict(text);
    const bool whole_list = whole && whole->is_array();
    ASSERT_EQ(bool(taken), whole_list) << text.substr(0, 60) << (taken ? "" : ": " + taken.error());
    if (whole_list) {
      EXPECT_EQ(Json(items), *whole) << text.substr(0, 60);
    }
  }
}

// A fault after some items names the fault, as the whole parse does; the items taken before it are the
// caller's to drop.
TEST(JsonStrictItems, AFaultLateInTheListIsAnErrorAfterTheItemsBeforeIt) {
  int taken = 0;
  const auto st = parse_json_strict_items(R"([{"a": 1}, {"b": 2}, {"c": 3, "c": 4}])", [&](Json&&) { ++taken; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("duplicate field `c`"), std::string::npos) << st.error();
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace morvet
