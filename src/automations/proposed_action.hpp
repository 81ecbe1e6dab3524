// The proposal card: what a due always-on automation leaves in the spool, and what the cloud link
// hands over as an open card.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr const char* kProposedActionSchema = "tavo.proposed-action.v1";

struct ProposedAction {
  std::string schema;
  std::string id;
  std::string kind;
  std::string title;
  std::string why;
  std::string action;
  std::string status;
  std::string source;
  std::string workspaceID;
  std::string sourceKey;
  std::string createdAt;
  std::optional<std::string> conversationID;
  std::optional<std::string> root;
};

// The thirteen keys in order; the optional ones only when set.
Json proposed_action_to_json(const ProposedAction& card);

// An object with the eleven texts (conversationID and root optional, null meaning none; other keys
// ignored) or an array of the values in field order. The error names the field.
Result<ProposedAction> deserialize_proposed_action(const Json& value);

// A card file's bytes: one JSON value and nothing but white space after it; a key given twice is an error.
Result<ProposedAction> parse_proposed_action(std::string_view text);

}  // namespace morvet
