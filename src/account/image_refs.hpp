// Image references in prompt text (an at sign and an absolute image path): finding, removing and noting them.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvet {

// The prompt without its image references, and the paths removed (each once, first appearance first).
struct SanitizedPrompt {
  std::string text;
  std::vector<std::string> removed;
};

// The last component's extension is one of png jpg jpeg gif webp bmp svg heic avif (any ASCII case).
bool is_image_path(std::string_view path);
// One line (no line break) without its inline references, with runs of spaces shortened to one; and the
// paths removed, in order, repeats kept.
std::pair<std::string, std::vector<std::string>> strip_inline_image_refs(std::string_view line);
// The distinct image paths a prompt refers to, in order of first appearance.
std::vector<std::string> extract_prompt_image_paths(std::string_view text);
// The references removed; every line trimmed, blank lines dropped, no final line break.
SanitizedPrompt sanitize_prompt_image_refs(std::string_view text);
// The text unchanged when it holds no reference; else the sanitised text with a "(image path: …)" line
// for each removed path it no longer names.
std::string annotate_stripped_image_paths(std::string_view text);

}  // namespace morvet
