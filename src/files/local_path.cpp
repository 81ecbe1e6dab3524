// Front-end path texts to plain local paths.
#include "files/local_path.hpp"

#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return utf8_lossy(out);
}

bool is_drive_root(std::string_view s) {
  return s.size() == 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
         (s[2] == '/' || s[2] == '\\');
}

}  // namespace

std::string resolve_local_path(std::string_view raw) {
  std::string s(trim_unicode(raw));
  if (s.empty()) return s;
  if (ascii_lower(s.substr(0, 7)) == "file://") {
    s.erase(0, 7);
    if (ascii_lower(s.substr(0, 9)) == "localhost") s.erase(0, 9);
    if (s.find('%') != std::string::npos) s = percent_decode_plus(s);
  }
  if (s == "~" || starts_with(s, "~/") || starts_with(s, "~\\")) {
    const std::string home = path_text(user_home_dir());
    s = s.size() == 1 ? home : home + "/" + s.substr(2);
  }
  if (starts_with(s, "\\\\?\\UNC\\")) {
    s = "\\\\" + s.substr(8);
  } else if (starts_with(s, "\\\\?\\")) {
    s.erase(0, 4);
  }
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && !is_drive_root(s)) s.pop_back();
  return s;
}

}  // namespace morvet
