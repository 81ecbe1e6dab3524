// The tool ledger: records, lines, rotation, retention pruning, the pending map and listing limits.
#include <fmt/format.h>
#include "permissions/tool_ledger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "permissions/audit_ledger.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"
#include "core/time_format.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// A final line break adds no empty last element, so "a\n" gives one line, while blank lines in the
// middle are counted. The rotation tests rely on both.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a further line break nl is npos; the length is then far too large and substr cuts it
    // at the end of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

class LedgerTest : public test::HomeTest {
 protected:
  fs::path ledger() { return tool_ledger_path(); }
  // Timestamps are taken relative to now, so the age checks hold on whatever day the tests run.
  std::string ts_days_ago(int days) {
    auto t = utc_now() - std::chrono::hours(24 * days);
    return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  }
  // Loads the settings first and changes one field, so the other settings are saved back as they
  // were.
  void settings_retention(uint32_t days) {
    AppSettings s = load_settings();
    s.auditLedgerRetentionDays = days;
    ASSERT_TRUE(save_settings(s));
  }
};

TEST_F(LedgerTest, RecordCleansFields) {
  // The blank session id and the tool name made of control characters and blanks both count as
  // empty: the first is left unset, the second becomes "unknown". The fifth argument isn't the
  // outcome, so outcome stays unset here.
  auto e = record_tool_ledger_event("", std::nullopt, " \x01\x02 ", "permission", std::string("auto_allow"),
                                    std::nullopt, std::string(300, 's'));
  EXPECT_EQ(e.toolName, "unknown");
  EXPECT_FALSE(e.sessionId);
  EXPECT_FALSE(e.projectPath);
  EXPECT_FALSE(e.outcome);
  EXPECT_EQ(e.summary, std::string(240, 's'));
  // The form is 2024-01-02T03:04:05.678Z: 10 characters of date, the T, 8 of time, which puts the
  // point at index 19, then three digits and the Z, 24 in all.
  EXPECT_EQ(e.ts.size(), 24u);
  EXPECT_EQ(e.ts.back(), 'Z');
  EXPECT_EQ(e.ts[19], '.');
  auto f = record_tool_ledger_event("s1", std::string("/p"), "Bash", "tool_end", std::nullopt, std::string("ok"),
                                    std::string("ls\n\t-la"));
  // The line break and the tab together become one space, so a summary can't split a ledger line.
  EXPECT_EQ(Json(f).dump(), fmt::format(R"({{"ts":"{}","sessionId":"s1","projectPath":"/p","toolName":"Bash",)"
                                        R"("event":"tool_end","outcome":"ok","summary":"ls -la"}})",
                                        f.ts));
}

TEST_F(LedgerTest, AppendedLinesEndWithBlankAndStayParsable) {
  // The 30-character token must not reach the file. The two short look-alikes that follow check
  // that recording still works, and that "Bearer x" is stored unmasked.
  append_tool_ledger(record_tool_ledger_event("s1", std::nullopt, "Bash", "tool_start", std::nullopt, std::nullopt,
                                              std::string("curl -H 'Authorization: Bearer " + std::string(30, 't') + "'")));
  append_tool_ledger(record_tool_ledger_event("s1", std::nullopt, "Bash", "tool_start", std::nullopt, std::nullopt,
                                              std::string("Bearer x")));
  append_tool_ledger(record_tool_ledger_event("s1", std::nullopt, "x", "tool_start", std::nullopt, std::nullopt,
                                              std::string("sk-1")));
  std::string text = read_file(ledger());
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text.back(), '\n');
  for (const auto& l : lines) {
    // Each line carries a blank before its line break, and the parser has to accept it.
    EXPECT_EQ(l.back(), ' ');
    ASSERT_TRUE(parse_tool_ledger_line(l)) << l;
    EXPECT_EQ(l.find(std::string(30, 't')), std::string::npos);
  }
  EXPECT_EQ(parse_tool_ledger_line(lines[1])->summary, "Bearer x");
}

TEST_F(LedgerTest, RotationThreshold) {
  auto entry = record_tool_ledger_event("s", std::nullopt, "t", "tool_start");
  // The line break written after the entry counts towards the file size, hence the 1.
  const size_t line_len = tool_ledger_line(entry)->size() + 1;
  const size_t filler_lines = 999;
  for (size_t extra : {0u, 1u}) {
    // With extra 0 the append brings the file to exactly kToolLedgerMaxBytes, with extra 1 to one
    // byte more, so the two runs stand on either side of the limit.
    const size_t target = kToolLedgerMaxBytes - line_len + extra;
    std::string body;
    const size_t per = target / filler_lines;
    for (size_t i = 0; i < filler_lines; ++i) {
      // The last filler line takes the rest that the division left over, which makes the body
      // exactly `target` bytes long.
      size_t len = i + 1 == filler_lines ? target - body.size() : per;
      body += std::string(len - 1, 'f') + "\n";
    }
    ASSERT_EQ(body.size(), target);
    write_file(ledger(), body);
    append_tool_ledger(entry);
    auto lines = lines_of(read_file(ledger()));
    if (extra == 0) {
      // Reaching the limit exactly doesn't rotate: the 999 fillers and the entry are all still
      // there.
      EXPECT_EQ(fs::file_size(ledger()), kToolLedgerMaxBytes);
      EXPECT_EQ(lines.size(), 1000u);
    } else {
      // One byte over the limit, the 1000 lines are cut to the newest 500, and the entry just
      // appended is the last of them.
      EXPECT_EQ(lines.size(), 500u);
      EXPECT_TRUE(parse_tool_ledger_line(lines.back()));
    }
  }
}

TEST_F(LedgerTest, RotationKeepsCounts) {
  auto entry = record_tool_ledger_event("s", std::nullopt, "t", "tool_start");
  // The totals include the appended entry. How much stays depends on the line count: 4000 of 5000,
  // all of 3000, 500 of 1000.
  for (auto [total, kept] : std::vector<std::pair<size_t, size_t>>{{5000, 4000}, {3000, 3000}, {1000, 500}}) {
    // The division rounds down, and the 2 added bytes per line more than make up for it, so the
    // fillers alone exceed the limit and the append has to rotate.
    const size_t per = kToolLedgerMaxBytes / (total - 1) + 2;
    std::string body;
    for (size_t i = 0; i + 1 < total; ++i) {
      body += std::string(per - 1, 'f') + "\n";
      if (i == 3) body += "   \n\n";  // blank lines vanish in a rotation
    }
    write_file(ledger(), body);
    append_tool_ledger(entry);
    // The row that keeps 3000 was rewritten too: had it not been, the two blank lines would count
    // and give 3002.
    EXPECT_EQ(lines_of(read_file(ledger())).size(), kept) << total;
  }
  // A last line without its break stands apart from the entry after it: the rotation keeps the newer.
  write_file(ledger(), std::string(kToolLedgerMaxBytes, 'x'));
  append_tool_ledger(entry);
  EXPECT_EQ(read_file(ledger()), *tool_ledger_line(entry) + "\n");
}

TEST_F(LedgerTest, PruneByRetention) {
  // One record past 30 days, a recent one with snake_case keys, one whose time can't be read, and
  // a line that isn't JSON, followed by a blank line.
  std::string body = fmt::format(
      R"({{"ts":"{}","toolName":"a","event":"tool_start"}})"
      "\n"
      R"({{"ts":"{}","tool_name":"b","session_id":"S","event":"permission"}})"
      "\n"
      R"({{"ts":"not a date","toolName":"c","event":"tool_end"}})"
      "\n"
      "not json\n\n",
      ts_days_ago(31), ts_days_ago(1));
  write_file(ledger(), body);
  // Zero turns pruning off. With 14 the 31-day-old record stays as well, so 14 isn't taken as a
  // retention period, unlike 30 here and 7 in the next test.
  for (uint32_t days : {0u, 14u}) {
    EXPECT_EQ(prune_tool_ledger(ledger(), days), 0u);
    EXPECT_EQ(read_file(ledger()), body);
  }
  // The two removed are the old record and the line that isn't JSON; the blank line goes too but
  // isn't counted.
  EXPECT_EQ(prune_tool_ledger(ledger(), 30), 2u);
  auto lines = lines_of(read_file(ledger()));
  ASSERT_EQ(lines.size(), 2u);
  // Lines that stay are written anew in the ledger's own form, so tool_name and session_id come
  // out as toolName and sessionId.
  EXPECT_NE(lines[0].find(R"("sessionId":"S","toolName":"b")"), std::string::npos);
  // A record whose time can't be read has no known age and is kept.
  EXPECT_NE(lines[1].find(R"("ts":"not a date")"), std::string::npos);
  EXPECT_EQ(prune_tool_ledger(ledger(), 30), 0u);
}

TEST_F(LedgerTest, AppendPrunesWithTheSetting) {
  settings_retention(7);
  write_file(ledger(), fmt::format(R"({{"ts":"{}","toolName":"a","event":"tool_start"}})"
                                   "\n",
                                   ts_days_ago(8)));
  // No prune is called here: the append itself applies the 7-day setting and drops the 8-day-old
  // record.
  append_tool_ledger(record_tool_ledger_event("s", std::nullopt, "new", "tool_start"));
  auto lines = lines_of(read_file(ledger()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_tool_ledger_line(lines[0])->toolName, "new");
}

TEST_F(LedgerTest, ParseLine) {
  // Blanks around the line and around the event name are trimmed, snake_case keys are accepted,
  // and an empty summary is read as none.
  auto e = parse_tool_ledger_line(R"( {"event":" permission ","tool_name":"T","session_id":"s","summary":""} )");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "permission");
  EXPECT_EQ(e->toolName, "T");
  EXPECT_EQ(e->sessionId, "s");
  EXPECT_FALSE(e->summary);
  EXPECT_TRUE(parse_ledger_ts_ms(e->ts));  // no ts: the current time
  // The event's value has to be an event name; a line with another word there is refused, even
  // though its tool name is fine.
  EXPECT_EQ(parse_tool_ledger_line(R"({"event":"toolName","toolName":"x"})"), std::nullopt);
  // The first key wins even with the wrong type: the 5 gives "unknown" and doesn't fall through to
  // the tool_name beside it.
  EXPECT_EQ(parse_tool_ledger_line(R"({"event":"tool_end","toolName":5,"tool_name":"y"})")->toolName, "unknown");
  EXPECT_EQ(parse_tool_ledger_line("[1]"), std::nullopt);
  // The fraction is read by its place value, not as a count of milliseconds: 1 second and .5 give
  // 1000 + 500.
  EXPECT_EQ(parse_ledger_ts_ms("1970-01-01T00:00:01.5+00:00"), 1500);
  // The offset is subtracted: 01:00 at +01:00 is midnight UTC, the epoch itself.
  EXPECT_EQ(parse_ledger_ts_ms("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parse_ledger_ts_ms("1970-1-1T0:0:2Z"), 2000);
  EXPECT_EQ(parse_ledger_ts_ms("yesterday"), std::nullopt);
}

// The loose readers take years of up to nine digits; one beyond the calendar's ±32767 is no date, not a
// date in some other year.
TEST(LedgerDates, YearsBeyondTheCalendarAreRefused) {
  struct Case {
    std::string text;
    std::optional<int64_t> day, instant;  // parse_ymd_date_ms, and parse_ledger_ts_ms with "T0:0:0Z" added
  };
  // The first row is the last day that fits: 11,248,737 days after 1970-01-01, times 86,400,000
  // ms. The second is the day after it, the nearest date that must be refused.
  for (const Case& c : std::vector<Case>{{"32767-12-31", 971'890'876'800'000, 971'890'876'800'000},
                                         {"32768-01-01", std::nullopt, std::nullopt},
                                         {"100000-01-01", std::nullopt, std::nullopt},
                                         {"-100000-01-01", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(parse_ymd_date_ms(c.text), c.day) << c.text;
    EXPECT_EQ(parse_ledger_ts_ms(c.text + "T0:0:0Z"), c.instant) << c.text;
  }
}

TEST_F(LedgerTest, PendingStarts) {
  // The pending map isn't part of the fixture, so starts recorded earlier in the same process
  // could still be in it and upset the counts below.
  clear_pending_tool_starts();
  // The session id is trimmed when it is stored, which is why the lookup with "s1" finds it. Tool
  // name and summary get the same cleaning as in a ledger record.
  record_pending_tool_start("  s1 ", 7, "", std::string("a\nb"));
  auto got = take_pending_tool_start("s1", 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "unknown");
  EXPECT_EQ(got->second, "a b");
  // Taking a start removes it, so one start can be matched with one end at most.
  EXPECT_FALSE(take_pending_tool_start("s1", 7));
  // A blank session id gives no usable key, so nothing is stored.
  record_pending_tool_start("", 1, "x", "");
  EXPECT_EQ(pending_tool_starts_size(), 0u);
  // The size is checked before the insert: the 513th start finds 512 entries and is simply added.
  // The next one finds 513, empties the map and then goes in as its sole entry.
  for (uint64_t i = 0; i < 513; ++i) record_pending_tool_start("s", i, "t", "");
  EXPECT_EQ(pending_tool_starts_size(), 513u);
  record_pending_tool_start("s", 1000, "t", "");
  EXPECT_EQ(pending_tool_starts_size(), 1u);
  EXPECT_TRUE(take_pending_tool_start("s", 1000));
}

TEST_F(LedgerTest, ClearTruncatesAndEmptiesTheMap) {
  append_tool_ledger(record_tool_ledger_event("s", std::nullopt, "t", "tool_start"));
  record_pending_tool_start("s", 1, "t", "");
  // One call has to clear both places: the lines on disk and the starts waiting in memory.
  ASSERT_TRUE(clear_tool_ledger());
  EXPECT_EQ(read_file(ledger()), "");
  EXPECT_EQ(pending_tool_starts_size(), 0u);
}

// Rotation, pruning and clearing replace the ledger as one file: a name the user made to the old one
// keeps its lines, and no temporary file stays beside the ledger.
TEST_F(LedgerTest, EveryRewriteLeavesTheOldFilesOtherNamesAndNoTemporary) {
  const std::string old_line = fmt::format(R"({{"ts":"{}","toolName":"a","event":"tool_start"}})", ts_days_ago(31));
  struct Case {
    const char* act;
    std::string body;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"rotate", std::string(kToolLedgerMaxBytes, 'x'),
       [] { append_tool_ledger(record_tool_ledger_event("s", std::nullopt, "t", "tool_start")); }},
      {"prune", old_line + "\n", [&] { EXPECT_EQ(prune_tool_ledger(ledger(), 30), 1u); }},
      {"clear", old_line + "\n", [] { EXPECT_TRUE(clear_tool_ledger()); }},
  };
  for (const auto& c : cases) {
    write_file(ledger(), c.body);
    // The second name shares the file's data. A rewrite in place would change the copy too, so an
    // unchanged copy shows that the ledger was replaced by a new file.
    const fs::path copy = ledger().parent_path() / "ledger-copy.jsonl";
    // The copy of the previous round has to go first, since a hard link can't be made over an
    // existing name.
    fs::remove(copy);
    fs::create_hard_link(ledger(), copy);
    c.run();
    // Without this check an action that did nothing would pass the comparison of the copy below.
    EXPECT_NE(read_file(ledger()), c.body) << c.act;
    EXPECT_EQ(read_file(copy), c.body) << c.act;
    for (const auto& e : fs::directory_iterator(ledger().parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << c.act << " " << e.path();
  }
}

// An append writes only into a ledger provably the app's: a link at its name leads it nowhere (the file
// the link names keeps every byte, and the refusal is told once, not at every tool call); a ledger that
// shares its file with another name is written anew as a file of its own, so it keeps recording while
// the other name keeps its bytes; an entry after a last line a crash cut stands on a line of its own.
// A plain ledger is appended to in place.
TEST_F(LedgerTest, AnAppendWritesOnlyIntoTheAppsOwnLedger) {
  const std::string earlier = fmt::format(R"({{"ts":"{}","toolName":"a","event":"tool_start"}} )", ts_days_ago(1));
  const fs::path user_file = home_.home() / "notes.txt";
  const std::string users = "my own notes\nkept for years\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string user_after;  // the user's file after the appends ("" where there is none)
    size_t entries;          // the entries the ledger reads back (0: the ledger left a link)
    bool in_place;           // the ledger is still the file it was
  };
  // The counts are the lines already there plus the three appends: 1 + 3 for the plain and the
  // hard-linked ledger, 2 + 3 for the cut one, whose unfinished last line is still a full record.
  const Case cases[] = {
      {"symlink to a user's file",
       [&] {
         write_file(user_file, users);
         fs::create_symlink(user_file, ledger());
       },
       users, 0, true},
      {"hard link from a user's file",
       [&] {
         write_file(ledger(), earlier + "\n");
         fs::create_hard_link(ledger(), user_file);
       },
       earlier + "\n", 4, false},
      {"cut last line", [&] { write_file(ledger(), earlier + "\n" + earlier); }, "", 5, true},
      {"plain ledger", [&] { write_file(ledger(), earlier + "\n"); }, "", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symlink deletes the link and not its target, so the user's file needs a removal
    // of its own.
    fs::remove(ledger());
    fs::remove(user_file);
    c.make();
    struct stat before {};
    // lstat looks at the name itself. stat would follow the symlink and report the user's file
    // instead of the link.
    ASSERT_EQ(::lstat(ledger().c_str(), &before), 0);
    test::LogCapture logs;
    // Three appends show that a refusal is logged once and not each time, and that the ledger
    // still takes entries after it has been written anew.
    for (const char* tool : {"one", "two", "three"})
      append_tool_ledger(record_tool_ledger_event("s", std::nullopt, tool, "tool_start"));
    if (!c.user_after.empty()) {
      EXPECT_EQ(read_file(user_file), c.user_after);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(ledger().c_str(), &after), 0);
    // The inode tells an append in place from a replacement: it changes in the hard link case
    // alone.
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
    size_t refusals = 0;
    // The comparison gives 0 or 1, so the sum counts the messages that report a refused append.
    for (const auto& m : logs.messages()) refusals += m.find("append failed") != std::string::npos;
    if (c.entries == 0) {
      EXPECT_TRUE(S_ISLNK(after.st_mode));
      EXPECT_EQ(refusals, 1u);
      // The ledger's name still leads to the user's notes, so the checks on ledger lines below
      // don't apply.
      continue;
    }
    EXPECT_EQ(refusals, 0u);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // A link count of 1 means that no other name shares the ledger's data any more.
    EXPECT_EQ(after.st_nlink, 1u);
    const std::string text = read_file(ledger());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), c.entries);
    for (const auto& l : lines) EXPECT_TRUE(parse_tool_ledger_line(l)) << l;
    EXPECT_EQ(parse_tool_ledger_line(lines.back())->toolName, "three");
  }
}

TEST_F(LedgerTest, ListLimits) {
  EXPECT_TRUE(list_tool_ledger(std::nullopt).empty());
  std::string body;
  // The time "t" can't be read as a date, yet these records are listed all the same.
  for (int i = 0; i < 1200; ++i) body += fmt::format(R"({{"ts":"t","toolName":"n{}","event":"tool_start"}})" "\n", i);
  // The newest line is unreadable. It must be skipped without using up a place, or the limit of 5
  // would give 4.
  body += "not json\n";
  write_file(ledger(), body);
  struct Case {
    std::optional<uint32_t> limit;
    size_t expected;
  };
  // Without a limit 200 entries come back. Given limits are held between 1 and 1000: 0 becomes 1,
  // and 5000 gives 1000 of the 1200.
  for (auto c : {Case{std::nullopt, 200}, Case{0, 1}, Case{5000, 1000}, Case{5, 5}}) {
    auto list = list_tool_ledger(c.limit);
    ASSERT_EQ(list.size(), c.expected);
    // The list starts with the newest entry, which is the last readable line of the file.
    EXPECT_EQ(list.front().toolName, "n1199");
  }
}

}  // namespace
}  // namespace morvet
