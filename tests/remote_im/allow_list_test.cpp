// The sender allow list: who a channel instance admits.
#include "remote_im/allow_list.hpp"

#include <gtest/gtest.h>

namespace morvet {
namespace {

// The list is one comma-separated string whose entries are trimmed and matched by exact case.
// Empty entries count for nothing, so " a , ,b " does not admit an empty sender. A star admits
// anyone, even beside other entries. A missing, null or array value admits nobody in these rows:
// the array holding "a" still refuses "a".
TEST(AllowList, AdmitsListedIdsAndStarOnly) {
  struct Case {
    Json acl;
    std::string sender;
    bool admitted;
  };
  const Case cases[] = {
      {{{"allowFrom", " a , ,b "}}, "a", true},
      {{{"allowFrom", " a , ,b "}}, "b", true},
      {{{"allowFrom", " a , ,b "}}, "c", false},
      {{{"allowFrom", " a , ,b "}}, "", false},
      {{{"allowFrom", "A"}}, "a", false},
      {{{"allowFrom", ""}}, "a", false},
      {{{"allowFrom", ","}}, "a", false},
      {{{"allowFrom", " * "}}, "anyone", true},
      {{{"allowFrom", "x,*"}}, "anyone", true},
      {{{"allowFrom", Json::array({"a"})}}, "a", false},
      {{{"allowFrom", nullptr}}, "a", false},
      {{{"allow_from", "a"}}, "a", true},
      // "allowFrom" wins over "allow_from" when both are present.
      {{{"allowFrom", "b"}, {"allow_from", "a"}}, "a", false},
      {Json::object(), "a", false},
      {Json(), "a", false},
      {{{"allowFrom", "@u:matrix.org"}}, "@u:matrix.org", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_in_allow_from(c.acl, c.sender), c.admitted) << c.acl.dump() << " / " << c.sender;
  }
}

}  // namespace
}  // namespace morvet
