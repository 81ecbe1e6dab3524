// Quote packs: a Markdown list of chosen evidence records, saved in the store's packs folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "creative/evidence_store.hpp"

namespace morvet {

struct QuotePack {
  std::string markdown;
  std::string path;
  uint64_t count = 0;
};
Json to_json(const QuotePack& p);

// Text from X made safe inside one Markdown line: the characters that open emphasis, code, links or
// HTML are backslash-escaped and line breaks become spaces (each record stays on its own line).
std::string escape_markdown_text(std::string_view text);
// The link target of an http(s) URL with the characters that would end it percent-encoded; nothing for
// any other scheme.
std::optional<std::string> markdown_link_target(std::string_view url);
// One numbered line of a pack, with its line feed.
std::string quote_pack_line(size_t number, const EvidenceRecord& r);

// The document for the records of `ids`, written to a new "pack-<local time>.md" (never over another).
Result<QuotePack> build_quote_pack(const std::vector<std::string>& ids, const std::optional<std::string>& title);

}  // namespace morvet
