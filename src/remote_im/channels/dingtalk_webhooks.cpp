// The per-instance session webhook file and the DingTalk text reply.
#include "remote_im/channels/dingtalk_webhooks.hpp"

#include <boost/url/parse.hpp>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/state.hpp"

namespace morvet {

namespace {

constexpr const char* kDingtalkTarget = "morvet_gui_lib::remote_im::channels::dingtalk";

// The entries of the file's text: an object of strings, else none.
std::optional<Json> webhook_entries(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return std::nullopt;
  }
  return std::move(*parsed);
}

std::string url_origin(const boost::urls::url_view& u) {
  return ascii_lower(u.scheme()) + "://" + ascii_lower(std::string(u.encoded_authority()));
}

}  // namespace

bool dingtalk_webhook_allowed(std::string_view address) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  const std::string configured = im_endpoint("dingtalk");
  if (auto base = boost::urls::parse_absolute_uri(configured); base && url_origin(*base) == url_origin(*u)) {
    return true;
  }
  if (ascii_lower(u->scheme()) != "https" || (u->has_port() && u->port() != "443")) return false;
  const std::string host = ascii_lower(u->host());
  return host == "dingtalk.com" || host.ends_with(".dingtalk.com");
}

std::optional<std::filesystem::path> dingtalk_webhooks_path(std::string_view instance_id) {
  if (!valid_instance_id(instance_id)) return std::nullopt;
  return remote_im_dir() / "dingtalk-webhooks" / (std::string(instance_id) + ".json");
}

void record_dingtalk_session_webhook(const std::string& instance_id, const std::string& conversation_id,
                                     const std::string& address) {
  auto path = dingtalk_webhooks_path(instance_id);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)update_store_file(*path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json entries = Json::object();
    if (current) {
      if (auto e = webhook_entries(*current)) entries = std::move(*e);
    }
    entries[conversation_id] = address;
    return std::optional<std::string>(compact_json(entries));
  });
}

std::optional<std::string> lookup_dingtalk_session_webhook(const std::string& instance_id,
                                                           const std::string& conversation_id) {
  auto path = dingtalk_webhooks_path(instance_id);
  if (!path) return std::nullopt;
  auto text = read_whole_file(*path, kSettingsFileCap);
  if (!text) return std::nullopt;
  auto entries = webhook_entries(*text);
  if (!entries || !entries->contains(conversation_id)) return std::nullopt;
  return (*entries)[conversation_id].get<std::string>();
}

std::optional<std::string> usable_dingtalk_session_webhook(const std::string& instance_id,
                                                           const std::string& conversation_id) {
  auto address = lookup_dingtalk_session_webhook(instance_id, conversation_id);
  if (!address || dingtalk_webhook_allowed(*address)) return address;
  log_emit(LogLevel::Warn, kDingtalkTarget, "dingtalk: sessionWebhook not on a DingTalk host; not used",
           {{"chat_id", conversation_id}});
  return std::nullopt;
}

Status dingtalk_send_text(const std::map<std::string, std::string>& secrets, const std::string& conversation_id,
                          const std::string& text) {
  const auto id_it = secrets.find("_instance_id");
  const std::string instance_id = id_it == secrets.end() ? "" : id_it->second;
  std::optional<std::string> address = usable_dingtalk_session_webhook(instance_id, conversation_id);
  if (!address) {
    if (auto it = secrets.find("webhook"); it != secrets.end()) {
      address = it->second;
    } else if (auto alias = secrets.find("robot_webhook"); alias != secrets.end()) {
      address = alias->second;
    }
  }
  if (!address) {
    log_emit(LogLevel::Warn, kDingtalkTarget, "dingtalk: no sessionWebhook; drop reply", {{"chat_id", conversation_id}});
    // Not delivered: the caller's fallback (the sender id) gets its turn.
    return fail("dingtalk: no sessionWebhook for " + conversation_id);
  }
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto r = im_post_json(**client, *address, {}, Json{{"msgtype", "text"}, {"text", {{"content", text}}}}, {*address});
  if (!r) return fail(r.error());
  if (!r->head.success()) return fail("dingtalk send: " + std::to_string(r->head.status));
  return {};
}

}  // namespace morvet
