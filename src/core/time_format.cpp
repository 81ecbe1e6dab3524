// RFC 3339 text of UTC instants (formatting with the 0/3/6/9-digit fraction, parsing with any offset) and local-time stamps.
#include "core/time_format.hpp"

#include <ctime>

#include <date/date.h>
#include <fmt/format.h>

namespace morvet {

namespace {

using namespace std::chrono;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The instant split into whole seconds and what is left of it, by the count itself: the chrono forms would
// turn the first day of the range (it begins before the count's earliest instant) into nanoseconds, and
// overflow.
struct SplitTime {
  date::sys_seconds whole;
  long long rest_ns;  // 0 to 999,999,999
};

SplitTime split_seconds(UtcTime t) {
  constexpr long long kPerSecond = 1'000'000'000;
  const long long count = t.time_since_epoch().count();
  long long whole = count / kPerSecond, rest = count % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --whole;
  }
  return {date::sys_seconds{seconds{whole}}, rest};
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339_utc(UtcTime t) {
  const SplitTime split = split_seconds(t);
  const auto day = floor<date::days>(split.whole);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{split.whole - day};
  // Written digit by digit: every journal row's time is formatted when the journal is saved or answered,
  // and the formatting library's parse of the pattern cost more than the rest of the row's text. A
  // nanosecond count spans the years 1677 to 2262, always four digits.
  char text[32];
  char* at = text;
  auto put = [&at](long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
    at += width;
  };
  auto sep = [&at](char c) { *at++ = c; };
  put(static_cast<int>(ymd.year()), 4);
  sep('-');
  put(static_cast<unsigned>(ymd.month()), 2);
  sep('-');
  put(static_cast<unsigned>(ymd.day()), 2);
  sep('T');
  put(tod.hours().count(), 2);
  sep(':');
  put(tod.minutes().count(), 2);
  sep(':');
  put(tod.seconds().count(), 2);
  const long long ns = split.rest_ns;
  if (ns != 0) {
    sep('.');
    if (ns % 1000000 == 0) put(ns / 1000000, 3);
    else if (ns % 1000 == 0) put(ns / 1000, 6);
    else put(ns, 9);
  }
  sep('Z');
  return std::string(text, at);
}

std::string format_rfc3339_millis(UtcTime t) {
  const SplitTime split = split_seconds(t);
  const auto day = floor<date::days>(split.whole);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{split.whole - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), split.rest_ns / 1'000'000);
}

std::string format_rfc3339_utc_offset(UtcTime t) {
  std::string s = format_rfc3339_utc(t);
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

std::string utc_now_rfc3339() { return format_rfc3339_utc(utc_now()); }

Result<UtcTime> parse_rfc3339(std::string_view s) {
  // The texts say where the reading stopped: too early, at a wrong character, a field out of range,
  // a date that does not exist, or text after the end.
  const auto premature = [] { return fail(std::string("premature end of input")); };
  const auto invalid = [] { return fail(std::string("input contains invalid characters")); };
  size_t pos = 0;
  auto number = [&](size_t n, int& out) -> Status {
    if (pos + n > s.size()) {
      for (size_t i = pos; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return invalid();
      }
      return premature();
    }
    if (!digits(s, pos, n, out)) return invalid();
    pos += n;
    return {};
  };
  auto literal = [&](std::string_view allowed) -> Status {
    if (pos >= s.size()) return premature();
    if (allowed.find(s[pos]) == std::string_view::npos) return invalid();
    ++pos;
    return {};
  };
  int y, mo, d, h, mi, sec;
  for (Status st : {number(4, y), literal("-"), number(2, mo), literal("-"), number(2, d), literal("Tt "),
                    number(2, h), literal(":"), number(2, mi), literal(":"), number(2, sec)}) {
    if (!st) return fail(st.error());
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59)
    return fail(std::string("input is out of range"));
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return fail(std::string("no possible date and time matching input"));
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return pos >= s.size() ? premature() : invalid();
    for (; kept < 9; ++kept) frac *= 10;
  }
  if (pos >= s.size()) return premature();
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    for (Status st : {number(2, oh), literal(":"), number(2, om)}) {
      if (!st) return fail(st.error());
    }
    if (oh > 23 || om > 59) return fail(std::string("input is out of range"));
    offset = minutes{sign * (oh * 60 + om)};
  } else {
    return invalid();
  }
  if (pos != s.size()) return fail(std::string("trailing input"));
  // Worked out in whole seconds, which hold every year: the instant, fraction included, must then fit the
  // nanosecond count (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) or it is refused,
  // never wrapped.
  const date::sys_seconds at = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  // The earliest second begins before the count's earliest instant: a fraction before the epoch is counted
  // back from the next second, so that a time inside the range never overflows on its way.
  long long secs = at.time_since_epoch().count(), part = frac, count = 0;
  if (secs < 0 && part > 0) {
    ++secs;
    part -= 1'000'000'000;
  }
  if (__builtin_mul_overflow(secs, 1'000'000'000LL, &count) || __builtin_add_overflow(count, part, &count))
    return fail(std::string(kInstantOutOfRange));
  return UtcTime{nanoseconds{count}};
}

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char out[64];
  const size_t n = std::strftime(out, sizeof out, format, &local);
  return std::string(out, n);
}

std::string utc_name_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char out[32];
  const size_t n = std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &utc);
  return std::string(out, n);
}

}  // namespace morvet
