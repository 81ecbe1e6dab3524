// Card action payloads: writers of the two text forms and their tolerant reader.
#include "remote_im/card_action.hpp"

#include <vector>

#include "core/decimal.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

std::string_view kind_word(CardAction::Kind k) {
  switch (k) {
    case CardAction::Kind::Project: return "project";
    case CardAction::Kind::Session: return "session";
    case CardAction::Kind::Account: return "account";
    case CardAction::Kind::Page: return "page";
    case CardAction::Kind::Cancel: break;
  }
  return "cancel";
}

std::optional<CardAction::Kind> kind_of(std::string_view w) {
  if (w == "project") return CardAction::Kind::Project;
  if (w == "session") return CardAction::Kind::Session;
  if (w == "account") return CardAction::Kind::Account;
  if (w == "page") return CardAction::Kind::Page;
  if (w == "cancel") return CardAction::Kind::Cancel;
  return std::nullopt;
}

bool is_menu_word(std::string_view w) { return w == "project" || w == "session" || w == "account"; }

// An action in its own JSON form: an object with "kind" and the variant's fields, or the array of the
// kind and the fields in order.
std::optional<CardAction> strict_action(const Json& v) {
  const Json* kind = nullptr;
  std::vector<const Json*> fields;
  if (v.is_object()) {
    auto k = v.find("kind");
    if (k == v.end()) return std::nullopt;
    kind = &*k;
  } else if (v.is_array() && !v.empty()) {
    kind = &v[0];
    for (size_t i = 1; i < v.size(); ++i) fields.push_back(&v[i]);
  } else {
    return std::nullopt;
  }
  if (!kind->is_string()) return std::nullopt;
  auto k = kind_of(kind->get_ref<const std::string&>());
  if (!k) return std::nullopt;
  auto field = [&](const char* name, size_t pos) -> const Json* {
    if (v.is_object()) {
      auto it = v.find(name);
      return it == v.end() ? nullptr : &*it;
    }
    return pos < fields.size() ? fields[pos] : nullptr;
  };
  const size_t arity = *k == CardAction::Kind::Cancel ? 0 : *k == CardAction::Kind::Page ? 2 : 1;
  if (v.is_array() && fields.size() != arity) return std::nullopt;
  CardAction a;
  a.kind = *k;
  if (arity == 1) {
    const Json* id = field("id", 0);
    if (!id || !id->is_string()) return std::nullopt;
    a.id = id->get<std::string>();
  } else if (arity == 2) {
    const Json* menu = field("menu", 0);
    const Json* page = field("page", 1);
    if (!menu || !menu->is_string() || !page || !page->is_number_unsigned()) return std::nullopt;
    a.menu = menu->get<std::string>();
    a.page = page->get<uint64_t>();
  }
  return a;
}

std::optional<Json> whole_json(std::string_view t) {
  auto parsed = parse_json(t);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<CardAction> short_action(std::string_view t) {
  if (t.size() >= 8) {
    if (t.starts_with("project:")) return CardAction::project(std::string(t.substr(8)));
    if (t.starts_with("session:")) return CardAction::session(std::string(t.substr(8)));
    if (t.starts_with("account:")) return CardAction::account(std::string(t.substr(8)));
  }
  if (t.size() >= 5 && t.starts_with("page:")) {
    std::string_view rest = t.substr(5);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view menu = rest.substr(0, colon);
    if (!is_menu_word(menu)) return std::nullopt;
    auto n = parse_decimal_u64(rest.substr(colon + 1));
    if (!n) return std::nullopt;
    return CardAction::page_of(std::string(menu), *n);
  }
  if (t == "cancel") return CardAction::cancel();
  return std::nullopt;
}

}  // namespace

std::string card_action_callback_text(const CardAction& a) {
  switch (a.kind) {
    case CardAction::Kind::Project:
    case CardAction::Kind::Session:
    case CardAction::Kind::Account: return std::string(kind_word(a.kind)) + ":" + a.id;
    case CardAction::Kind::Page: return "page:" + a.menu + ":" + std::to_string(a.page);
    case CardAction::Kind::Cancel: break;
  }
  return "cancel";
}

std::string card_action_json(const CardAction& a) {
  Json j{{"kind", kind_word(a.kind)}};
  switch (a.kind) {
    case CardAction::Kind::Project:
    case CardAction::Kind::Session:
    case CardAction::Kind::Account: j["id"] = a.id; break;
    case CardAction::Kind::Page:
      j["menu"] = a.menu;
      j["page"] = a.page;
      break;
    case CardAction::Kind::Cancel: break;
  }
  try {
    return j.dump();
  } catch (const std::exception&) {
    return R"({"kind":"cancel"})";
  }
}

std::optional<CardAction> parse_card_action(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  if (t == "0") return CardAction::cancel();
  if (auto j = whole_json(t)) {
    if (auto a = strict_action(*j)) return a;
    return card_action_from_json(*j);
  }
  return short_action(t);
}

std::optional<CardAction> card_action_from_json(const Json& v) {
  if (v.is_object()) {
    if (auto it = v.find("value"); it != v.end()) {
      auto r = it->is_string() ? parse_card_action(it->get_ref<const std::string&>()) : card_action_from_json(*it);
      if (r) return r;
    }
    if (auto it = v.find("action"); it != v.end() && it->is_string()) {
      if (auto r = parse_card_action(it->get_ref<const std::string&>())) return r;
    }
  }
  if (auto a = strict_action(v)) return a;
  if (!v.is_object()) return std::nullopt;
  auto k = v.find("kind");
  std::string kind = k != v.end() && k->is_string() ? k->get<std::string>() : std::string();
  auto i = v.find("id");
  std::optional<std::string> id;
  if (i != v.end() && i->is_string() && !i->get_ref<const std::string&>().empty()) id = i->get<std::string>();
  if (kind == "0" || kind == "cancel") return CardAction::cancel();
  if (id && (kind == "project" || kind == "session" || kind == "account")) {
    return CardAction{*kind_of(kind), *id, {}, 0};
  }
  if (kind.size() >= 8 && (kind.starts_with("project:") || kind.starts_with("session:") || kind.starts_with("account:"))) {
    return short_action(kind);
  }
  if (kind.size() >= 5 && kind.starts_with("page:")) return parse_card_action(kind);
  return std::nullopt;
}

}  // namespace morvet
