// Reading and writing proposal cards.
#include "automations/proposed_action.hpp"

#include <array>

#include "core/json_strict.hpp"

namespace morvet {

namespace {

// Maps proposal cards to and from JSON through one table of member pointers, which the writer and
// the reader both walk. Text is parsed strictly first and then handed to the reader, which takes
// an object by key or an array by position.
struct CardField {
  const char* name;
  // Exactly one of the two pointers is set in a row; text being null marks the field as optional.
  std::string ProposedAction::*text;
  std::optional<std::string> ProposedAction::*optional;
};

// The row order is the array form's format: moving a row changes which field an index fills. The
// length error below spells out the count, so it must change with the table.
constexpr std::array<CardField, 13> kCardFields{{
    {"schema", &ProposedAction::schema, nullptr},
    {"id", &ProposedAction::id, nullptr},
    {"kind", &ProposedAction::kind, nullptr},
    {"title", &ProposedAction::title, nullptr},
    {"why", &ProposedAction::why, nullptr},
    {"action", &ProposedAction::action, nullptr},
    {"status", &ProposedAction::status, nullptr},
    {"source", &ProposedAction::source, nullptr},
    {"workspaceID", &ProposedAction::workspaceID, nullptr},
    {"sourceKey", &ProposedAction::sourceKey, nullptr},
    {"createdAt", &ProposedAction::createdAt, nullptr},
    {"conversationID", nullptr, &ProposedAction::conversationID},
    {"root", nullptr, &ProposedAction::root},
}};

}  // namespace

Json proposed_action_to_json(const ProposedAction& card) {
  Json out = Json::object();
  for (const auto& f : kCardFields) {
    if (f.text != nullptr) out[f.name] = card.*f.text;
    else if (const auto& v = card.*f.optional) out[f.name] = *v;
  }
  return out;
}

Result<ProposedAction> deserialize_proposed_action(const Json& value) {
  if (!value.is_object() && !value.is_array())
    return fail(std::string("invalid type: expected struct ProposedAction"));
  if (value.is_array() && value.size() > kCardFields.size())
    return fail(fmt::format("invalid length {}, expected struct ProposedAction with 13 elements", value.size()));
  try {
    ProposedAction card;
    for (size_t i = 0; i < kCardFields.size(); ++i) {
      const auto& f = kCardFields[i];
      // A short array gives null for its missing tail: with 11 values, indexes 11 and 12 are
      // absent, which leaves both optional fields without a value.
      const Json* v = value.is_array() ? (i < value.size() ? &value[i] : nullptr) : field(value, f.name);
      if (f.text != nullptr) card.*f.text = read_string(v, f.name);
      else card.*f.optional = read_opt_string(v, f.name);
    }
    return card;
  } catch (const std::exception& e) {
    // Turns a field reader's exception into a failed result, so callers see no throw for a bad
    // field.
    return fail(e.what());
  }
}

Result<ProposedAction> parse_proposed_action(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return fail(j.error());
  return deserialize_proposed_action(*j);
}

}  // namespace morvet
