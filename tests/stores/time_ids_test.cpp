// RFC 3339 formatting and parsing of store times, UUID v4 text, and the permission policy parser.
#include <gtest/gtest.h>

#include <set>

#include "agent_config/permission_policy.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/time_format.hpp"

namespace morvet {
namespace {

using namespace std::chrono;

TEST(TimeFormat, FractionUsesFewestOfThreeSixNineDigits) {
  const UtcTime base = sys_days{2025y / 3 / 14} + 9h + 30min + 15s;
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-14T09:30:15Z"},
      {120ms, "2025-03-14T09:30:15.120Z"},
      {123456us, "2025-03-14T09:30:15.123456Z"},
      {123456789ns, "2025-03-14T09:30:15.123456789Z"},
      {1000ns, "2025-03-14T09:30:15.000001Z"},
      {1ns, "2025-03-14T09:30:15.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(base + c.frac), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, base + c.frac) << c.text;
  }
}

// Every field at its widest and narrowest, before and after the epoch, to the ends of a nanosecond count.
TEST(TimeFormat, FieldsKeepTheirWidths) {
  struct Case {
    UtcTime t;
    const char* text;
  } cases[] = {
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999Z"},
      {sys_days{1970y / 1 / 1} + 0ns, "1970-01-01T00:00:00Z"},
      {sys_days{1678y / 1 / 1} + 1h + 2min + 3s + 40us, "1678-01-01T01:02:03.000040Z"},
      {sys_days{2262y / 4 / 11} + 23h + 47min + 16s + 854775807ns, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value_or(UtcTime{}), c.t) << c.text;
  }
}

TEST(TimeFormat, OffsetsAreConvertedToUtc) {
  struct Case {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2025-03-14T10:30:15+01:00", "2025-03-14T09:30:15Z"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29t12:00:00.5z", "2024-02-29T12:00:00.500Z"},
      {"2024-01-01 00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(format_rfc3339_utc(*t), c.utc) << c.in;
  }
}

TEST(TimeFormat, RejectsWhatIsNotRfc3339) {
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:30:15", "2025-02-30T00:00:00Z", "2025-03-14T24:00:00Z",
                          "2025-03-14T09:30:15.Z", "2025-03-14T09:30:15+0100", "2025-03-14T09:30:15Z ",
                          "1741944615", "2025-3-14T09:30:15Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// A valid time past what the instant's nanosecond count holds (before 1677-09-21, after 2262-04-11) is
// refused as out of range, never read as a wrapped instant; the times at the edges inside still parse.
TEST(TimeFormat, TimesBeyondTheInstantsRangeAreRefusedNotWrapped) {
  for (const char* far : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z",
                          "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999-23:59", "1677-09-21T00:12:43+00:01"}) {
    auto t = parse_rfc3339(far);
    ASSERT_FALSE(t) << far << " read as " << t->time_since_epoch().count();
    EXPECT_EQ(t.error(), kInstantOutOfRange) << far;
  }
  struct Case {
    const char* text;
    UtcTime at;
  } inside[] = {
      {"1678-01-01T00:00:00Z", sys_days{1678y / 1 / 1}},
      {"2262-01-01T00:00:00.5Z", sys_days{2262y / 1 / 1} + 500ms},
      {"2262-01-01T23:00:00-02:00", sys_days{2262y / 1 / 2} + 1h},
      {"1677-12-31T23:00:00+01:00", sys_days{1677y / 12 / 31} + 22h},
  };
  for (const auto& c : inside) EXPECT_EQ(parse_rfc3339(c.text).value_or(UtcTime{}), c.at) << c.text;
  // A store's field holding one reads as the nearest instant held; a time that is not valid still fails.
  const Json never = "9999-12-31T23:59:59Z", zero = "0001-01-01T00:00:00Z", bad = "2026-13-01T00:00:00Z";
  EXPECT_EQ(read_time(&never, "expiresAt"), UtcTime::max());
  EXPECT_EQ(read_time(&zero, "createdAt"), UtcTime::min());
  EXPECT_THROW(read_time(&bad, "createdAt"), JsonReadError);
}

// The instants at the ends of the range, the earliest of them on a day that begins before it, are written
// as the dates they are and read back as the same instants (a store's far time is kept at an end).
TEST(TimeFormat, TheEndsOfTheRangeAreWrittenAsTheyAreRead) {
  struct Case {
    UtcTime at;
    const char* utc;
    const char* millis;
  } cases[] = {
      {UtcTime::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z"},
      {UtcTime::min() + 1h, "1677-09-21T01:12:43.145224192Z", "1677-09-21T01:12:43.145Z"},
      {UtcTime::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z"},
      {UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.at), c.utc);
    EXPECT_EQ(format_rfc3339_millis(c.at), c.millis);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(c.at)).value_or(UtcTime{}), c.at) << c.utc;
  }
}

TEST(Ids, UuidV4TextIsLowerCaseHyphenatedAndRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = make_uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PermissionPolicyParse, SpellingsTable) {
  struct Case {
    const char* text;
    PermissionPolicy want;
  } cases[] = {
      {"ask", PermissionPolicy::Ask},
      {"default", PermissionPolicy::Ask},
      {"whatever", PermissionPolicy::Ask},
      {"", PermissionPolicy::Ask},
      {"allow_once", PermissionPolicy::AllowOnce},
      {"Allow-Session", PermissionPolicy::AllowForSession},
      {"allow_for_session", PermissionPolicy::AllowForSession},
      {" auto ", PermissionPolicy::Auto},
      {"dont_ask", PermissionPolicy::DontAsk},
      {"acceptEdits", PermissionPolicy::AcceptEdits},
      {"deny", PermissionPolicy::Deny},
      {"yolo", PermissionPolicy::AlwaysApprove},
      {"always", PermissionPolicy::AlwaysApprove},
      {"ALWAYS-APPROVE", PermissionPolicy::AlwaysApprove},
      {"bypass_permissions", PermissionPolicy::AlwaysApprove},
      {"review", PermissionPolicy::AutoReview},
      {"auto-review", PermissionPolicy::AutoReview},
      {"guardian", PermissionPolicy::AutoReview},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_policy(c.text), c.want) << c.text;
  // Every canonical name parses back to its value.
  for (int i = 0; i <= static_cast<int>(PermissionPolicy::AutoReview); ++i) {
    const auto p = static_cast<PermissionPolicy>(i);
    EXPECT_EQ(parse_permission_policy(permission_policy_name(p)), p) << permission_policy_name(p);
  }
}

}  // namespace
}  // namespace morvet
