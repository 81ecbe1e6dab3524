// RFC 3339 text of UTC instants: formatting with the 0/3/6/9-digit fraction, parsing with any offset.
#include "core/time_format.hpp"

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

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339_utc(UtcTime t) {
  const auto day = floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const long long ns = tod.subseconds().count();
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_utc_offset(UtcTime t) {
  std::string s = format_rfc3339_utc(t);
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

std::string utc_now_rfc3339() { return format_rfc3339_utc(utc_now()); }

Result<UtcTime> parse_rfc3339(std::string_view s) {
  auto bad = [&]() { return fail(fmt::format("invalid RFC 3339 date-time: \"{}\"", s)); };
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return bad();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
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
    if (pos == start) return bad();
    for (; kept < 9; ++kept) frac *= 10;
  }
  if (pos >= s.size()) return bad();
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = minutes{sign * (oh * 60 + om)};
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const UtcTime local = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac};
  return local - offset;
}

}  // namespace morvet
