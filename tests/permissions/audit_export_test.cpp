// Filtered export of the tool ledger as JSON Lines.
#include <gtest/gtest.h>

#include "permissions/audit_ledger.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// Exports a small hand-written ledger through different filters and checks which records come out
// and in what form. The fixture's lines mix camelCase and snake_case keys, session ids that differ
// only in case, an unreadable time, a line that is not JSON, and a last record with neither a time
// nor a newline. A helper reduces an export to its tool names, so each filter case is a plain list
// comparison.
class AuditExportTest : public test::HomeTest {
 protected:
  void SetUp() override {
    write_file(tool_ledger_path(),
               R"({"ts":"2024-03-01T00:00:00.000Z","sessionId":"abc","toolName":"a","event":"permission"})" "\n"
               R"({"ts":"2024-03-01T23:59:59.999Z","sessionId":"ABC","toolName":"b","event":"tool_start"})" "\n"
               R"({"ts":"2024-03-02T00:00:00.000Z","session_id":"x","tool_name":"c","event":"tool_end"})" "\n"
               R"({"ts":"someday","toolName":"d","event":"tool_end"})" "\n"
               "garbage\r\n"
               R"({"toolName":"e","event":"tool_end"})");
  }
  std::vector<std::string> tools(const AuditLedgerFilter& f) {
    std::vector<std::string> out;
    std::string text = export_tool_ledger(f);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      // An exported line has a space before its newline; the JSON parser skips it as whitespace.
      EXPECT_EQ(line.back(), ' ');
      out.push_back(Json::parse(line)["toolName"]);
      start = nl + 1;
    }
    return out;
  }
};

TEST_F(AuditExportTest, Filters) {
  using V = std::vector<std::string>;
  struct Case {
    AuditLedgerFilter filter;
    V expected;
  };
  // A bare day as upper bound covers that whole day, so "2024-03-01" keeps b at 23:59:59.999,
  // while the unpadded "2024-3-1" keeps only a. An unreadable bound is ignored. Under a working
  // bound d drops out for its unreadable time, and e counts as new because it gets a fresh time.
  // The +01:00 bound equals midnight UTC on 2 March, so c still passes.
  const std::vector<Case> cases = {
      {{}, V{"a", "b", "c", "d", "e"}},
      {{.event = "all"}, V{"a", "b", "c", "d", "e"}},
      {{.event = "All"}, V{}},
      {{.event = " permission "}, V{"a"}},
      {{.sessionId = "ABC"}, V{"a", "b"}},
      {{.toTs = "2024-03-01"}, V{"a", "b"}},
      {{.toTs = "2024-3-1"}, V{"a"}},
      {{.fromTs = "2024-03-01", .toTs = "2024-03-01T23:59:59.999Z"}, V{"a", "b"}},
      {{.fromTs = "2024-03-02"}, V{"c", "e"}},
      {{.fromTs = "not a date"}, V{"a", "b", "c", "d", "e"}},
      {{.fromTs = "2024-03-02T01:00:00+01:00"}, V{"c", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools(c.filter), c.expected);
}

TEST_F(AuditExportTest, CanonicalKeysAndFreshTs) {
  std::string text = export_tool_ledger({.sessionId = "x"});
  EXPECT_EQ(text, R"({"ts":"2024-03-02T00:00:00.000Z","sessionId":"x","toolName":"c","event":"tool_end"} )" "\n");
  std::string all = export_tool_ledger({.event = "tool_end"});
  // The search starts before the final newline, so it finds the one that ends the previous line
  // and the rest is the last record.
  size_t last = all.rfind('\n', all.size() - 2);
  Json e = Json::parse(all.substr(last + 1));
  EXPECT_EQ(e["toolName"], "e");
  auto ts = parse_ledger_ts_ms(e["ts"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_GT(*ts, parse_ledger_ts_ms("2025-01-01T00:00:00Z").value());
}

TEST_F(AuditExportTest, FilterDecoding) {
  AuditLedgerFilter f = Json::parse(R"({"fromTs":null,"event":"permission"})").get<AuditLedgerFilter>();
  EXPECT_FALSE(f.fromTs);
  EXPECT_EQ(f.event, "permission");
  // A bare day decodes to its start, here one day or 86,400,000 ms after the epoch.
  EXPECT_EQ(parse_filter_bound_ms(std::string("1970-01-02")), 86'400'000);
  EXPECT_EQ(parse_filter_bound_ms(std::string("  ")), std::nullopt);
}

TEST(AuditExportEmpty, NoLedgerGivesNothingSilently) {
  test::TempHome home;
  test::LogCapture logs;
  EXPECT_EQ(export_tool_ledger({}), "");
  EXPECT_TRUE(list_tool_ledger(std::nullopt).empty());
  EXPECT_FALSE(logs.contains("failed"));
}

}  // namespace
}  // namespace morvet
