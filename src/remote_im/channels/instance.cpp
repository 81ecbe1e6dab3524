// Instance settings and the status write-back into channels.json.
#include "remote_im/channels/instance.hpp"

#include "core/json_strict.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "remote_im/state.hpp"

namespace morvet {

std::optional<std::string> instance_value(const ChannelInstanceConfig& instance, std::string_view key) {
  const std::string k(key);
  if (auto it = instance.secrets.find(k); it != instance.secrets.end()) {
    const std::string_view v = trim_unicode(it->second);
    if (!v.empty()) return std::string(v);
  }
  if (instance.options.is_object()) {
    auto it = instance.options.find(k);
    if (it != instance.options.end() && it->is_string()) {
      const std::string_view v = trim_unicode(it->get_ref<const std::string&>());
      if (!v.empty()) return std::string(v);
    }
  }
  return std::nullopt;
}

Status set_instance_status(const std::string& id, const std::optional<std::string>& error) {
  // One locked read-modify-write, so a configuration save racing this update keeps both changes.
  return update_store_file(
      remote_im_dir() / "channels.json",
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (!current) return std::optional<std::string>{};
        auto parsed = parse_json(*current);
        if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
        Json doc = std::move(*parsed);
        auto list = doc.find("instances");
        if (list == doc.end() || !list->is_array()) return std::optional<std::string>{};
        for (Json& inst : *list) {
          if (!inst.is_object()) continue;
          auto iid = inst.find("id");
          if (iid == inst.end() || !iid->is_string() || iid->get_ref<const std::string&>() != id) continue;
          if (error) {
            inst["lastError"] = *error;
            inst["status"] = "error";
          } else {
            inst.erase("lastError");
            auto creds = inst.find("hasCredentials");
            if (creds != inst.end() && creds->is_boolean() && creds->get<bool>()) inst["status"] = "configured";
          }
          return std::optional<std::string>{doc.dump(2)};
        }
        return std::optional<std::string>{};
      });
}

}  // namespace morvet
