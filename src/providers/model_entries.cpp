// The model and effort entries of a provider: their JSON forms, their decoding and their cleaning.
#include "providers/model_entries.hpp"

#include <set>
#include <stdexcept>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "providers/toml_tables.hpp"

namespace morvet {

void to_json(Json& j, const ProviderModelEntry& e) { j = Json{{"id", e.id}, {"name", e.name}}; }
void to_json(Json& j, const ProviderEffortEntry& e) {
  j = Json{{"id", e.id}, {"name", e.name}, {"isDefault", e.is_default}};
}

namespace {

Result<ProviderModelEntry> decode_model_entry(const Json& j) {
  if (j.is_object()) {
    auto id = j.find("id");
    auto name = j.find("name");
    if (id == j.end()) return fail("missing field `id`");
    if (name == j.end()) return fail("missing field `name`");
    if (!id->is_string() || !name->is_string()) return fail("invalid type: expected a string");
    return ProviderModelEntry{id->get<std::string>(), name->get<std::string>()};
  }
  if (j.is_array()) {
    if (j.size() != 2) return fail("invalid length: expected an array of 2 elements");
    if (!j[0].is_string() || !j[1].is_string()) return fail("invalid type: expected a string");
    return ProviderModelEntry{j[0].get<std::string>(), j[1].get<std::string>()};
  }
  return fail("invalid type: expected struct ProviderModelEntry");
}

Result<ProviderEffortEntry> decode_effort_entry(const Json& j) {
  ProviderEffortEntry e;
  if (j.is_object()) {
    auto id = j.find("id");
    if (id == j.end()) return fail("missing field `id`");
    if (!id->is_string()) return fail("invalid type: expected a string");
    e.id = id->get<std::string>();
    if (auto n = j.find("name"); n != j.end()) {
      if (!n->is_string()) return fail("invalid type: expected a string");
      e.name = n->get<std::string>();
    }
    if (auto d = j.find("isDefault"); d != j.end()) {
      if (!d->is_boolean()) return fail("invalid type: expected a boolean");
      e.is_default = d->get<bool>();
    }
    return e;
  }
  if (j.is_array()) {
    if (j.empty() || j.size() > 3) return fail("invalid length: expected an array of 1 to 3 elements");
    if (!j[0].is_string()) return fail("invalid type: expected a string");
    e.id = j[0].get<std::string>();
    if (j.size() > 1) {
      if (!j[1].is_string()) return fail("invalid type: expected a string");
      e.name = j[1].get<std::string>();
    }
    if (j.size() > 2) {
      if (!j[2].is_boolean()) return fail("invalid type: expected a boolean");
      e.is_default = j[2].get<bool>();
    }
    return e;
  }
  return fail("invalid type: expected struct ProviderEffortEntry");
}

template <class T, class F>
Result<std::vector<T>> decode_list(const Json& j, F decode_one) {
  if (!j.is_array()) return fail("invalid type: expected a sequence");
  std::vector<T> out;
  for (const auto& item : j) {
    auto e = decode_one(item);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

void from_json(const Json& j, ProviderModelEntry& e) {
  auto r = decode_model_entry(j);
  if (!r) throw std::invalid_argument(r.error());
  e = *r;
}
void from_json(const Json& j, ProviderEffortEntry& e) {
  auto r = decode_effort_entry(j);
  if (!r) throw std::invalid_argument(r.error());
  e = *r;
}

Result<std::vector<ProviderModelEntry>> decode_provider_models(const Json& j) {
  return decode_list<ProviderModelEntry>(j, decode_model_entry);
}
Result<std::vector<ProviderEffortEntry>> decode_provider_efforts(const Json& j) {
  return decode_list<ProviderEffortEntry>(j, decode_effort_entry);
}

std::vector<ProviderModelEntry> normalize_provider_models(const std::vector<ProviderModelEntry>& in) {
  std::vector<ProviderModelEntry> out;
  std::set<std::string> seen;
  for (const auto& e : in) {
    std::string id = trimmed(e.id);
    if (id.empty() || !seen.insert(id).second) continue;
    std::string name = trimmed(e.name);
    if (name.empty()) name = id;
    out.push_back({id, name});
  }
  return out;
}

std::vector<ProviderEffortEntry> normalize_provider_efforts(const std::vector<ProviderEffortEntry>& in) {
  std::vector<ProviderEffortEntry> out;
  std::set<std::string> seen;
  bool default_taken = false;
  for (const auto& e : in) {
    std::string id = trimmed(e.id);
    if (id.empty() || !seen.insert(id).second) continue;
    std::string name = trimmed(e.name);
    if (name.empty()) name = id;
    bool def = e.is_default && !default_taken;
    if (def) default_taken = true;
    out.push_back({id, name, def});
  }
  return out;
}

namespace {

template <class T, class F>
std::optional<std::vector<T>> decode_entry_text(const std::string* text, F decode) {
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  try {
    auto r = decode(parse_json(*text).value());
    if (r) return *r;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProviderModelEntry> parse_provider_models(const std::string* text, std::string_view model) {
  if (auto list = decode_entry_text<ProviderModelEntry>(text, decode_provider_models)) {
    auto cleaned = normalize_provider_models(*list);
    if (!cleaned.empty()) return cleaned;
  }
  std::string m = trimmed(model);
  if (m.empty()) return {};
  return {{m, m}};
}

std::vector<ProviderEffortEntry> parse_provider_efforts(const std::string* text) {
  if (auto list = decode_entry_text<ProviderEffortEntry>(text, decode_provider_efforts))
    return normalize_provider_efforts(*list);
  return {};
}

}  // namespace morvet
