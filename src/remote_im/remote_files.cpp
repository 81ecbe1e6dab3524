// The remote IM folder and the reading of remote/channel-secrets.json.
#include "remote_im/remote_files.hpp"

#include <system_error>
#include <vector>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"

namespace morvet {

std::filesystem::path remote_im_dir() {
  auto dir = app_home_dir() / "remote";
  std::error_code ec;
  std::filesystem::create_directories(dir / "logs", ec);
  return dir;
}

void hold_channel_secrets(const ChannelSecrets& secrets) {
  std::vector<std::string> held;
  for (const auto& [id, fields] : secrets) {
    for (const auto& [name, value] : fields) held.push_back(value);
  }
  hold_secret_values("remote-im-channels", held);
}

ChannelSecrets load_channel_secrets() {
  auto text = read_whole_file(remote_im_dir() / "channel-secrets.json", kSettingsFileCap);
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  ChannelSecrets out;
  for (const auto& [id, fields] : parsed->items()) {
    if (!fields.is_object()) return {};
    SecretFields& one = out[id];
    for (const auto& [name, value] : fields.items()) {
      if (!value.is_string()) return {};
      one[name] = value.get<std::string>();
    }
  }
  hold_channel_secrets(out);
  return out;
}

SecretFields load_instance_secrets(std::string_view instance_id) {
  auto all = load_channel_secrets();
  auto it = all.find(std::string(instance_id));
  return it == all.end() ? SecretFields{} : it->second;
}

}  // namespace morvet
