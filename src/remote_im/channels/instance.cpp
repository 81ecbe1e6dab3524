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
  StoreWriteOptions private_file;
  private_file.mode = 0600;
  // One locked read-modify-write through the store's own reader and writer, so a configuration save
  // racing this update keeps both changes and the file keeps its exact form.
  return update_store_file(
      remote_im_dir() / "channels.json",
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (!current) return std::optional<std::string>{};
        auto parsed = parse_channels_file(*current);
        // A file that does not parse is the store's to set aside, not a status update's to rewrite.
        if (!parsed) return std::optional<std::string>{};
        for (ChannelInstanceDto& inst : parsed->instances) {
          if (inst.id != id) continue;
          if (error) {
            inst.lastError = *error;
            inst.status = "error";
          } else {
            inst.lastError.reset();
            if (inst.hasCredentials) inst.status = "configured";
          }
          auto text = serialize_channels_file(*parsed);
          if (!text) return fail(text.error());
          return std::optional<std::string>(std::move(*text));
        }
        return std::optional<std::string>{};
      },
      private_file);
}

}  // namespace morvet
