// What both diagnostic bundles write the same way: their JSON text and the metadata they share.
#pragma once
#include <string>

#include "core/json.hpp"

namespace morvet {

// The value as pretty text (two blanks); text that is not UTF-8 is written with U+FFFD.
std::string pretty_json_text(const SortedJson& value);

// {appVersion, arch, generatedAt (now, +00:00), os} of a bundle's "meta.json".
SortedJson bundle_meta_base();

}  // namespace morvet
