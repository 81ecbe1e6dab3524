// The CLI's inspect document of a project condensed into the project inspection answer.
#include "extensions/inspect_project.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/json_members.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

// Caps only the list of user-invocable names in the skill summary; the count beside it is taken
// before the cut.
constexpr size_t kSkillSampleMax = 12;
constexpr size_t kManagedPathChars = 400;

// A string that is not blank, trimmed.
std::optional<std::string> doc_text(const Json& o, const char* key) {
  // A missing key, a value of another type and a blank string all give nullopt, so callers need
  // one test and can treat the three alike.
  const Json* v = json_member(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first key of `keys` that yields a text.
std::optional<std::string> doc_text_else(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    // A key that is present but blank or not a string does not stop the search. With keys
    // {"fileType", "file_type"} and {"fileType": "  ", "file_type": "md"} the result is "md".
    if (auto t = doc_text(o, k)) return t;
  }
  return std::nullopt;
}

// A non-negative integer written without fraction or exponent.
std::optional<uint64_t> doc_count(const Json& o, const char* key) {
  const Json* v = json_member(o, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// Takes real JSON booleans only: "true" or 1 give nullopt. Callers then choose between false and
// null for a member that was not reported.
std::optional<bool> doc_bool(const Json& o, const char* key) {
  const Json* v = json_member(o, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// `key`, or `fallback` only when `key` is missing altogether.
const Json* doc_member_or(const Json& o, const char* key, const char* fallback) {
  // Presence decides here, not usability: a `key` holding the wrong type is still returned, and
  // the caller's own type check then treats it as empty without looking at `fallback`.
  if (const Json* v = json_member(o, key)) return v;
  return json_member(o, fallback);
}

// One static array lives for the whole run, so functions can return a reference to "nothing"
// without it dangling. The same holds for empty_object below.
const Json& empty_array() {
  static const Json a = Json::array();
  return a;
}

const Json& empty_object() {
  static const Json o = Json::object();
  return o;
}

// Lets the entry builders loop without checks of their own: null and non-array values become zero
// iterations. The reference points into the document otherwise, so the document must outlive the
// loop.
const Json& array_or_empty(const Json* v) { return v != nullptr && v->is_array() ? *v : empty_array(); }

SortedJson rule_entries(const Json& doc) {
  SortedJson out = SortedJson::array();
  for (const Json& e : array_or_empty(doc_member_or(doc, "projectInstructions", "rules"))) {
    auto path = doc_text(e, "path");
    // The path is what identifies a rule, so an entry without one is dropped, while a missing
    // type, scope or size only becomes null.
    if (!path) continue;
    std::optional<uint64_t> size = doc_count(e, "sizeBytes");
    // The second spelling is tried when the first gives no usable count, not just when it is
    // absent: {"sizeBytes": "12", "size_bytes": 12} yields 12.
    if (!size) size = doc_count(e, "size_bytes");
    out.push_back({{"fileType", json_or_null<SortedJson>(doc_text_else(e, {"fileType", "file_type"}))},
                   {"path", *path},
                   {"scope", json_or_null<SortedJson>(doc_text(e, "scope"))},
                   {"sizeBytes", json_or_null<SortedJson>(size)}});
  }
  return out;
}

// Turns unreported components into 0 or false, so the object has the same four members whatever
// the plug-in declares.
SortedJson provides_object(const Json& p) {
  return {{"agents", doc_count(p, "agents").value_or(0)},
          {"hooks", doc_bool(p, "hooks").value_or(false)},
          {"mcpServers", [&] {
             const Json* v = doc_member_or(p, "mcpServers", "mcp_servers");
             // Both branches must have the type uint64_t for the lambda to have a single return
             // type, hence the explicit zero.
             return v != nullptr && v->is_number_unsigned() ? v->get<uint64_t>() : uint64_t{0};
           }()},
          {"skills", doc_count(p, "skills").value_or(0)}};
}

SortedJson plugin_entries(const Json& doc) {
  SortedJson out = SortedJson::array();
  for (const Json& e : array_or_empty(json_member(doc, "plugins"))) {
    auto name = doc_text(e, "name");
    if (!name) continue;
    // A plug-in without `provides` gets null rather than an object of zeros, which keeps "not
    // reported" apart from "provides nothing".
    const Json* provides = json_member(e, "provides");
    out.push_back({{"enabled", json_or_null<SortedJson>(doc_bool(e, "enabled"))},
                   {"name", *name},
                   {"path", json_or_null<SortedJson>(doc_text(e, "path"))},
                   {"provides", provides != nullptr ? provides_object(*provides) : SortedJson(nullptr)},
                   {"scope", json_or_null<SortedJson>(doc_text(e, "scope"))}});
  }
  return out;
}

// A skill counts as invocable only on an explicit true; a missing or non-boolean flag means no.
bool user_invocable(const Json& skill) {
  const Json* v = doc_member_or(skill, "userInvocable", "user_invocable");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Gives the text "unknown" for a missing source too, so the skill counts and the agent rows always
// have a label to use.
std::string source_label_of(const Json& e) {
  const Json* s = json_member(e, "source");
  return s != nullptr ? inspect_source_label(*s) : std::string("unknown");
}

SortedJson skill_summary(const Json& doc) {
  const Json* skills = json_member(doc, "skills");
  const Json& list = array_or_empty(skills);
  std::vector<std::string> names, invocable;
  std::map<std::string, uint64_t> by_source;
  for (const Json& e : list) {
    auto name = doc_text(e, "name");
    if (!name) continue;
    // Runs after the name check, so the per-source counts add up to the number of names, not to
    // `total`.
    ++by_source[source_label_of(e)];
    // Copies the name before the next line moves it away; swapping the two would store an emptied
    // string here.
    if (user_invocable(e)) invocable.push_back(*name);
    names.push_back(std::move(*name));
  }
  // Sorting before the cut makes the sample the first names in byte order, independent of the
  // order in which the CLI lists its skills.
  std::sort(names.begin(), names.end());
  std::sort(invocable.begin(), invocable.end());
  // Must be read before the resize. With 15 invocable skills, `userInvocable` is 15 while `sample`
  // holds 12 names.
  const uint64_t invocable_count = invocable.size();
  if (invocable.size() > kSkillSampleMax) invocable.resize(kSkillSampleMax);
  SortedJson by = SortedJson::object();
  for (const auto& [label, n] : by_source) by[label] = n;
  return {{"bySource", by},
          {"names", names},
          {"sample", invocable},
          {"total", static_cast<uint64_t>(list.size())},
          {"userInvocable", invocable_count}};
}

SortedJson mcp_entries(const Json& doc) {
  SortedJson out = SortedJson::array();
  for (const Json& e : array_or_empty(doc_member_or(doc, "mcpServers", "mcp"))) {
    auto name = doc_text(e, "name");
    if (!name) continue;
    // Starts as null and is filled only by a real label. Unlike the agent rows, a server whose
    // source cannot be read shows null, not "unknown".
    SortedJson source = nullptr;
    if (const Json* s = json_member(e, "source")) {
      std::string label = inspect_source_label(*s);
      if (label != "unknown") source = std::move(label);
    }
    out.push_back({{"name", *name},
                   {"source", source},
                   {"target", json_or_null<SortedJson>(doc_text(e, "target"))},
                   {"transport", json_or_null<SortedJson>(doc_text(e, "transport"))}});
  }
  return out;
}

SortedJson agent_entries(const Json& doc) {
  SortedJson out = SortedJson::array();
  for (const Json& e : array_or_empty(json_member(doc, "agents"))) {
    auto name = doc_text(e, "name");
    if (!name) continue;
    out.push_back({{"name", *name}, {"source", source_label_of(e)}});
  }
  return out;
}

SortedJson hook_entries(const Json& doc) {
  SortedJson out = SortedJson::array();
  for (const Json& e : array_or_empty(json_member(doc, "hooks"))) {
    // A hook may be a bare string, which is taken as its event name. Such a row has the `event`
    // member alone, so readers must not expect the other four.
    if (e.is_string()) {
      const std::string_view t = trim_unicode(e.get_ref<const std::string&>());
      if (!t.empty()) out.push_back({{"event", std::string(t)}});
      continue;
    }
    if (!e.is_object()) continue;
    auto event = doc_text_else(e, {"event", "name"});
    auto type = doc_text_else(e, {"hookType", "hook_type", "type"});
    auto target = doc_text_else(e, {"target", "path"});
    // An object needs at least one of event, type or target to become a row. One with just a
    // matcher, for example, is left out.
    if (!event && !type && !target) continue;
    SortedJson source = nullptr;
    // `source` wins over `plugin` whenever it is present, even if its label comes out as
    // "unknown"; the plug-in name is used only when there is no `source` member.
    if (const Json* s = json_member(e, "source")) source = inspect_source_label(*s);
    else if (auto plugin = doc_text(e, "plugin")) source = *plugin;
    out.push_back({{"event", json_or_null<SortedJson>(event)},
                   {"hookType", json_or_null<SortedJson>(type)},
                   {"matcher", json_or_null<SortedJson>(doc_text(e, "matcher"))},
                   {"source", source},
                   {"target", json_or_null<SortedJson>(target)}});
  }
  return out;
}

SortedJson config_layers(const Json& doc) {
  SortedJson out = SortedJson::array();
  const Json* sources = json_member(doc, "configSources");
  const Json* layers = sources != nullptr ? json_member(*sources, "layers") : nullptr;
  // No layer is skipped, not even one with neither path nor role, so the output keeps the number
  // and order of the reported layers.
  for (const Json& e : array_or_empty(layers)) {
    out.push_back({{"path", json_or_null<SortedJson>(doc_text(e, "path"))},
                   {"role", json_or_null<SortedJson>(doc_text(e, "role"))}});
  }
  return out;
}

SortedJson permission_summary(const Json& doc) {
  const Json* p = json_member(doc, "permissions");
  // Binds a reference to the member or to the shared empty object, without a copy, so the reads
  // below need no further null checks.
  const Json& perms = p != nullptr && p->is_object() ? *p : empty_object();
  SortedJson path = nullptr;
  if (auto raw = doc_text(perms, "managedSettingsPath")) {
    // Masks first and cuts last: cutting first could split a secret so that the redactor no longer
    // recognises the remainder.
    path = utf8_first_chars(trim_unicode(redact_secrets(*raw)), kManagedPathChars);
  }
  const Json* sources = json_member(perms, "sources");
  return {{"loaded", doc_count(perms, "loaded").value_or(0)},
          {"managedSettingsActive", doc_bool(perms, "managedSettingsActive").value_or(false)},
          {"managedSettingsExists", json_or_null<SortedJson>(doc_bool(perms, "managedSettingsExists"))},
          {"managedSettingsPath", path},
          {"sourcesCount", static_cast<uint64_t>(array_or_empty(sources).size())}};
}

// Builds the list in a fixed order: seeds, reported models, the channel, then the default model.
// The first occurrence keeps its place, so a default model that is already listed does not move.
std::vector<std::string> models_hints(const Json& doc, const std::vector<std::string>& seeds) {
  std::vector<std::string> list = seeds;
  std::set<std::string> seen(seeds.begin(), seeds.end());
  for (const Json& m : array_or_empty(json_member(doc, "models"))) {
    if (m.is_string()) {
      push_unique_trimmed(seen, list, m.get_ref<const std::string&>());
    } else if (m.is_object()) {
      // An object contributes one hint, from the first of its keys that holds a text.
      if (auto id = doc_text_else(m, {"id", "name", "model"})) push_unique_trimmed(seen, list, *id);
    }
  }
  // The channel gets a prefix so that it cannot be mistaken for a model id: "stable" becomes
  // "channel:stable". The value "unknown" adds nothing.
  if (auto channel = doc_text(doc, "channel"); channel && *channel != "unknown") {
    push_unique_trimmed(seen, list, "channel:" + *channel);
  }
  if (auto model = doc_text_else(doc, {"defaultModel", "default_model"})) push_unique_trimmed(seen, list, *model);
  return list;
}

}  // namespace

std::string inspect_source_label(const Json& value) {
  if (value.is_object()) {
    // An object whose `type` is missing or not a string falls through both tests and ends at
    // "unknown".
    auto t = value.find("type");
    if (t != value.end() && t->is_string()) return std::string(trim_unicode(t->get_ref<const std::string&>()));
  }
  if (value.is_string()) return std::string(trim_unicode(value.get_ref<const std::string&>()));
  return "unknown";
}

void push_unique_trimmed(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view candidate) {
  std::string t(trim_unicode(candidate));
  if (t.empty() || seen.contains(t)) return;
  // Copies into the set before the move below; in the other order the set would record a
  // moved-from string and later duplicates would get through.
  seen.insert(t);
  list.push_back(std::move(t));
}

std::vector<std::string> model_hint_seeds(const std::string& default_model_id, const std::vector<std::string>& entry_ids) {
  std::vector<std::string> seeds;
  if (!trim_unicode(default_model_id).empty()) seeds.push_back(default_model_id);
  // The limit applies to the entries looked at, not to the ids added: duplicates among the first 8
  // are not made up for by later entries. With the default id the result has at most 9 items.
  const size_t n = std::min<size_t>(entry_ids.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    // Compares exact text against what is already there, which also keeps the default id from
    // appearing twice when the catalogue lists it.
    if (std::find(seeds.begin(), seeds.end(), entry_ids[i]) == seeds.end()) seeds.push_back(entry_ids[i]);
  }
  return seeds;
}

SortedJson build_project_inspection(const std::optional<Json>& document, const std::optional<std::string>& project_path,
                                    const std::optional<std::string>& error, const std::vector<std::string>& seeds) {
  // An absent path and a blank one both become the empty string, which the code below treats as
  // "no project given".
  const std::string given(project_path ? trim_unicode(*project_path) : std::string_view{});
  SortedJson zivo_path = nullptr;
  if (!given.empty()) {
    const std::filesystem::path dir = std::filesystem::path(given) / ".zivo";
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a path that cannot be examined
    // simply leaves the member null.
    if (std::filesystem::is_directory(dir, ec)) zivo_path = utf8_lossy(dir.string());
  }
  // Replaces an absent or non-object document with the empty object, so the builders below run
  // unconditionally and each returns its empty form.
  const Json& doc = document && document->is_object() ? *document : empty_object();
  SortedJson hooks = hook_entries(doc);
  // Falls back to the raw array length when no entry was readable: three unrecognised objects give
  // an empty `hooks` but a count of 3, whereas one readable entry out of three gives 1. It must be
  // computed before `hooks` is moved into the answer.
  const uint64_t hooks_count = !hooks.empty() ? hooks.size() : array_or_empty(json_member(doc, "hooks")).size();
  const std::optional<std::string> root = doc_text(doc, "projectRoot");
  SortedJson out = SortedJson::object();
  out["agents"] = agent_entries(doc);
  out["channel"] = json_or_null<SortedJson>(doc_text(doc, "channel"));
  out["configLayers"] = config_layers(doc);
  out["cwd"] = json_or_null<SortedJson>(doc_text(doc, "cwd"));
  // The redactor leaves a blank after every word; the message is shown without it.
  out["error"] = error ? SortedJson(std::string(trim_unicode(redact_secrets(*error)))) : SortedJson(nullptr);
  out["zivoVersion"] = json_or_null<SortedJson>(doc_text_else(doc, {"zivoVersion", "zivo_version"}));
  // Derived from the path found above, so the flag and `projectZivoPath` cannot disagree.
  out["hasProjectZivoDir"] = !zivo_path.is_null();
  out["hooks"] = std::move(hooks);
  out["hooksCount"] = hooks_count;
  out["mcp"] = mcp_entries(doc);
  out["modelsHints"] = models_hints(doc, seeds);
  out["permissions"] = permission_summary(doc);
  out["plugins"] = plugin_entries(doc);
  out["projectZivoPath"] = zivo_path;
  // The caller's path takes precedence; the root reported by the CLI fills in only when none was
  // given.
  out["projectPath"] = !given.empty() ? SortedJson(given) : json_or_null<SortedJson>(root);
  out["projectRoot"] = json_or_null<SortedJson>(root);
  out["projectTrusted"] = json_or_null<SortedJson>(doc_bool(doc, "projectTrusted"));
  out["rules"] = rule_entries(doc);
  out["skills"] = skill_summary(doc);
  return out;
}

}  // namespace morvet
