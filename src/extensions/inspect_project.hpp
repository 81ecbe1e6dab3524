// A project as the agent CLI sees it: the CLI's inspect document condensed into the fixed 19-member
// answer, read defensively (every member optional, camelCase and snake_case forms, texts trimmed).
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

// A `source` value's label: an object's string `type` or a string, trimmed; "unknown" otherwise.
std::string inspect_source_label(const Json& value);

// Appends the trimmed candidate (and notes it in `seen`) unless it is empty or already there.
void push_unique_trimmed(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view candidate);

// The model suggestions the workbench starts with: the catalogue's default id when not blank, then the
// ids of the first 8 entries, each once.
std::vector<std::string> model_hint_seeds(const std::string& default_model_id, const std::vector<std::string>& entry_ids);

// The answer, with its members and every nested object's in ascending key order. `document` may be
// absent or not an object: the CLI-derived members then take their empty values. `error` is redacted.
SortedJson build_project_inspection(const std::optional<Json>& document, const std::optional<std::string>& project_path,
                                    const std::optional<std::string>& error, const std::vector<std::string>& seeds);

}  // namespace morvet
