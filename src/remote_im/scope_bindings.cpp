// The scope bindings: their strict file form, the per-bridge store and its saves.
#include "remote_im/scope_bindings.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {
constexpr const char* kBindingsLog = "morvet_gui_lib::remote_im::scope_bindings";

struct BindingsFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Finds a key named twice in one object. Only the scope keys (members of the top-level "scopes")
// may repeat: there the later binding wins, as the parser keeps it.
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
 public:
  std::string fault;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    bool scopes = frames_.size() == 1 && frames_.back().object && frames_.back().last_key == "scopes";
    frames_.push_back({true, scopes, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys_may_repeat && !f.keys.insert(k).second) {
      fault = "duplicate field `" + k + "`";
      return false;
    }
    f.last_key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    frames_.push_back({false, false, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = e.what();
    return false;
  }

 private:
  struct Frame {
    bool object;
    bool keys_may_repeat;
    std::set<std::string> keys;
    std::string last_key;
  };
  bool value() {
    if (!frames_.empty() && frames_.back().object) frames_.back().last_key.clear();
    return true;
  }
  std::vector<Frame> frames_;
};

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string need_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) throw BindingsFault(std::string("missing field `") + key + "`");
  if (!v->is_string()) throw BindingsFault(std::string("`") + key + "`: expected a string");
  return v->get<std::string>();
}

std::optional<std::string> opt_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw BindingsFault(std::string("`") + key + "`: expected a string");
  return v->get<std::string>();
}

// A count: a JSON integer from 0 (the parser keeps negative and fractional numbers apart).
std::optional<uint64_t> opt_count(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_unsigned()) throw BindingsFault(std::string("`") + key + "`: expected a count");
  return v->get<uint64_t>();
}

const Json* opt_object(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) throw BindingsFault(std::string("`") + key + "`: expected an object");
  return v;
}

PendingMode read_mode(const Json& obj) {
  std::string w = need_string(obj, "pendingMode");
  if (w == "new") return PendingMode::New;
  if (w == "resume") return PendingMode::Resume;
  if (w == "continue") return PendingMode::Continue;
  throw BindingsFault("`pendingMode`: unknown variant `" + w + "`");
}

ScopeBinding read_binding(const Json& obj) {
  if (!obj.is_object()) throw BindingsFault("binding: expected an object");
  ScopeBinding b;
  b.projectId = opt_string(obj, "projectId");
  b.workDir = need_string(obj, "workDir");
  b.localSessionId = need_string(obj, "localSessionId");
  b.agentSessionId = opt_string(obj, "agentSessionId");
  b.pendingMode = read_mode(obj);
  const Json* turns = member(obj, "turnCount");
  if (!turns) throw BindingsFault("missing field `turnCount`");
  if (!turns->is_number_unsigned() || turns->get<uint64_t>() > UINT32_MAX) {
    throw BindingsFault("`turnCount`: expected a 32-bit count");
  }
  b.turnCount = static_cast<uint32_t>(turns->get<uint64_t>());
  if (const Json* u = opt_object(obj, "contextUsage")) {
    ContextUsageSnapshot s;
    s.totalTokens = opt_count(*u, "totalTokens");
    s.inputTokens = opt_count(*u, "inputTokens");
    s.outputTokens = opt_count(*u, "outputTokens");
    s.systemTokens = opt_count(*u, "systemTokens");
    s.toolsTokens = opt_count(*u, "toolsTokens");
    s.historyTokens = opt_count(*u, "historyTokens");
    s.source = need_string(*u, "source");
    b.contextUsage = std::move(s);
  }
  if (const Json* c = opt_object(obj, "lastCompact")) {
    ContextCompactSnapshot s;
    s.trigger = need_string(*c, "trigger");
    s.tokensBefore = opt_count(*c, "tokensBefore");
    s.tokensAfter = opt_count(*c, "tokensAfter");
    s.summaryPreview = opt_string(*c, "summaryPreview");
    s.note = opt_string(*c, "note");
    b.lastCompact = std::move(s);
  }
  return b;
}
}  // namespace

std::string_view pending_mode_word(PendingMode m) {
  switch (m) {
    case PendingMode::Resume: return "resume";
    case PendingMode::Continue: return "continue";
    case PendingMode::New: break;
  }
  return "new";
}

void to_json(Json& j, const ScopeBinding& b) {
  j = Json::object();
  j["projectId"] = json_or_null(b.projectId);
  j["workDir"] = b.workDir;
  j["localSessionId"] = b.localSessionId;
  j["agentSessionId"] = json_or_null(b.agentSessionId);
  j["pendingMode"] = pending_mode_word(b.pendingMode);
  j["turnCount"] = b.turnCount;
  if (b.contextUsage) {
    const auto& u = *b.contextUsage;
    j["contextUsage"] = Json{{"totalTokens", json_or_null(u.totalTokens)},   {"inputTokens", json_or_null(u.inputTokens)},
                             {"outputTokens", json_or_null(u.outputTokens)}, {"systemTokens", json_or_null(u.systemTokens)},
                             {"toolsTokens", json_or_null(u.toolsTokens)},   {"historyTokens", json_or_null(u.historyTokens)},
                             {"source", u.source}};
  }
  if (b.lastCompact) {
    const auto& c = *b.lastCompact;
    Json o{{"trigger", c.trigger}, {"tokensBefore", json_or_null(c.tokensBefore)}, {"tokensAfter", json_or_null(c.tokensAfter)}};
    if (c.summaryPreview) o["summaryPreview"] = *c.summaryPreview;
    if (c.note) o["note"] = *c.note;
    j["lastCompact"] = std::move(o);
  }
}

Result<ScopeBindingTable> parse_scope_bindings(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark");
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  DuplicateKeyCheck check;
  if (!Json::sax_parse(text, &check)) return fail(check.fault.empty() ? "invalid JSON" : check.fault);
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  try {
    if (!parsed->is_object()) throw BindingsFault("expected an object");
    const Json* scopes = member(*parsed, "scopes");
    if (!scopes) throw BindingsFault("missing field `scopes`");
    if (!scopes->is_object()) throw BindingsFault("`scopes`: expected an object");
    ScopeBindingTable table;
    for (const auto& [key, value] : scopes->items()) table[key] = read_binding(value);
    return table;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string serialize_scope_bindings(const ScopeBindingTable& table) {
  Json scopes = Json::object();
  for (const auto& [key, binding] : table) scopes[key] = binding;
  // Chat ids come from outside: a stray byte is replaced rather than failing the save.
  return Json{{"scopes", std::move(scopes)}}.dump(2, ' ', false, Json::error_handler_t::replace);
}

ScopeBindingTable load_scope_bindings(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) {
    quarantine_store_file(path, text.error());
    return {};
  }
  auto table = parse_scope_bindings(*text);
  if (!table) {
    quarantine_store_file(path, table.error());
    return {};
  }
  return std::move(*table);
}

std::filesystem::path scope_bindings_path() { return app_home_dir() / "remote" / "scope-bindings.json"; }

ScopeBindingStore::ScopeBindingStore(std::filesystem::path path)
    : path_(std::move(path)), table_(load_scope_bindings(path_)) {}

ScopeBindingTable ScopeBindingStore::table() const {
  std::lock_guard<std::mutex> g(mu_);
  return table_;
}

std::optional<ScopeBinding> find_scope_binding(const ScopeBindingStore& store, const std::string& key) {
  std::lock_guard<std::mutex> g(store.mu_);
  auto it = store.table_.find(key);
  if (it == store.table_.end()) return std::nullopt;
  return it->second;
}

ScopeBinding binding_snapshot(ScopeBindingStore& store, const std::string& key, const std::string& default_work_dir) {
  std::lock_guard<std::mutex> g(store.mu_);
  auto it = store.table_.find(key);
  if (it == store.table_.end()) it = store.table_.emplace(key, new_scope_binding(default_work_dir)).first;
  return it->second;
}

void save_scope_binding(ScopeBindingStore& store, const std::string& key, const ScopeBinding& binding) {
  {
    std::lock_guard<std::mutex> g(store.mu_);
    store.table_[key] = binding;
  }
  std::error_code ec;
  std::filesystem::create_directories(store.path_.parent_path(), ec);
  std::lock_guard<std::mutex> saving(store.save_mu_);
  ScopeBindingTable copy = store.table();
  if (auto st = locked_atomic_write(store.path_, serialize_scope_bindings(copy)); !st) {
    log::warn(kBindingsLog, "remote_im: save scope bindings failed: {}", st.error());
  }
}

ScopeBinding new_scope_binding(const std::string& work_dir) {
  ScopeBinding b;
  b.workDir = work_dir;
  b.localSessionId = make_uuid_v4();
  return b;
}

}  // namespace morvet
