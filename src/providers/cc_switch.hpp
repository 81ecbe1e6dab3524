// Importing CC Switch provider profiles: locating its database, reading it read-only, mapping the
// profiles onto provider records, and the scan and import jobs with their replies.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "providers/config_tables.hpp"
#include "core/result.hpp"

namespace morvet {

struct CcSwitchLocation {
  std::optional<fs::path> db_path;
  std::vector<std::string> tried;
};

struct CcSwitchProviderRow {
  std::string id;
  std::string name;
  std::optional<std::string> website_url;
  std::optional<std::string> category;
  std::string settings_config;
  bool is_current = false;
};

struct CcSwitchMappedProvider {
  std::string id, model, base_url, name, api_key, api_backend;
};

struct CcSwitchScanItem {
  std::string source_id, name;
  std::optional<std::string> website_url, category;
  bool is_current = false;
  std::string suggested_id, model, base_url, api_backend = "responses";
  bool has_api_key = false;
  std::optional<std::string> key_hint;
  std::string status;
  std::optional<std::string> status_detail;
};

struct CcSwitchScanResult {
  std::string status;
  std::optional<std::string> db_path;
  std::vector<std::string> tried_paths;
  std::vector<CcSwitchScanItem> items;
  std::optional<std::string> error;
};

struct CcSwitchImportRequest {
  std::vector<std::string> source_ids;
  std::optional<std::string> on_conflict;
  std::optional<std::string> activate_id;
};

struct CcSwitchImportOutcome {
  uint32_t imported = 0;
  uint32_t skipped = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // source id, reason
  std::optional<ProvidersConfig> providers;
};

CcSwitchLocation cc_switch_locate();
Result<std::vector<CcSwitchProviderRow>> cc_switch_read_providers(const fs::path& db);
Result<CcSwitchMappedProvider> map_cc_switch_settings(std::string_view settings_config, std::string_view row_name);
bool is_proxy_managed(const CcSwitchMappedProvider& p);
std::string suggest_provider_id(std::string_view primary, std::string_view fallback);
std::set<std::string> existing_provider_ids();

CcSwitchScanResult cc_switch_scan_job();
Result<CcSwitchImportOutcome> cc_switch_import_job(const CcSwitchImportRequest& req);

Json cc_switch_scan_json(const CcSwitchScanResult& r);
Json cc_switch_import_json(const CcSwitchImportOutcome& r);
// Decodes the `body` argument: "missing field `sourceIds`", "duplicate field ..." and type errors.
Result<CcSwitchImportRequest> decode_cc_switch_import_request(const Json& body);

}  // namespace morvet
