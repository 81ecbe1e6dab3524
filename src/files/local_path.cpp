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
  // Decoded bytes that are not UTF-8 would name a different file than the one sent.
  if (!is_valid_utf8(out)) return std::string(s);
  return out;
}

bool is_drive_root(std::string_view s) {
  return s.size() == 3 && s[1] == ':';
}

}  // namespace

std::string resolve_local_path(std::string_view raw) {
  std::string s(trim_unicode(raw));
  if (s.empty()) return s;
  if (starts_with(s, "file://")) {
    s.erase(0, 7);
    if (starts_with(s, "localhost")) s.erase(0, 9);
    if (s.empty()) return s;
    if (s.find('%') != std::string::npos) s = percent_decode_plus(s);
  }
  if (s == "~") {
    s = path_text(user_home_dir());
  } else if (starts_with(s, "~/") || starts_with(s, "~\\")) {
    std::string home = path_text(user_home_dir());
    const size_t rest = s.find_first_not_of("/\\", 1);
    if (!ends_with(home, "/")) home += '/';
    s = rest == std::string::npos ? home : home + s.substr(rest);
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
