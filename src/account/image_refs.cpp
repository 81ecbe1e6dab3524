// Image references in prompt text: pure text functions, no file access.
#include "account/image_refs.hpp"

#include <algorithm>
#include <optional>

#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr std::string_view kImageRefExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "heic", "avif"};

// The lines of a text at "\n", one "\r" at a line end dropped; a final "\n" leaves an empty last line.
std::vector<std::string_view> ref_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text right after an at sign starts an absolute path: "/", or a drive letter, ":" and a separator.
bool absolute_path_start(std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return true;
  return rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '/' || rest[2] == '\\');
}

// The path of a whole-line reference (the trimmed line without its at sign), or nothing.
std::optional<std::string_view> whole_line_ref(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed[0] != '@') return std::nullopt;
  std::string_view path = trimmed.substr(1);
  if (!absolute_path_start(path) || !is_image_path(path)) return std::nullopt;
  return path;
}

bool is_unicode_space_at(std::string_view s, size_t i, size_t len) { return trim_unicode(s.substr(i, len)).empty(); }

void add_once(std::vector<std::string>& list, std::string_view p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.emplace_back(p);
}

}  // namespace

bool is_image_path(std::string_view path) {
  std::string_view p = trim_unicode(path);
  size_t sep = p.find_last_of("/\\");
  std::string_view comp = sep == std::string_view::npos ? p : p.substr(sep + 1);
  size_t dot = comp.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == comp.size()) return false;
  std::string ext = ascii_lower(comp.substr(dot + 1));
  return std::find(std::begin(kImageRefExtensions), std::end(kImageRefExtensions), ext) != std::end(kImageRefExtensions);
}

std::pair<std::string, std::vector<std::string>> strip_inline_image_refs(std::string_view line) {
  std::string out;
  std::vector<std::string> found;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '@' && absolute_path_start(line.substr(i + 1))) {
      size_t j = i + 1;
      while (j < line.size()) {
        size_t len = utf8_char_len(line, j);
        if (line[j] == '@' || is_unicode_space_at(line, j, len)) break;
        j += len;
      }
      std::string_view candidate = line.substr(i + 1, j - i - 1);
      if (is_image_path(candidate)) {
        found.emplace_back(candidate);
        i = j;
        continue;
      }
    }
    out.push_back(line[i]);
    ++i;
  }
  for (size_t pos; (pos = out.find("  ")) != std::string::npos;) out.erase(pos, 1);
  return {std::move(out), std::move(found)};
}

std::vector<std::string> extract_prompt_image_paths(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : ref_lines(text)) {
    if (auto p = whole_line_ref(trim_unicode(line))) {
      add_once(out, *p);
      continue;
    }
    for (const auto& p : strip_inline_image_refs(line).second) add_once(out, p);
  }
  return out;
}

SanitizedPrompt sanitize_prompt_image_refs(std::string_view text) {
  SanitizedPrompt r;
  std::vector<std::string> kept;
  for (std::string_view line : ref_lines(text)) {
    if (auto p = whole_line_ref(trim_unicode(line))) {
      add_once(r.removed, *p);
      continue;
    }
    auto [stripped, found] = strip_inline_image_refs(line);
    for (const auto& p : found) add_once(r.removed, p);
    std::string_view t = trim_unicode(stripped);
    if (!t.empty()) kept.emplace_back(t);
  }
  r.text = join_lines(kept);
  return r;
}

std::string annotate_stripped_image_paths(std::string_view text) {
  SanitizedPrompt s = sanitize_prompt_image_refs(text);
  if (s.removed.empty()) return std::string(text);
  std::string out = std::move(s.text);
  for (const auto& p : s.removed) {
    if (out.find(p) != std::string::npos) continue;
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += "(image path: " + p + ")";
  }
  return out;
}

}  // namespace morvet
