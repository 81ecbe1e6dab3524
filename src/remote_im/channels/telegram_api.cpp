// The Telegram Bot API calls shared by the channel, the replies and the menus.
#include "remote_im/channels/telegram_api.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/text_split.hpp"

namespace morvet {

const std::array<TelegramMenuCommand, 16> TELEGRAM_COMMAND_MENU = {{
    {"start", "Welcome & help", "欢迎与帮助"},
    {"help", "List all commands", "显示全部命令"},
    {"p", "List / bind a trusted project", "列出或绑定已信任项目"},
    {"project", "Same as /p", "同 /p"},
    {"r", "List / resume a prior session", "列出或恢复历史会话"},
    {"resume", "Same as /r", "同 /r"},
    {"new", "Fresh session (keep project)", "保持项目，开启新会话"},
    {"status", "Binding & runtime snapshot", "绑定与运行状态"},
    {"context", "Show current context usage", "查看当前会话上下文用量"},
    {"compact", "Compact the current session", "压缩当前会话上下文"},
    {"whoami", "Show your sender id", "查看发送者 id"},
    {"stop", "Cancel in-flight turn", "中断当前任务"},
    {"account", "List accounts & quota; /account n to switch", "查看账号与额度；/account n 切换"},
    {"accounts", "Same as /account", "同 /account"},
    {"switch", "Switch Morvet account by number", "按序号切换 Morvet 账号"},
    {"quota", "Show Morvet remaining quota", "查看 Morvet 剩余额度"},
}};

const std::array<std::string_view, 1> TELEGRAM_MENU_LANGUAGES = {"zh"};

std::string telegram_method_url(const std::string& token, std::string_view method) {
  return im_endpoint("telegram") + "/bot" + token + "/" + std::string(method);
}

Result<Json> telegram_api_call(HttpFetcher& client, const std::string& token, std::string_view method,
                               const Json& body) {
  auto r = im_post_json(client, telegram_method_url(token, method), {}, body, {token});
  if (!r) return fail(r.error());
  auto parsed = parse_json(r->body);
  if (!parsed) return fail(scrub_secrets(parsed.error(), {token}));
  const Json& reply = *parsed;
  if (r->head.success() && reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
  }
  std::string description = "Telegram Bot API request failed";
  if (reply.is_object()) {
    auto d = reply.find("description");
    if (d != reply.end() && d->is_string()) description = d->get<std::string>();
  }
  return fail(scrub_secrets(fmt::format("telegram {} {}: {}", method, im_status_text(r->head.status), description),
                            {token}));
}

namespace {

Status telegram_send_one(HttpFetcher& client, const std::string& token, std::string_view method, Json body) {
  body["parse_mode"] = "Markdown";
  if (telegram_api_call(client, token, method, body)) return {};
  body.erase("parse_mode");
  auto second = telegram_api_call(client, token, method, body);
  if (!second) return fail(second.error());
  return {};
}

Status telegram_commands_request(HttpFetcher& client, const std::string& token, const Json& body) {
  auto r = im_post_json(client, telegram_method_url(token, "setMyCommands"), {}, body, {token});
  if (!r) return fail(r.error());
  if (!r->head.success()) {
    return fail(scrub_secrets(fmt::format("setMyCommands {}: {}", im_status_text(r->head.status), r->body), {token}));
  }
  auto parsed = parse_json(r->body);
  if (!parsed) return fail("setMyCommands_failed");
  if (parsed->is_object()) {
    auto ok = parsed->find("ok");
    if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) return {};
    auto d = parsed->find("description");
    if (d != parsed->end() && d->is_string()) return fail(scrub_secrets(d->get<std::string>(), {token}));
  }
  return fail("setMyCommands_failed");
}

}  // namespace

Status telegram_send_markdown(const std::string& token, std::string_view method, Json body) {
  auto client = im_http_client();
  if (!client) return fail(client.error());
  // A text past Telegram's limit would be refused whole: it goes as consecutive messages.
  if (body.is_object() && body.contains("text") && body["text"].is_string()) {
    const auto parts = split_message_text(body["text"].get<std::string>(), kTelegramTextLimit, TextUnit::Utf16);
    if (parts.size() > 1) {
      for (const auto& part : parts) {
        Json piece = body;
        piece["text"] = part;
        if (auto st = telegram_send_one(**client, token, method, std::move(piece)); !st) return st;
      }
      return {};
    }
  }
  return telegram_send_one(**client, token, method, std::move(body));
}

Status telegram_set_my_commands(HttpFetcher& client, const std::string& token) {
  Json english = Json::array();
  Json chinese = Json::array();
  for (const auto& row : TELEGRAM_COMMAND_MENU) {
    english.push_back({{"command", row.command}, {"description", row.english}});
    chinese.push_back({{"command", row.command}, {"description", row.chinese}});
  }
  if (auto st = telegram_commands_request(client, token, Json{{"commands", english}}); !st) return st;
  for (auto code : TELEGRAM_MENU_LANGUAGES) {
    if (auto st = telegram_commands_request(client, token, Json{{"commands", chinese}, {"language_code", code}}); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace morvet
