// The interface language: the locale setting, or the process environment for "system".
#include "core/locale.hpp"

#include <cstdlib>
#include <string>

#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Turns a setting, or for "system" the first usable of three environment variables, into one of
// three interface languages. Both routes trim and lower-case the text first, and whatever isn't
// recognised as Chinese gives English.
UiLocale locale_from_environment() {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // A set but empty variable still counts; one that is not UTF-8 does not.
    if (v && is_valid_utf8(v)) {
      value = v;
      break;
    }
  }
  std::string_view t = trim_unicode(value);
  // Drops the encoding: "zh_TW.UTF-8" becomes "zh_TW", then "zh-tw", and its parts "zh" and "tw"
  // give ZhTw.
  if (auto dot = t.find('.'); dot != std::string_view::npos) t = t.substr(0, dot);
  if (t.empty()) return UiLocale::En;
  std::string norm = ascii_lower(t);
  for (char& c : norm) {
    if (c == '_') c = '-';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = norm;
  while (true) {
    const size_t p = rest.find('-');
    parts.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest = rest.substr(p + 1);
  }
  if (parts.front() != "zh") return UiLocale::En;
  // The region or script may stand in any place, as in "zh-hant-hk"; a bare "zh" falls through to
  // ZhCn.
  for (auto part : parts) {
    if (part == "tw" || part == "hk" || part == "mo" || part == "hant") return UiLocale::ZhTw;
  }
  return UiLocale::ZhCn;
}

}  // namespace

UiLocale ui_locale_for_setting(std::string_view setting) {
  const std::string v = ascii_lower(trim_unicode(setting));
  if (v == "zh" || v == "zh-cn" || v == "zh_cn" || v == "zh-hans" || v == "zh_hans") return UiLocale::ZhCn;
  if (v == "zh-tw" || v == "zh_tw" || v == "zh-hant" || v == "zh_hant") return UiLocale::ZhTw;
  if (v == "system") return locale_from_environment();
  // Settings are matched whole, so "zh-hk" ends here, though the environment route takes it as
  // ZhTw.
  return UiLocale::En;
}


}  // namespace morvet
