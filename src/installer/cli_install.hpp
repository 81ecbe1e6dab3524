// The built-in CLI installer: find the version the mirrors publish, download, verify, probe and place
// it as ~/.zivo/downloads/<asset> with the links ~/.zivo/bin/zivo and ~/.zivo/bin/agent.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "installer/cli_mirrors.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {


struct CliInstallResult {
  bool ok = true;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> mirrorUsed;
  std::string message;
  std::optional<std::string> sha256;
  std::optional<bool> checksumVerified;
  bool operator==(const CliInstallResult&) const = default;
};
// path, version and mirrorUsed as null when absent; sha256 and checksumVerified left out.
void to_json(Json& j, const CliInstallResult& r);

struct CliVersionPointer {
  std::string version;
  std::string mirror;  // the root that answered
};

// The first line of a mirror's "stable" pointer, trimmed; it must start with an ASCII digit and be a
// valid version pin, since it becomes part of URLs and file names.
std::optional<std::string> parse_version_pointer(std::string_view body);

// Asks each mirror's "stable" pointer, two attempts per mirror.
Result<CliVersionPointer> resolve_cli_version(const CliInstallContext& ctx, HttpFetcher& client);

struct PlacedCli {
  std::filesystem::path path;  // the installed executable
  std::string link_text;       // what the zivo and agent links hold
};
// Moves the ".part" file into the downloads folder under the asset name and (re)makes both links.
Result<PlacedCli> place_cli_binary(const std::filesystem::path& home, const std::filesystem::path& part,
                                   std::string_view version);

// Runs `fn` under the one process-wide lock of installs and updates: the ".part" file and the links are
// never shared. The lock is held across downloads, so it is first in the lock order (core/lock_order.hpp):
// taken with no other ranked lock held.
Result<CliInstallResult> with_cli_installs(const std::function<Result<CliInstallResult>()>& fn);

// Takes the install lock for the whole install.
Result<CliInstallResult> install_cli_latest(const CliInstallContext& ctx, bool allow_unverified);
// The same for a caller that already holds the lock (the update command's fallback).
Result<CliInstallResult> install_cli_latest_locked(const CliInstallContext& ctx, bool allow_unverified);

}  // namespace morvet
