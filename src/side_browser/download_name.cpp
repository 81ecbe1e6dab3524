// The file-name rule of the side browser's downloads.
#include "side_browser/download_name.hpp"

#include "core/text_util.hpp"

namespace morvet {

namespace {

// Reduces a suggested name to a single file-name component. It trims the text, keeps what follows
// the last slash or backslash, replaces each unsuitable character with "_", strips the ends and
// caps the length. The fallback name is returned whenever nothing remains.
constexpr std::string_view kFallbackDownloadName = "download.bin";
constexpr size_t kMaxDownloadNameChars = 200;

bool unsafe_name_char(std::string_view ch) {
  if (ch.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    return c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
  }
  // U+0080 to U+009F are C2 80 to C2 9F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

}  // namespace

std::string sanitize_download_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  if (t.empty()) return std::string(kFallbackDownloadName);
  // "dir/" leaves nothing after its separator and so ends as the fallback name, while "a/b?.txt."
  // becomes "b_.txt".
  if (auto sep = t.find_last_of("/\\"); sep != std::string_view::npos) t = t.substr(sep + 1);
  std::string cleaned;
  for (size_t i = 0; i < t.size();) {
    // A step of at least one byte keeps the loop moving even for a reported length of 0.
    size_t len = std::max<size_t>(1, utf8_char_len(t, i));
    std::string_view ch = t.substr(i, len);
    if (unsafe_name_char(ch)) {
      cleaned.push_back('_');
    } else {
      cleaned.append(ch);
    }
    i += len;
  }
  std::string_view out = trim_unicode(cleaned);
  while (!out.empty() && out.front() == '.') out.remove_prefix(1);
  while (!out.empty() && out.back() == '.') out.remove_suffix(1);
  if (out.empty()) return std::string(kFallbackDownloadName);
  return utf8_first_chars(out, kMaxDownloadNameChars);
}

}  // namespace morvet
