// The display metadata of the plug-ins in the agent CLI's marketplace caches: names, texts, keywords and
// a local logo file, read from the plug-ins' manifests.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct MarketplacePluginMeta {
  std::string name;
  std::optional<std::string> display_name, description, long_description, version, category, author, homepage,
      repository, license, logo_path;
  std::string root_path;
  std::vector<std::string> keywords;
};
// Keys in ascending order, absent ones left out.
SortedJson plugin_meta_json(const MarketplacePluginMeta& m);

// The index key: the name trimmed, ASCII letters lower-cased.
std::string plugin_index_key(const std::string& name);

// The record of one plug-in folder: its first manifest that names it, else the folder alone.
std::optional<MarketplacePluginMeta> read_plugin_folder_meta(const std::filesystem::path& plugin_dir);
// Merges a record into the index: a new one replaces the kept one when it brings a logo the kept one lacks
// or a longer description.
void merge_plugin_meta(std::map<std::string, MarketplacePluginMeta>& index, MarketplacePluginMeta meta);
// Walks the given cache roots (marketplace folders, then "plugins" and "external_plugins").
std::map<std::string, MarketplacePluginMeta> scan_plugin_caches(const std::vector<std::filesystem::path>& roots);
// The three cache roots of the agent home, ~/.zivo and the application's agent home.
std::vector<std::filesystem::path> marketplace_cache_roots();
std::map<std::string, MarketplacePluginMeta> scan_marketplace_plugin_meta();

// The logo of a plug-in: the manifest's values, then the usual file names. Only a regular file whose
// real location (links resolved) lies inside the plug-in folder is accepted.
std::optional<std::filesystem::path> find_plugin_logo(const std::filesystem::path& plugin_dir,
                                                      const std::filesystem::path& manifest_dir, const Json& manifest);
std::optional<std::filesystem::path> resolve_logo_candidate(const std::filesystem::path& plugin_dir,
                                                            const std::filesystem::path& base, const std::string& value);

}  // namespace morvet
