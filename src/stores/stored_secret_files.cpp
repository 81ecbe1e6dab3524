// Every secret the app stores, gathered from its private files for the texts that leave the machine.
#include "stores/stored_secret_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "core/secret_shapes.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Each text value of a secret-named member, at any depth; with `all_texts`, every text value.
void collect_secret_texts(const Json& v, bool all_texts, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_string() && (all_texts || name_says_secret(it.key()))) {
        out.push_back(it->get<std::string>());
      } else {
        collect_secret_texts(*it, all_texts, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string() && all_texts) out.push_back(e.get<std::string>());
      else collect_secret_texts(e, all_texts, out);
    }
  }
}

std::optional<Json> read_json_file(const fs::path& p) {
  auto text = read_whole_file(p, kSettingsFileCap);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::vector<std::string> stored_secret_values() {
  std::vector<std::string> out = stored_api_keys();
  const fs::path app = app_home_dir();
  const fs::path agent = agent_home_dir(load_settings().sessionDataMode);
  const std::vector<fs::path> named_files{
      app / "membership_session.json", app / "cloud_device.json", app / "mcp_credentials.json",
      agent / "mcp_credentials.json", user_home_dir() / ".zivo" / "mcp_credentials.json",
      app / "remote" / "bridge-config.json", app / "agent-home" / "auth.json", agent / "auth.json",
      // Every login file the app reads or copies: the CLI's own, whichever home is in use, and the
      // official home's copy.
      cli_home_dir() / "auth.json", user_home_dir() / ".zivo" / "auth.json", app / "agent-home-official" / "auth.json",
      user_home_dir() / ".morvet" / "auth.json"};
  for (const auto& f : named_files) {
    if (auto doc = read_json_file(f)) collect_secret_texts(*doc, false, out);
  }
  // The membership session's older form is a list whose first text is the session token.
  if (auto doc = read_json_file(app / "membership_session.json"); doc && doc->is_array() && !doc->empty() &&
                                                                   (*doc)[0].is_string()) {
    out.push_back((*doc)[0].get<std::string>());
  }
  // The channel secrets file holds nothing but secrets.
  if (auto doc = read_json_file(app / "remote" / "channel-secrets.json")) collect_secret_texts(*doc, true, out);
  std::erase_if(out, [](const std::string& s) { return s.size() < kMinRedactedSecretBytes; });
  hold_secret_values("stored-secret-files", out);
  return out;
}

}  // namespace morvet
