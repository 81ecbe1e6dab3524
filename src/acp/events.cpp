// Agent events' names, the ask-user records' JSON, and the wire form of the client's JSON-RPC lines.
#include "acp/events.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "acp/checked_json.hpp"
#include "core/json_members.hpp"
#include "core/json_write.hpp"

namespace morvet {

// Nothing is parsed or checked here: built_ = false only makes json() do it at the first read, so
// a text that breaks the precondition goes unnoticed until then.
DeferredJson DeferredJson::from_checked_text(std::string text) {
  DeferredJson d;
  d.text_ = std::move(text);
  d.built_ = false;
  return d;
}

const Json& DeferredJson::json() const {
  if (!built_) {
    value_ = json_from_checked_text(text_);
    // The swap drops the heap buffer, where clear() would keep its capacity; text_bytes() reports
    // capacity, and the receiver's give_back counts it as memory still held.
    std::string().swap(text_);
    // Set last, so if the parse throws, the text is still there and the value stays deferred.
    built_ = true;
  }
  return value_;
}

std::string_view AcpEvent::name() const {
  // Indexed by the variant's index(), so the order must match AcpEvent::Variant entry for entry: a
  // ToolCall has index 2 and reads names[2]. A new alternative needs its name at the same position
  // and a larger array size.
  static constexpr std::array<std::string_view, 16> names = {
      "SessionReady", "MessageChunk", "ToolCall", "TaskReleased", "Plan",     "AskUser",   "PermissionRequest",
      "PromptComplete", "RetryState", "Compaction", "Usage",      "AgentError", "StderrLine", "Hook", "Goal",
      "AgentExited"};
  return names[value.index()];
}

void to_json(Json& j, const AskUserChoice& c) {
  j = Json::object();
  j["id"] = c.id;
  j["label"] = c.label;
  // An absent description is written as null, so the key is present either way.
  j["description"] = c.description ? Json(*c.description) : Json(nullptr);
}

void to_json(Json& j, const AskUserQuestion& q) {
  j = Json::object();
  j["id"] = q.id;
  j["question"] = q.question;
  Json choices = Json::array();
  for (const auto& c : q.choices) choices.push_back(c);
  j["choices"] = std::move(choices);
  j["multiSelect"] = q.multi_select;
}

std::string wire_json(const Json& value) {
  std::string out;
  out.reserve(128);
  append_json_sorted(out, value);
  return out;
}

std::string JsonRpcMessage::line() const {
  std::string out = wire_json(value);
  out.push_back('\n');
  return out;
}

JsonRpcMessage JsonRpcMessage::request(uint64_t id, std::string_view method, Json params) {
  Json v = Json::object();
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  v["method"] = std::string(method);
  v["params"] = std::move(params);
  return {std::move(v)};
}

JsonRpcMessage JsonRpcMessage::notification(std::string_view method, Json params) {
  Json v = Json::object();
  v["jsonrpc"] = "2.0";
  v["method"] = std::string(method);
  v["params"] = std::move(params);
  return {std::move(v)};
}

JsonRpcMessage JsonRpcMessage::response(uint64_t id, Json result) { return {build_rpc_response(id, std::move(result))}; }

JsonRpcMessage JsonRpcMessage::error_response(uint64_t id, int64_t code, std::string_view message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = std::string(message);
  Json v = Json::object();
  v["error"] = std::move(err);
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  return {std::move(v)};
}

Json build_rpc_response(uint64_t id, Json result) {
  Json v = Json::object();
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  v["result"] = std::move(result);
  return v;
}

std::optional<uint64_t> parse_rpc_id(const Json* id) {
  if (!id) return std::nullopt;
  // Tested before the signed branch because is_number_integer() is also true for unsigned values,
  // and one above INT64_MAX would turn negative through int64_t and be refused.
  if (id->is_number_unsigned()) return id->get<uint64_t>();
  if (id->is_number_integer()) {
    int64_t v = id->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (!id->is_string()) return std::nullopt;
  std::string_view s = id->get_ref<const std::string&>();
  // Only one sign is dropped: "+7" gives 7, while "++7" fails the digit test below and a lone "+"
  // ends up empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // With digits alone left, overflow is what fails here: 18446744073709551615 is accepted, one
  // more is out of range. Leading zeros are harmless, "007" gives 7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string format_rpc_error(const Json& error) {
  std::string message = json_text(json_member(error, "message"), "rpc error");
  int64_t code = 0;
  if (const Json* c = json_member(error, "code")) {
    if (c->is_number_unsigned()) {
      uint64_t u = c->get<uint64_t>();
      // A code that does not fit int64_t is shown as 0, the same as a missing or non-integer one.
      code = u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    } else if (c->is_number_integer()) {
      code = c->get<int64_t>();
    }
  }
  const Json* data = json_member(error, "data");
  if (data && !data->is_null()) {
    // With the replace handler, invalid UTF-8 in the data becomes U+FFFD; the default handler
    // would throw while an error is being reported.
    return fmt::format("{} (code {}, data: {})", message, code, data->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return fmt::format("{} (code {})", message, code);
}

}  // namespace morvet
