// Schedule texts, their summaries, the in-app schedule text and the next in-app slot in local time.
#include <gtest/gtest.h>

#include "automations/schedule.hpp"
#include "automations/store.hpp"

namespace morvet {
namespace {

// Feeds schedule texts, older field-based schedules and whole automations through the parsers and
// the slot calculation, and compares the results with literal tables. summary_of joins
// parse_schedule and describe_schedule, so one table row checks both whether a text is accepted
// and how it is reworded, with nullopt for a refused one. For next_run_after the start time and
// the zone are arguments, and its answer is turned back into RFC 3339 text for the comparison.
std::optional<std::string> summary_of(const char* text) {
  auto s = parse_schedule(text);
  if (!s) return std::nullopt;
  return describe_schedule(*s);
}

TEST(ScheduleText, GrammarTable) {
  struct Case {
    const char* text;
    std::optional<std::string> summary;  // none: not a schedule
  };
  // Intervals need at least 300 s: "every 299s" and "every 1.5m" (90 s) fail, while "every 2e1m"
  // is 20 minutes. The unit is one letter directly after the number. Rule texts have their own
  // limits: BYHOUR and BYMINUTE default to 0 for FREQ=DAILY, FREQ=WEEKLY needs BYDAY, and a
  // trailing semicolon is refused. Spaces around day names pass in BYDAY but not after "weekly
  // on". Monday to Friday together become "weekdays"; adding Saturday brings the list back.
  const std::vector<Case> cases = {
      {"every 5m", "every 5m"},
      {"every 4m", std::nullopt},
      {"every 299s", std::nullopt},
      {"every 0h", std::nullopt},
      {"every -1h", std::nullopt},
      {"every 1.5m", std::nullopt},
      {"every 5 m", std::nullopt},
      {"every 5min", std::nullopt},
      {"every 0.5h", "every 30m"},
      {"every 1d", "every 1d"},
      {"every 24h", "every 1d"},
      {"every 2e1m", "every 20m"},
      {"every 330s", "every 5m"},
      {"Daily At 09:00", "daily at 09:00"},
      {"daily at 9:5", "daily at 09:05"},
      {"daily 09:00", std::nullopt},
      {"daily at 09:00:00", std::nullopt},
      {"daily at 24:00", std::nullopt},
      {"weekly on Mon,WED at 07:15", "weekly on mon,wed at 07:15"},
      {"weekly on mon, wed at 07:15", std::nullopt},
      {"weekly on mo,xx at 07:15", std::nullopt},
      {"weekly on mo, at 07:15", std::nullopt},
      {"weekly on mo,tu,we,th,fr at 08:00", "weekdays at 08:00"},
      {"weekly on mo,tu,we,th,fr,sa at 07:00", "weekly on mon,tue,wed,thu,fri,sat at 07:00"},
      {"weekdays at 08:30", "weekdays at 08:30"},
      {"FREQ=DAILY", "daily at 00:00"},
      {"freq=daily;byhour=7;byminute=30", "daily at 07:30"},
      {"FREQ=DAILY;", std::nullopt},
      {"RRULE:FREQ=DAILY", std::nullopt},
      {"FREQ=HOURLY;INTERVAL=2", "every 2h"},
      {"FREQ=MINUTELY;INTERVAL=4", std::nullopt},
      {"FREQ=MINUTELY;INTERVAL=15", "every 15m"},
      {"FREQ=WEEKLY;BYDAY=MO, WE ,fr;BYHOUR=9", "weekly on mon,wed,fri at 09:00"},
      {"FREQ=WEEKLY;BYHOUR=9", std::nullopt},
      {"FREQ=DAILY;INTERVAL=0", std::nullopt},
      {"FREQ=DAILY;BYHOUR=24", std::nullopt},
      {"FREQ=DAILY;BYHOUR=9,17", std::nullopt},
      {"FREQ=MONTHLY", std::nullopt},
      {"FREQ=HOURLY;INTERVAL=99999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.text), c.summary) << c.text;
  // "every 5m" and "every 330s" share the summary "every 5m", so the seconds need a check of their
  // own. Half an hour must parse to 0.5 * 3600 = 1800.
  EXPECT_EQ(parse_schedule("every 5m"), std::optional<ProfileSchedule>(ScheduleEvery{300}));
  EXPECT_EQ(parse_schedule("every 0.5h"), std::optional<ProfileSchedule>(ScheduleEvery{1800}));
  // Parsed days count from Sunday as 1, which makes Monday 2 and Friday 6.
  EXPECT_EQ(parse_schedule("weekly on mo,fr at 08:00"),
            std::optional<ProfileSchedule>(ScheduleWeekly{8, 0, {2, 6}}));
}

TEST(ScheduleText, ClockTimesAndDayLists) {
  // The extra parentheses keep the commas inside the template arguments and braces from splitting
  // the macro's arguments.
  EXPECT_EQ(parse_clock_time("9:5"), (std::optional<std::pair<uint32_t, uint32_t>>({9, 5})));
  // A plus sign is accepted on either number, whereas the "-1:00" below is refused.
  EXPECT_EQ(parse_clock_time("+7:+5"), (std::optional<std::pair<uint32_t, uint32_t>>({7, 5})));
  for (const char* bad : {"09:00:00", "24:00", "12:60", "9", " 9:00", ":00", "-1:00"})
    EXPECT_EQ(parse_clock_time(bad), std::nullopt) << bad;
  // Here spaces around a name are ignored, and "mo" and "mon" both give 2, which the set keeps
  // once. An empty item, as between two commas, refuses the whole list.
  EXPECT_EQ(parse_weekday_list("Sun, mo ,mon"), (std::optional<std::set<uint32_t>>({1, 2})));
  EXPECT_EQ(parse_weekday_list("mo,,tu"), std::nullopt);
}

TEST(ScheduleText, LegacyText) {
  // These day numbers count from Monday as 1, one less than the parsed form: 1 and 5 here become 2
  // and 6 after parse_schedule. The list is sorted, the repeated 1 is dropped and so is 9, which
  // is no day.
  EXPECT_EQ(legacy_schedule_text("Weekly", "9:00", {3, 1, 1, 9}), "weekly on mon,wed at 09:00");
  // A list holding just invalid days is refused, while an empty list means no restriction and
  // gives a daily text.
  EXPECT_EQ(legacy_schedule_text("weekly", "09:00", {9}), std::nullopt);
  EXPECT_EQ(legacy_schedule_text("weekly", "09:00", {}), "daily at 09:00");
  // The text has no form for a single run, so "once" reads as daily and the caller must keep that
  // fact elsewhere.
  EXPECT_EQ(legacy_schedule_text("once", "23:59", {}), "daily at 23:59");
  EXPECT_EQ(legacy_schedule_text("daily", "25:00", {}), std::nullopt);
  EXPECT_EQ(legacy_schedule_text("hourly", "09:00", {}), std::nullopt);
  // Outer spaces are trimmed before the time is read; parse_clock_time itself refuses a leading
  // space.
  EXPECT_EQ(legacy_schedule_text("weekdays", " 8:30 ", {}), "weekdays at 08:30");
  // Every text it makes reads back as the same days and time.
  EXPECT_EQ(parse_schedule(*legacy_schedule_text("weekly", "09:00", {5, 1})),
            std::optional<ProfileSchedule>(ScheduleWeekly{9, 0, {2, 6}}));
}

// Days are numbered from Monday as 1, as in the older schedule fields.
Automation slot_automation(const char* frequency, const char* time, std::vector<uint8_t> days = {}) {
  Automation a;
  a.frequency = frequency;
  a.time = time;
  a.weekdays = std::move(days);
  return a;
}

// The optional is dereferenced unchecked, so the text must be valid RFC 3339.
UtcTime utc(const char* text) { return *parse_rfc3339(text); }

TEST(NextRunAfter, TimesFrequenciesAndZones) {
  struct Case {
    Automation a;
    const char* after;
    const char* zone;
    std::optional<std::string> want;
  };
  // Times are read more loosely here than by parse_clock_time: outer spaces are trimmed and
  // seconds are ignored, so "09:30:45" means 09:30. An empty weekly list allows the very next day,
  // but {7} matches none and gives no slot. "hourly" behaves like daily, although
  // legacy_schedule_text refuses it.
  const std::vector<Case> cases = {
      {slot_automation("daily", " 09:30 "), "2025-06-02T08:00:00Z", "UTC", "2025-06-02T09:30:00Z"},
      {slot_automation("daily", "+7:+5"), "2025-06-02T08:00:00Z", "UTC", "2025-06-03T07:05:00Z"},
      {slot_automation("daily", "09:30:45"), "2025-06-02T08:00:00Z", "UTC", "2025-06-02T09:30:00Z"},
      {slot_automation("daily", "24:00"), "2025-06-02T08:00:00Z", "UTC", std::nullopt},
      {slot_automation("daily", "12:60"), "2025-06-02T08:00:00Z", "UTC", std::nullopt},
      {slot_automation("daily", "9"), "2025-06-02T08:00:00Z", "UTC", std::nullopt},
      {slot_automation("daily", "09 :00"), "2025-06-02T08:00:00Z", "UTC", std::nullopt},
      {slot_automation("daily", ""), "2025-06-02T08:00:00Z", "UTC", std::nullopt},
      // Exactly at the slot: the next day's.
      {slot_automation("daily", "09:00"), "2025-06-02T09:00:00Z", "UTC", "2025-06-03T09:00:00Z"},
      // Friday 2025-06-06 at 10:00: Monday.
      {slot_automation("weekdays", "09:00"), "2025-06-06T10:00:00Z", "UTC", "2025-06-09T09:00:00Z"},
      {slot_automation("WEEKLY", "09:00", {1, 3, 5}), "2025-06-03T10:00:00Z", "UTC", "2025-06-04T09:00:00Z"},
      {slot_automation("weekly", "09:00", {}), "2025-06-03T10:00:00Z", "UTC", "2025-06-04T09:00:00Z"},
      {slot_automation("weekly", "09:00", {7}), "2025-06-03T10:00:00Z", "UTC", std::nullopt},
      {slot_automation("hourly", "09:00"), "2025-06-03T10:00:00Z", "UTC", "2025-06-04T09:00:00Z"},
      // Local wall-clock time: 09:00 in Berlin's summer is 07:00 UTC.
      {slot_automation("daily", "09:00"), "2025-06-02T08:00:00Z", "Europe/Berlin", "2025-06-03T07:00:00Z"},
      // 02:30 does not exist in New York on 2025-03-09: the day is reached, so no answer at all.
      {slot_automation("daily", "02:30"), "2025-03-08T12:00:00Z", "America/New_York", std::nullopt},
      // 01:30 happens twice there on 2025-11-02.
      {slot_automation("daily", "01:30"), "2025-11-01T12:00:00Z", "America/New_York", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = next_run_after(c.a, utc(c.after), c.zone);
    std::optional<std::string> text;
    // A missing slot leaves the text empty too, which is what a nullopt expectation compares with.
    if (got) text = format_rfc3339_utc(*got);
    EXPECT_EQ(text, c.want) << c.a.frequency << " " << c.a.time << " after " << c.after << " in " << c.zone;
  }
}

}  // namespace
}  // namespace morvet
