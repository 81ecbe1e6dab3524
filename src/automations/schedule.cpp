// Schedule texts and their summaries, and the in-app automations' next slot in local time.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1  // the Debian build of date-tz reads the system's zone files
#endif
#include "automations/schedule.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <date/tz.h>

#include "automations/store.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Digits only after one optional "+", nothing else; fits 32 bits.
std::optional<uint32_t> parse_u32_plus(std::string_view s) {
  // Only one sign is dropped: "+5" is 5, while "++5" fails on the second plus and a lone "+" is
  // empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is still within 32 bits at the next multiplication and can't
    // wrap, however long the text is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Reads the magnitude first and negates at the end, so the lowest 64-bit value is refused as out
// of range.
std::optional<int64_t> parse_i64_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Past the 64-bit range: no rule needs it (INTERVAL must be at least 1 anyway).
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Empty pieces are kept: "a;;b" gives three, and an empty text gives one. Callers rely on this to
// refuse a stray separator. The pieces are views into s, which must outlive them.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Words between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // Steps by whole characters, so a white space of several bytes is tested in one piece.
    const size_t len = utf8_char_len(s, i);
    const bool space = trim_unicode(s.substr(i, len)).empty();
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Indexed from 0 for Sunday, as are an automation's weekdays. ScheduleWeekly counts from 1 for
// Sunday, so its days need 1 taken off first.
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::string clock_text(uint32_t hour, uint32_t minute) { return fmt::format("{:02}:{:02}", hour, minute); }

// Takes a number with a one-letter unit and keeps whole seconds: "1.5h" is 1.5 * 3600 = 5400. The
// unit must be lower case, which parse_schedule sees to.
std::optional<ProfileSchedule> parse_every(std::string_view amount) {
  if (amount.empty()) return std::nullopt;
  const unsigned char last = static_cast<unsigned char>(amount.back());
  if (last >= 0x80) return std::nullopt;
  int64_t unit = 0;
  switch (last) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  std::string_view number = amount.substr(0, amount.size() - 1);
  // from_chars accepts no leading plus, so one is dropped here. With a second sign behind it the
  // plus stays, which makes "+-5m" fail.
  if (number.size() > 1 && number.front() == '+' && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // Written as a negation so that NaN, which from_chars can read, is refused along with zero and
  // negatives.
  if (!(value > 0)) return std::nullopt;
  const double product = value * static_cast<double>(unit);
  int64_t seconds = 0;
  // Casting a double beyond the 64-bit range is undefined, so the product is clamped before the
  // cast: "1e30d" becomes the largest int64_t.
  if (std::isnan(product)) seconds = 0;
  else if (product >= 9223372036854775807.0) seconds = std::numeric_limits<int64_t>::max();
  else seconds = static_cast<int64_t>(product);
  // Five minutes is the shortest interval: "5m" gives 300 and passes, "299s" doesn't. parse_rule
  // holds MINUTELY to the same limit.
  if (seconds < 300) return std::nullopt;
  return ScheduleEvery{seconds};
}

std::optional<ProfileSchedule> parse_rule(std::string_view text) {
  std::map<std::string, std::string> parts;
  for (auto segment : split_at(text, ';')) {
    const size_t eq = segment.find('=');
    // A trailing ";" leaves an empty segment with no "=", which refuses the whole rule.
    if (eq == std::string_view::npos) return std::nullopt;
    // Keys are matched without regard to case, the last of a repeated key wins, and keys not
    // looked up below are ignored.
    parts[ascii_upper(trim_unicode(segment.substr(0, eq)))] = std::string(trim_unicode(segment.substr(eq + 1)));
  }
  auto value_or = [&](const char* key, const char* fallback) {
    auto it = parts.find(key);
    return it == parts.end() ? std::string(fallback) : it->second;
  };
  auto interval = parse_i64_signed(value_or("INTERVAL", "1"));
  if (!interval || *interval < 1) return std::nullopt;
  auto hour = parse_u32_plus(value_or("BYHOUR", "0"));
  auto minute = parse_u32_plus(value_or("BYMINUTE", "0"));
  // Checked before FREQ is looked at, so a bad hour or minute refuses an HOURLY rule too. A list
  // such as "9,17" fails as well, since only digits are read.
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  auto freq = parts.find("FREQ");
  if (freq == parts.end()) return std::nullopt;
  const std::string kind = ascii_upper(freq->second);
  if (kind == "DAILY") return ScheduleDaily{*hour, *minute};
  if (kind == "HOURLY") {
    // Tested by division, because the multiplication itself could overflow.
    if (*interval > std::numeric_limits<int64_t>::max() / 3600) return std::nullopt;
    return ScheduleEvery{*interval * 3600};
  }
  if (kind == "WEEKLY") {
    auto byday = parts.find("BYDAY");
    if (byday == parts.end()) return std::nullopt;
    auto days = parse_weekday_list(byday->second);
    if (!days) return std::nullopt;
    return ScheduleWeekly{*hour, *minute, *days};
  }
  if (kind == "MINUTELY") {
    // The first test must come first: it keeps the multiplication in the second within range.
    // INTERVAL=5 gives 300 and passes, INTERVAL=4 gives 240 and is refused.
    if (*interval > std::numeric_limits<int64_t>::max() / 60 || *interval * 60 < 300) return std::nullopt;
    return ScheduleEvery{*interval * 60};
  }
  return std::nullopt;
}

}  // namespace

// Doesn't trim, so callers pass text without outer white space. "9:5" reads as 09:05, while
// "09:30:00" fails because the minute part becomes "30:00".
std::optional<std::pair<uint32_t, uint32_t>> parse_clock_time(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = parse_u32_plus(text.substr(0, colon));
  auto minute = parse_u32_plus(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::pair{*hour, *minute};
}

// Days count from 1 for Sunday to 7 for Saturday. Repeats merge, so "mon,mo" is {2}; one unknown
// or empty item refuses the whole list.
std::optional<std::set<uint32_t>> parse_weekday_list(std::string_view text) {
  static const std::map<std::string, uint32_t> names = {
      {"su", 1}, {"sun", 1}, {"mo", 2}, {"mon", 2}, {"tu", 3}, {"tue", 3}, {"we", 4},
      {"wed", 4}, {"th", 5}, {"thu", 5}, {"fr", 6}, {"fri", 6}, {"sa", 7}, {"sat", 7}};
  std::set<uint32_t> days;
  for (auto item : split_at(text, ',')) {
    auto it = names.find(ascii_lower(trim_unicode(item)));
    if (it == names.end()) return std::nullopt;
    days.insert(it->second);
  }
  return days;
}

std::optional<ProfileSchedule> parse_schedule(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // Tested before the word forms; the rule goes on in its own case, as parse_rule folds what it
  // compares.
  if (ascii_upper(trimmed.substr(0, 5)) == "FREQ=") return parse_rule(trimmed);
  const std::string lower = ascii_lower(trimmed);
  // The words are views into lower, so it has to live as long as they do.
  const auto words = split_words(lower);
  if (words.size() == 2 && words[0] == "every") return parse_every(words[1]);
  if (words.size() == 3 && words[1] == "at" && (words[0] == "daily" || words[0] == "weekdays")) {
    auto t = parse_clock_time(words[2]);
    if (!t) return std::nullopt;
    if (words[0] == "daily") return ScheduleDaily{t->first, t->second};
    return ScheduleWeekly{t->first, t->second, {2, 3, 4, 5, 6}};
  }
  if (words.size() == 5 && words[0] == "weekly" && words[1] == "on" && words[3] == "at") {
    // The day list must be a single word: "mon,wed" fits, but "mon, wed" makes six words and is
    // refused.
    auto days = parse_weekday_list(words[2]);
    auto t = parse_clock_time(words[4]);
    if (!days || !t) return std::nullopt;
    return ScheduleWeekly{t->first, t->second, *days};
  }
  return std::nullopt;
}

std::string describe_schedule(const ProfileSchedule& schedule) {
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    const int64_t s = every->seconds;
    // Picks the largest unit that divides evenly: 172800 is "every 2d", 7200 is "every 2h" and
    // 5400 is "every 90m".
    if (s % 86400 == 0) return fmt::format("every {}d", s / 86400);
    if (s % 3600 == 0) return fmt::format("every {}h", s / 3600);
    return fmt::format("every {}m", s / 60);
  }
  if (const auto* daily = std::get_if<ScheduleDaily>(&schedule))
    return "daily at " + clock_text(daily->hour, daily->minute);
  const auto& weekly = std::get<ScheduleWeekly>(schedule);
  // Compares the days, not the source text, so a weekly rule listing Monday to Friday also reads
  // as "weekdays".
  if (weekly.days == std::set<uint32_t>{2, 3, 4, 5, 6}) return "weekdays at " + clock_text(weekly.hour, weekly.minute);
  std::string names;
  for (uint32_t d : weekly.days) {
    if (!names.empty()) names += ',';
    // A day outside 1 to 7 shows as "?" instead of reading past the name table.
    names += d >= 1 && d <= 7 ? kDayNames[d - 1] : "?";
  }
  return fmt::format("weekly on {} at {}", names, clock_text(weekly.hour, weekly.minute));
}

// Turns the separate frequency, time and weekday values into a text that parse_schedule accepts:
// "weekly", "9:00" and {3, 1} give "weekly on mon,wed at 09:00".
std::optional<std::string> legacy_schedule_text(std::string_view frequency, std::string_view time,
                                                const std::vector<uint8_t>& weekdays) {
  auto t = parse_clock_time(trim_unicode(time));
  if (!t) return std::nullopt;
  const std::string at = clock_text(t->first, t->second);
  const std::string freq = ascii_lower(frequency);
  if (freq == "once" || freq == "daily") return "daily at " + at;
  if (freq == "weekdays") return "weekdays at " + at;
  if (freq != "weekly") return std::nullopt;
  if (weekdays.empty()) return "daily at " + at;
  std::set<uint8_t> days;
  for (uint8_t d : weekdays) {
    if (d <= 6) days.insert(d);
  }
  // Days given but all out of range are refused, unlike an empty list, which means daily.
  if (days.empty()) return std::nullopt;
  std::string names;
  for (uint8_t d : days) {
    if (!names.empty()) names += ',';
    names += kDayNames[d];
  }
  return fmt::format("weekly on {} at {}", names, at);
}

std::optional<UtcTime> next_run_after(const Automation& automation, UtcTime after, std::string_view zone) {
  const auto pieces = split_at(trim_unicode(automation.time), ':');
  // Only the first two pieces are used, so "09:30:00" is taken as 09:30.
  if (pieces.size() < 2) return std::nullopt;
  auto hour = parse_u32_plus(pieces[0]);
  auto minute = parse_u32_plus(pieces[1]);
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  const std::string freq = ascii_lower(automation.frequency);
  const date::time_zone* tz = nullptr;
  try {
    // An empty zone means the system's own; an unknown name throws and ends as no slot.
    tz = zone.empty() ? date::current_zone() : date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const auto local_after = tz->to_local(floor<seconds>(after));
  const auto day = floor<date::days>(local_after);
  // Starts with today, whose slot may still lie ahead. If today is the only chosen weekday and its
  // slot has passed, the answer is at i = 7, well within the loop.
  for (int i = 0; i < 14; ++i) {
    // Built from the local day and clock time, so the slot keeps its wall-clock hour when the
    // zone's offset changes.
    const date::local_seconds candidate = day + date::days{i} + hours{*hour} + minutes{*minute};
    const auto info = tz->get_info(candidate);
    if (info.result != date::local_info::unique) return std::nullopt;
    // UTC is local time less the offset: 09:00 at two hours ahead is 07:00. The check above
    // ensures that info.first is the only offset that applies.
    const date::sys_seconds instant{candidate.time_since_epoch() - info.first.offset};
    // A slot equal to after is passed over, so calling with the last slot moves on to the
    // following one.
    if (UtcTime(instant) <= after) continue;
    const unsigned wd = date::weekday{floor<date::days>(candidate)}.c_encoding();
    if (freq == "weekly") {
      // An empty weekday list sets no limit, so weekly then runs on each day, as in
      // legacy_schedule_text.
      if (!automation.weekdays.empty() &&
          std::find(automation.weekdays.begin(), automation.weekdays.end(), wd) == automation.weekdays.end())
        continue;
    } else if (freq == "weekdays") {
      if (wd == 0 || wd == 6) continue;
    }
    // A frequency other than the two tested above has no day filter and takes the first slot after
    // the given time.
    return UtcTime(instant);
  }
  // Reached when no day matches, for example when the weekday list holds only numbers above 6.
  return std::nullopt;
}

}  // namespace morvet
