// The model catalogue: built in, completed from the agent's cache file and the live windows.
#include <fmt/format.h>

#include "providers/model_catalog.hpp"

#include <mutex>

#include "core/paths.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"
#include "core/json_strict.hpp"

namespace morvet {

namespace {

std::mutex& live_windows_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, uint64_t>& live_windows() {
  static std::map<std::string, uint64_t> m;
  return m;
}

}  // namespace

std::map<std::string, uint64_t> live_context_windows() {
  std::lock_guard<std::mutex> g(live_windows_mu());
  return live_windows();
}

void merge_live_context_windows(const std::map<std::string, uint64_t>& entries) {
  std::lock_guard<std::mutex> g(live_windows_mu());
  for (const auto& [k, v] : entries) live_windows()[k] = v;
}


namespace {

struct KnownModel {
  const char* id;
  const char* label;
  std::optional<uint64_t> window;
  bool builtin;
};

const std::vector<KnownModel>& known_models() {
  static const std::vector<KnownModel> table = {
      {"auto", "Auto", 32000, true},
      {"morvet", "Morvet", 32000, true},
      {"morvet-2.1", "Morvet 2.1", 32000, true},
      {"morvet-2.1-fast", "Morvet 2.1 Fast", 32000, true},
      {"morvet-2.1-pro", "Morvet 2.1 Pro", 128000, true},
      {"morvet-2.1-rev", "Morvet 2.1 Rev", 128000, true},
      {"morvet-img", "Morvet Img", std::nullopt, true},
      {"morvet-2.1-search", "Morvet 2.1 Search", 32000, false},
  };
  return table;
}

const KnownModel* known(std::string_view id) {
  std::string_view t = trim_unicode(id);
  for (const auto& k : known_models()) {
    if (t == k.id) return &k;
  }
  return nullptr;
}

std::optional<uint64_t> non_negative_int(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

const Json* at_pointer(const Json& j, const char* ptr) {
  try {
    Json::json_pointer p(ptr);
    if (!j.contains(p)) return nullptr;
    return &j.at(p);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<Json> read_cache(const fs::path& p) {
  std::string text = read_config_text(p);
  if (text.empty()) return std::nullopt;
  auto j = parse_json_or_discarded(text);
  if (j.is_discarded() || !j.is_object() || !j.contains("models") || !j["models"].is_object()) return std::nullopt;
  return j;
}

}  // namespace

const std::vector<std::string>& builtin_model_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (const auto& k : known_models()) {
      if (k.builtin) v.push_back(k.id);
    }
    return v;
  }();
  return ids;
}

std::optional<uint64_t> known_context_window(std::string_view id) {
  auto k = known(id);
  return k ? k->window : std::nullopt;
}

std::string model_display_label(std::string_view id, std::string_view label) {
  if (auto k = known(id)) return k->label;
  if (!trim_unicode(label).empty()) return std::string(label);
  return std::string(id);
}

bool is_zivo_model_id(std::string_view id) {
  std::string_view t = trim_unicode(id);
  if (t.size() == 4) return ascii_lower(t) == "zivo";
  return t.size() > 4 && (starts_with(t, "zivo-") || starts_with(t, "zivo_"));
}

std::optional<ModelCatalogEffort> parse_catalog_effort(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  ModelCatalogEffort e;
  e.id = std::string(trim_unicode(id->get<std::string>()));
  if (e.id.empty()) return std::nullopt;
  auto text_or_id = [&](const char* key) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return e.id;
  };
  e.value = text_or_id("value");
  e.label = text_or_id("label");
  if (auto d = v.find("description"); d != v.end() && d->is_string()) e.description = d->get<std::string>();
  for (const char* key : {"default", "isDefault", "is_default"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_boolean()) {
      e.is_default = it->get<bool>();
      break;
    }
  }
  return e;
}

ModelCatalog model_catalog_list() {
  AppSettings settings = load_settings();
  fs::path agent_home = agent_home_dir(settings.sessionDataMode);
  fs::path home = user_home_dir();
  std::map<std::string, ModelCatalogEntry> cat;
  for (const auto& id : builtin_model_ids()) {
    ModelCatalogEntry e;
    e.id = id;
    e.label = known(id)->label;
    e.context_window = known_context_window(id);
    cat[id] = e;
  }
  ModelCatalog out;
  for (const auto& p : {agent_home / "models_cache.json", home / ".morvet" / "models_cache.json",
                        home / ".zivo" / "models_cache.json"}) {
    auto cache = read_cache(p);
    if (!cache) continue;
    for (const auto& [name, rec] : (*cache)["models"].items()) {
      if (trim_unicode(name).empty()) continue;
      if (auto h = at_pointer(rec, "/info/hidden"); h && h->is_boolean() && h->get<bool>()) continue;
      if (is_zivo_model_id(name)) continue;
      std::string label = name;
      if (auto n = at_pointer(rec, "/info/name"); n && n->is_string() && !n->get<std::string>().empty())
        label = n->get<std::string>();
      std::vector<ModelCatalogEffort> efforts;
      if (auto arr = at_pointer(rec, "/info/reasoning_efforts"); arr && arr->is_array()) {
        for (const auto& e : *arr) {
          if (auto pe = parse_catalog_effort(e)) efforts.push_back(*pe);
        }
      }
      std::optional<uint64_t> window;
      if (auto t = at_pointer(rec, "/info/totalContextTokens")) window = non_negative_int(*t);
      if (!window) {
        if (auto c = at_pointer(rec, "/info/context_window")) window = non_negative_int(*c);
      }
      auto it = cat.find(name);
      if (it != cat.end()) {
        if (!efforts.empty()) it->second.reasoning_efforts = efforts;
        if (window) it->second.context_window = window;
      } else {
        ModelCatalogEntry e;
        e.id = name;
        e.label = model_display_label(name, label);
        e.reasoning_efforts = efforts;
        e.context_window = window;
        cat[name] = e;
      }
    }
    if (auto o = cache->find("origin"); o != cache->end() && o->is_string()) out.origin = o->get<std::string>();
    if (auto f = cache->find("fetched_at"); f != cache->end() && f->is_string()) out.fetched_at = f->get<std::string>();
    break;
  }
  for (const auto& [id, n] : live_context_windows()) {
    if (auto it = cat.find(id); it != cat.end()) it->second.context_window = n;
  }
  std::string want = settings.modelId ? std::string(trim_unicode(*settings.modelId)) : std::string();
  out.default_model_id = !want.empty() && !is_zivo_model_id(want) && cat.count(want) ? want : DEFAULT_MODEL_ID;
  for (auto& [id, e] : cat) {
    if (auto k = known_context_window(id)) e.context_window = k;
    e.is_default = id == out.default_model_id;
    e.label = model_display_label(id, e.label);
    out.models.push_back(std::move(e));
  }
  return out;
}

Json model_catalog_json(const ModelCatalog& c) {
  Json j = Json::object();
  j["models"] = Json::array();
  for (const auto& e : c.models) {
    Json o = Json::object();
    o["id"] = e.id;
    o["label"] = e.label;
    o["source"] = e.source;
    o["isDefault"] = e.is_default;
    if (!e.reasoning_efforts.empty()) {
      o["reasoningEfforts"] = Json::array();
      for (const auto& r : e.reasoning_efforts) {
        o["reasoningEfforts"].push_back(Json{{"id", r.id},
                                             {"value", r.value},
                                             {"label", r.label},
                                             {"description", r.description},
                                             {"isDefault", r.is_default}});
      }
    }
    if (e.context_window) o["contextWindow"] = *e.context_window;
    j["models"].push_back(std::move(o));
  }
  j["defaultModelId"] = c.default_model_id;
  j["origin"] = c.origin ? Json(*c.origin) : Json(nullptr);
  j["fetchedAt"] = c.fetched_at ? Json(*c.fetched_at) : Json(nullptr);
  return j;
}

}  // namespace morvet
