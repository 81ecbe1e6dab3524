// The compaction marker text of a session journal.
#include "stores/compaction_marker.hpp"

#include <fmt/format.h>

#include "core/text_util.hpp"

namespace morvet {

// Builds the marker by appending its parts in a fixed order, leaving out those with nothing to
// show. Trigger "Manual" with counts 900 and 300 and note " x " gives
// "context_compact|auto|tokens:900->300|note:x".
std::string compaction_marker_content(std::string_view trigger, std::optional<uint64_t> tokens_before,
                                      std::optional<uint64_t> tokens_after, const std::optional<std::string>& note,
                                      const std::optional<std::string>& summary_preview) {
  std::string text = "context_compact|";
  text += trigger == "manual" ? "manual" : "auto";
  // Tests whether a count is present, not its value, so a count of 0 is still written.
  if (tokens_before && tokens_after) text += fmt::format("|tokens:{}->{}", *tokens_before, *tokens_after);
  else if (tokens_after) text += fmt::format("|tokens_after:{}", *tokens_after);
  else if (tokens_before) text += fmt::format("|tokens_before:{}", *tokens_before);
  if (note) {
    const std::string_view n = trim_unicode(*note);
    // A note of nothing but whitespace trims to empty and adds no part.
    if (!n.empty()) text += fmt::format("|note:{}", n);
  }
  if (summary_preview) {
    const std::string_view p = trim_unicode(*summary_preview);
    if (!p.empty()) text += fmt::format("\n{}", p);
  }
  return text;
}

}  // namespace morvet
