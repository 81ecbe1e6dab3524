// Permission request parsing and the choice among the options the agent offered.
#include "session_manager/agent_requests.hpp"

#include <fmt/format.h>

#include "permissions/tool_decision.hpp"
#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_always_decision(std::string_view d) {
  return d == "allow_always" || d == "allow-always" || d == "allow_session" || d == "allow_for_session";
}

// The option's id: "optionId" when the key is there, else "id"; none when that is not a string.
std::optional<std::string> option_id_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find("optionId");
  if (it == o.end()) it = o.find("id");
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Like option_id, but "id" is also tried when "optionId" is there without a string.
std::optional<std::string> any_option_id(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  for (const char* key : {"optionId", "id"}) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string always_allow_search(const Json& options, std::string_view tool_name) {
  for (const char* kind : {"allow_always", "always_allow", "always-allow", "allow-always", "allow_command_always",
                           "allow-always-command", "allow-always-mcp", "allow-always-domain",
                           "always_allow_all_sessions"}) {
    if (auto found = find_permission_option(options, kind)) return *found;
  }
  if (options.is_array()) {
    for (const auto& o : options) {
      auto id = any_option_id(o);
      if (!id) continue;
      if (auto k = o.find("kind"); k != o.end() && k->is_string() &&
                                   starts_with(normalize_option_kind(k->get<std::string>()), "allowalways"))
        return *id;
      std::string lower = ascii_lower(*id);
      if (starts_with(lower, "allow-always-") || starts_with(lower, "allow_always_") || lower == "always-allow" ||
          lower == "always_allow")
        return *id;
    }
  }
  return always_allow_option_id(tool_name);
}

const Json* first_string_at(const Json& v, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    const Json* t = json_at_pointer(v, p);
    if (t && t->is_string() && !t->get_ref<const std::string&>().empty()) return t;
  }
  return nullptr;
}

constexpr std::string_view kKnownDecisions[] = {"allow",         "allow_once",        "allow-once",
                                                "allow_always",  "allow-always",      "allow_session",
                                                "allow_for_session", "deny",          "cancel"};

}  // namespace

bool known_permission_decision(std::string_view decision) {
  for (std::string_view k : kKnownDecisions) {
    if (decision == k) return true;
  }
  return false;
}

Status check_permission_decision(std::string_view decision, const std::optional<std::string>& option_id) {
  if (known_permission_decision(decision)) return {};
  if (option_id && !trim_unicode(*option_id).empty()) return {};
  std::string known;
  for (std::string_view k : kKnownDecisions) known += (known.empty() ? "" : ", ") + std::string(k);
  return fail(fmt::format("unknown permission decision \"{}\": expected one of {}", decision, known));
}

Result<std::optional<std::string>> match_offered_option(const std::optional<std::string>& option_id,
                                                        const Json& options) {
  if (!option_id || option_id->empty()) return std::optional<std::string>();
  // As the chooser matches it: the id as written first, else in another case or with other separators.
  const std::string normal = normalize_option_kind(*option_id);
  std::optional<std::string> alike;
  std::string offered;
  if (options.is_array()) {
    for (const auto& o : options) {
      auto id = option_id_of(o);
      if (!id) continue;
      if (*id == *option_id) return std::optional<std::string>(*id);
      if (!alike && !normal.empty() && normalize_option_kind(*id) == normal) alike = *id;
      offered += (offered.empty() ? "" : ", ") + Json(*id).dump();
    }
  }
  if (alike) return alike;
  const std::string wanted = Json(*option_id).dump();
  if (offered.empty())
    return fail(fmt::format("permission option {} was not offered: the request offered none", wanted));
  return fail(fmt::format("permission option {} was not offered: expected one of {}", wanted, offered));
}

std::string pick_permission_option(std::string_view decision, const std::optional<std::string>& requested_id,
                                   const Json& options, std::string_view tool_name) {
  std::string requested = requested_id ? std::string(trim_unicode(*requested_id)) : std::string();
  if (!requested.empty()) {
    if (options.is_array() && !options.empty()) {
      const std::string wanted = normalize_option_kind(requested);
      if (!wanted.empty()) {
        for (const auto& o : options) {
          auto id = option_id_of(o);
          if (!id) break;
          if (*id == requested || normalize_option_kind(*id) == wanted) return *id;
        }
      }
    } else {
      std::string d = ascii_lower(trim_unicode(decision));
      if (is_always_decision(d) || requested == "always-allow" || requested == "allow-always" ||
          requested == "allow_always") {
        std::string flavour = always_allow_option_id(tool_name);
        return flavour == kAlwaysAllowGeneric ? requested : flavour;
      }
      return requested;
    }
  }
  if (decision == "deny") return reject_option_id(options);
  if (decision == "allow" || decision == "allow_once" || decision == "allow-once") return allow_once_option_id(options);
  if (is_always_decision(decision)) return always_allow_search(options, tool_name);
  return requested.empty() ? reject_option_id(options) : requested;
}

std::string permission_request_path(const Json& tool_call) {
  if (const Json* p = first_string_at(tool_call, {"/toolCall/locations/0/path", "/toolCall/rawInput/path",
                                                  "/toolCall/rawInput/file_path", "/toolCall/path",
                                                  "/locations/0/path", "/rawInput/path", "/rawInput/file_path",
                                                  "/path", "/file_path"})) {
    return p->get<std::string>();
  }
  const Json* title = json_at_pointer(tool_call, "/toolCall/title");
  if (!title && tool_call.is_object()) {
    if (auto it = tool_call.find("title"); it != tool_call.end()) title = &*it;
  }
  if (title && title->is_string()) {
    const std::string& t = title->get_ref<const std::string&>();
    if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos) return t;
  }
  return {};
}

std::string permission_request_command(const Json& tool_call) {
  for (const char* p : {"/toolCall/rawInput/command", "/rawInput/command", "/toolCall/command", "/command"}) {
    const Json* t = json_at_pointer(tool_call, p);
    if (!t || !t->is_string()) continue;
    auto trimmed = trim_unicode(t->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string permission_scope_key(std::string_view tool_name, std::string_view target) {
  std::string_view t = trim_unicode(target);
  std::string part;
  if (t.empty()) {
    part = "*";
  } else if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) {
    for (char c : t) {
      if (c == '\\') c = '/';
      if (c == '/' && !part.empty() && part.back() == '/') continue;
      part.push_back(c);
    }
  } else {
    // The first word: up to the first Unicode white space.
    size_t i = 0;
    while (i < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (i + len > t.size()) len = 1;
      if (trim_unicode(t.substr(i, len)).empty()) break;
      i += len;
    }
    part = std::string(t.substr(0, i));
  }
  return std::string(tool_name) + ":" + part;
}

}  // namespace morvet
