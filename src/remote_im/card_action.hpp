// The action a menu button carries: its compact JSON form, its short callback texts and the tolerant
// parser of pressed-button payloads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

struct CardAction {
  enum class Kind { Project, Session, Account, Page, Cancel };
  Kind kind = Kind::Cancel;
  std::string id;    // Project, Session, Account
  std::string menu;  // Page: "project", "session" or "account"
  uint64_t page = 0;  // Page, counted from 0

  static CardAction project(std::string id) { return {Kind::Project, std::move(id), {}, 0}; }
  static CardAction session(std::string id) { return {Kind::Session, std::move(id), {}, 0}; }
  static CardAction account(std::string id) { return {Kind::Account, std::move(id), {}, 0}; }
  static CardAction page_of(std::string menu, uint64_t page) { return {Kind::Page, {}, std::move(menu), page}; }
  static CardAction cancel() { return {}; }
  bool operator==(const CardAction&) const = default;
};

// "project:<id>", "session:<id>", "account:<id>", "page:<menu>:<n>" or "cancel".
std::string card_action_callback_text(const CardAction& action);
// The compact JSON object, "kind" first.
std::string card_action_json(const CardAction& action);

// A payload text (JSON or a short callback text) as an action; none when it is no action.
std::optional<CardAction> parse_card_action(std::string_view text);
// A JSON value as an action, looking through the "value" and "action" wrappers of chat platforms.
std::optional<CardAction> card_action_from_json(const Json& value);

}  // namespace morvet
