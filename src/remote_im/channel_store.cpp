// Reading and writing remote/channels.json and remote/channel-secrets.json.
#include "remote_im/channel_store.hpp"

#include <algorithm>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"

namespace morvet {

namespace {

constexpr mode_t kPrivateMode = 0600;

// Nested objects are written with their keys in byte order, whatever order they arrived in.
Json sorted_copy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_copy(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

std::filesystem::path channels_path() { return remote_im_dir() / "channels.json"; }
std::filesystem::path secrets_path() { return remote_im_dir() / "channel-secrets.json"; }

StoreWriteOptions private_write() {
  StoreWriteOptions o;
  o.mode = kPrivateMode;
  return o;
}

Result<ChannelSecrets> parse_secrets_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected an object");
  ChannelSecrets out;
  for (const auto& [id, fields] : parsed->items()) {
    if (!fields.is_object()) return fail("secrets of " + id + ": expected an object");
    for (const auto& [name, value] : fields.items()) {
      if (!value.is_string()) return fail("secret " + name + ": expected a string");
      out[id][name] = value.get<std::string>();
    }
  }
  return out;
}

Result<std::string> serialize_secrets(const ChannelSecrets& secrets) {
  Json j = Json::object();
  for (const auto& [id, fields] : secrets) {
    Json f = Json::object();
    for (const auto& [name, value] : fields) f[name] = value;
    j[id] = std::move(f);
  }
  auto text = serialize_store_checked(j);
  if (!text) return fail("serialize secrets: " + text.error());
  if (secrets.empty()) return std::string("{}");
  return text;
}

}  // namespace

void to_json(Json& j, const ChannelInstanceDto& d) {
  j = Json::object();
  j["id"] = d.id;
  j["channel"] = d.channel;
  j["name"] = d.name;
  j["enabled"] = d.enabled;
  j["hasCredentials"] = d.hasCredentials;
  j["options"] = sorted_copy(d.options);
  j["acl"] = sorted_copy(d.acl);
  j["projectScope"] = sorted_copy(d.projectScope);
  j["presenter"] = d.presenter;
  j["status"] = d.status;
  j["lastError"] = json_or_null(d.lastError);
}

Result<ChannelInstanceDto> parse_channel_instance(const Json& j) {
  if (!j.is_object()) return fail("instance: expected an object");
  ChannelInstanceDto d;
  auto need = [&](const char* key) -> Result<const Json*> {
    auto it = j.find(key);
    if (it == j.end()) return fail(std::string("missing field `") + key + "`");
    return &*it;
  };
  auto text = [&](const char* key, std::string& out) -> Status {
    auto v = need(key);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return fail(std::string("`") + key + "`: expected a string");
    out = (*v)->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto v = need(key);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return fail(std::string("`") + key + "`: expected a boolean");
    out = (*v)->get<bool>();
    return {};
  };
  auto any = [&](const char* key, Json& out) -> Status {
    auto v = need(key);
    if (!v) return fail(v.error());
    out = **v;
    return {};
  };
  for (Status st : {text("id", d.id), text("channel", d.channel), text("name", d.name), flag("enabled", d.enabled),
                    flag("hasCredentials", d.hasCredentials), any("options", d.options), any("acl", d.acl),
                    any("projectScope", d.projectScope), text("presenter", d.presenter), text("status", d.status)}) {
    if (!st) return fail(st.error());
  }
  if (auto it = j.find("lastError"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("`lastError`: expected a string or null");
    d.lastError = it->get<std::string>();
  }
  return d;
}

Result<ChannelsFile> parse_channels_file(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected an object");
  auto it = parsed->find("instances");
  if (it == parsed->end()) return fail("missing field `instances`");
  if (!it->is_array()) return fail("`instances`: expected an array");
  ChannelsFile f;
  for (const auto& rec : *it) {
    auto d = parse_channel_instance(rec);
    if (!d) return fail(d.error());
    f.instances.push_back(std::move(*d));
  }
  return f;
}

Result<std::string> serialize_channels_file(const ChannelsFile& file) {
  Json list = Json::array();
  for (const auto& d : file.instances) list.push_back(Json(d));
  auto text = serialize_store_checked(Json{{"instances", std::move(list)}});
  if (!text) return fail("serialize channels: " + text.error());
  return text;
}

ChannelsFile load_channels_file() {
  const auto path = channels_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return {};
  auto f = parse_channels_file(*text);
  if (!f) {
    quarantine_store_file(path, f.error());
    return {};
  }
  return std::move(*f);
}

Status save_channels_file(const ChannelsFile& file) {
  (void)ensure_app_home();
  auto text = serialize_channels_file(file);
  if (!text) return fail(text.error());
  auto st = locked_atomic_write(channels_path(), *text, private_write());
  if (!st) return fail("write channels: " + st.error());
  return {};
}

Status update_channels_file(const std::function<void(ChannelsFile&)>& edit) {
  (void)ensure_app_home();
  const auto path = channels_path();
  auto st = update_store_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        ChannelsFile f;
        if (current) {
          auto parsed = parse_channels_file(*current);
          if (parsed) {
            f = std::move(*parsed);
          } else {
            quarantine_store_file(path, parsed.error());
          }
        }
        edit(f);
        auto text = serialize_channels_file(f);
        if (!text) return fail(text.error());
        return std::optional<std::string>(std::move(*text));
      },
      private_write());
  if (!st && st.error().rfind("serialize channels: ", 0) != 0) return fail("write channels: " + st.error());
  return st;
}

Status save_channel_secrets(const ChannelSecrets& secrets) {
  hold_channel_secrets(secrets);
  auto text = serialize_secrets(secrets);
  if (!text) return fail(text.error());
  auto st = locked_atomic_write(secrets_path(), *text, private_write());
  if (!st) return fail("write secrets: " + st.error());
  return {};
}

Status update_channel_secrets(const std::function<void(ChannelSecrets&)>& edit) {
  const auto path = secrets_path();
  auto st = update_store_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        ChannelSecrets s;
        if (current) {
          auto parsed = parse_secrets_text(*current);
          if (parsed) {
            s = std::move(*parsed);
          } else {
            quarantine_store_file(path, parsed.error());
          }
        }
        edit(s);
        // Held before the write, so no line logged from here on shows a secret just saved.
        hold_channel_secrets(s);
        auto text = serialize_secrets(s);
        if (!text) return fail(text.error());
        return std::optional<std::string>(std::move(*text));
      },
      private_write());
  if (!st && st.error().rfind("serialize secrets: ", 0) != 0) return fail("write secrets: " + st.error());
  return st;
}

bool channel_instance_ready(const ChannelInstanceDto& instance) { return instance.enabled && instance.hasCredentials; }

bool any_channel_ready() {
  const auto f = load_channels_file();
  return std::any_of(f.instances.begin(), f.instances.end(), channel_instance_ready);
}

bool valid_instance_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace morvet
