// The agent CLI's plug-in marketplaces: the configured sources read from its list report, and the
// add, remove and update runs that change them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct MarketplaceSource {
  std::string name;
  std::string kind = "git";
  std::optional<std::string> url, path, branch;
};
// Keys in ascending order, absent ones left out.
SortedJson marketplace_source_json(const MarketplaceSource& s);

inline constexpr uint64_t kMarketplaceListTimeoutSecs = 30;
inline constexpr uint64_t kMarketplaceChangeTimeoutSecs = 120;

// One entry of the list report as a source; nothing for an entry without a usable name.
std::optional<MarketplaceSource> marketplace_source_from_entry(const Json& entry);
// The sources of a finished list run (empty output: no sources).
Result<std::vector<MarketplaceSource>> marketplace_sources_from_run(const CliRunOutput& run);
// Runs the list report through the agent CLI.
Result<std::vector<MarketplaceSource>> list_marketplace_sources();

// What the CLI is given to remove `input` (trimmed): a path, URL or git address as it is, else the url
// (or path) of the first listed source of that name in any ASCII case, else the input.
std::string resolve_remove_target(std::string_view input, const std::vector<MarketplaceSource>& listed);

// The changing runs: {"message", "name", "ok"} (and "removed" for a removal) or the error text. A source,
// target or name that starts with "-" is refused, so it never reaches the CLI as an option.
Result<SortedJson> add_marketplace_source(std::string_view source);
Result<SortedJson> remove_marketplace_source(std::string_view name_or_url);
Result<SortedJson> update_marketplace_sources(const std::optional<std::string>& name);

}  // namespace morvet
