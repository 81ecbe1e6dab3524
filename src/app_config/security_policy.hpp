// The webview security policy: the content security policy of every front-end page and the asset
// scope, the folders whose files the asset scheme may serve and the credential files it never does.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// A glob below a base folder: "**" is zero or more components, "*" any run within one component.
struct ScopePattern {
  std::filesystem::path base;
  std::string pattern;
};

struct AssetScope {
  std::vector<ScopePattern> allowed;
  std::vector<ScopePattern> denied;
  // The application home, of which only the folders the front-end shows are served, and the agent
  // CLI's homes, whose logins and credentials never are (core/home_areas).
  std::filesystem::path app_home;
  std::vector<std::filesystem::path> cli_homes;
  // Compare letter case folded, for file systems that fold it.
  bool fold_case = false;
};

struct SecurityPolicy {
  std::string csp;
  AssetScope asset_scope;
};

// The eleven directives, in their order, separated by "; ".
std::string content_security_policy();
// The policy with the digests added to "script-src" after its own sources.
std::string csp_with_script_digests(std::string_view csp, const std::vector<std::string>& digests);

// The folders the scope is rooted at.
struct AssetRoots {
  std::filesystem::path home;
  std::filesystem::path documents;
  std::filesystem::path downloads;
  std::filesystem::path desktop;
  std::filesystem::path app_data;
  std::filesystem::path resources;
  std::filesystem::path temp;
  std::filesystem::path cache;
  // The agent CLI's own home, whose login files are denied wherever it is.
  std::filesystem::path cli_home;
};
// This user's folders: HOME's, the application home (its override included), the CLI's home.
AssetRoots asset_roots_of_this_user();
AssetScope build_asset_scope(const AssetRoots& roots);

// Whether a glob of "/"-separated components matches the relative path's components.
bool scope_glob_matches(std::string_view pattern, const std::vector<std::string>& components, bool fold_case);

enum class AssetVerdict { Served, Refused, NotFound };
struct AssetCheck {
  AssetVerdict verdict = AssetVerdict::Refused;
  // The path with ".." and links resolved: what was checked, and what is to be read.
  std::filesystem::path canonical;
};
// An absolute path made canonical, checked against the homes' private files and the denials first,
// then the allowed folders; an allowed path without a regular file is NotFound.
AssetCheck check_asset_path(const AssetScope& scope, std::string_view requested);

}  // namespace morvet
