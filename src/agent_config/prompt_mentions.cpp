// The mention lines ("@<path>") that name a prompt's attached files in its display text.
#include "agent_config/prompt_mentions.hpp"

#include <set>

#include "core/text_util.hpp"

namespace morvet {

std::string append_file_mentions(std::string text, const std::vector<std::string_view>& paths) {
  std::vector<std::string> lines;
  for (std::string_view l : text_lines(text)) lines.emplace_back(l);
  while (!lines.empty() && trim_unicode(lines.back()).empty()) lines.pop_back();
  std::set<std::string, std::less<>> mentioned;
  for (const auto& l : lines) {
    const std::string_view t = trim_unicode(l);
    if (!t.empty() && t.front() == '@') mentioned.emplace(trim_unicode(t.substr(1)));
  }
  bool separated = false;
  for (std::string_view raw : paths) {
    const std::string_view p = trim_unicode(raw);
    if (p.empty() || mentioned.contains(p)) continue;
    mentioned.emplace(p);
    if (!separated && !lines.empty()) lines.emplace_back();
    separated = true;
    lines.push_back("@" + std::string(p));
  }
  return join_lines(lines);
}

}  // namespace morvet
