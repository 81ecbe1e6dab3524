// The agent's memory embedding, search, dream, watcher and initial-injection keys of config.toml: view and patch.
#include "agent_config/memory_embed.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// The type picks both directions of conversion, parse_view_value for text read from the file and
// render_patch_value for text written to it. F64 also opts a row into the finite and non-negative
// check in validate_memory_embed_patch.
enum class EmbedKeyType { Text, U32, U64, F64, Bool };

// `section` and `key` locate the value in config.toml, while `field` is its name in both the patch
// and the view JSON.
struct EmbedKey {
  const char* section;
  const char* key;
  const char* field;
  EmbedKeyType type;
  const char* float_name;  // the name in the number errors
};

// One row drives the view, the patch, the emptiness test and the JSON output, so a key added here
// reaches all four. Ranges other than the F64 lower bound are checked by field name in
// validate_memory_embed_patch, and "embeddingModel" is also matched by name when a patch is
// applied, so renaming those fields means changing the code there too.
constexpr EmbedKey kEmbedKeys[] = {
    {"memory.embedding", "model", "embeddingModel", EmbedKeyType::Text, ""},
    {"memory.embedding", "dimensions", "embeddingDimensions", EmbedKeyType::U32, ""},
    {"memory.embedding", "provider", "embeddingProvider", EmbedKeyType::Text, ""},
    {"memory.search", "max_results", "searchMaxResults", EmbedKeyType::U32, ""},
    {"memory.search", "min_score", "searchMinScore", EmbedKeyType::F64, "search.min_score"},
    {"memory.search", "vector_weight", "searchVectorWeight", EmbedKeyType::F64, "search.vector_weight"},
    {"memory.search", "text_weight", "searchTextWeight", EmbedKeyType::F64, "search.text_weight"},
    {"memory.search.mmr", "enabled", "mmrEnabled", EmbedKeyType::Bool, ""},
    {"memory.search.mmr", "lambda", "mmrLambda", EmbedKeyType::F64, "mmr.lambda"},
    {"memory.search.temporal_decay", "enabled", "temporalDecayEnabled", EmbedKeyType::Bool, ""},
    {"memory.search.temporal_decay", "half_life_days", "temporalDecayHalfLifeDays", EmbedKeyType::F64,
     "temporal_decay.half_life_days"},
    {"memory.dream", "enabled", "dreamEnabled", EmbedKeyType::Bool, ""},
    {"memory.dream", "min_hours", "dreamMinHours", EmbedKeyType::F64, "dream.min_hours"},
    {"memory.dream", "min_sessions", "dreamMinSessions", EmbedKeyType::U32, ""},
    {"memory.dream", "check_interval_secs", "dreamCheckIntervalSecs", EmbedKeyType::U64, ""},
    {"memory.watcher", "enabled", "watcherEnabled", EmbedKeyType::Bool, ""},
    {"memory.initial_injection", "enabled", "initialInjectionEnabled", EmbedKeyType::Bool, ""},
    {"memory.initial_injection", "min_score", "initialInjectionMinScore", EmbedKeyType::F64,
     "initial_injection.min_score"},
};

constexpr const char* kEmbedLog = "morvet_gui_lib::agent_memory_embed";

// An absent field and an explicit null both give nullptr, meaning "leave this key alone". The
// pointer looks into the patch, so it is good only while the patch lives unchanged.
const Json* patch_value(const MemoryEmbedConfigPatch& p, const char* field) {
  auto it = p.values.find(field);
  if (it == p.values.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view value) {
  std::string t = toml_value_text(value);
  std::string_view v = t;
  // std::from_chars does not accept a leading plus, so one is dropped here: "+5" reads as 5, while
  // "++5" still fails.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed and fit T. "12abc" and "1_000" give nullopt, and so does
  // 4294967296 when T is uint32_t.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Text that does not parse as the row's type becomes null rather than an error, so one malformed
// value cannot fail the whole view.
Json parse_view_value(EmbedKeyType type, std::string_view value) {
  switch (type) {
    case EmbedKeyType::Text: {
      std::string t = toml_value_text(value);
      return t.empty() ? Json(nullptr) : Json(t);
    }
    case EmbedKeyType::U32:
      if (auto n = parse_toml_u32(value)) return *n;
      return nullptr;
    case EmbedKeyType::U64:
      if (auto n = parse_unsigned<uint64_t>(value)) return *n;
      return nullptr;
    case EmbedKeyType::F64:
      if (auto f = parse_toml_f64(value)) return *f;
      return nullptr;
    case EmbedKeyType::Bool:
      if (auto b = parse_toml_bool(value)) return *b;
      return nullptr;
  }
  return nullptr;
}

// The value must already hold the JSON type that matches the row. Text comes back trimmed and
// unquoted; apply_memory_embed_patch flags Text rows to upsert_toml_section_key through its last
// argument.
std::string render_patch_value(EmbedKeyType type, const Json& v) {
  switch (type) {
    case EmbedKeyType::Text: return std::string(trim_unicode(v.get<std::string>()));
    case EmbedKeyType::U32:
    case EmbedKeyType::U64: return std::to_string(v.get<uint64_t>());
    case EmbedKeyType::F64: return format_toml_float(v.get<double>());
    case EmbedKeyType::Bool: return v.get<bool>() ? "true" : "false";
  }
  return {};
}

// The dot in the prefix matters: "memory.search" belongs to the family, a table named "memoryx"
// does not.
bool is_memory_header(std::string_view trimmed) {
  const std::string_view name = config_header_name(trimmed);
  return name == "memory" || name.starts_with("memory.");
}

// Gathers the memory tables in file order, leaving out lines before the first header and the
// bodies of other tables. With [memory], [other] and [memory.dream] in the file, the result holds
// the first and third, with a newline added between them.
std::string memory_sections_preview(std::string_view text) {
  std::string out;
  bool included = false;
  bool first = true;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      included = is_memory_header(l.trimmed);
      if (included) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(l.trimmed);
        out.push_back('\n');
      }
      continue;
    }
    if (included) {
      out.append(l.text);
      out.push_back('\n');
    }
  }
  // Redaction runs over the finished text, so headers and body lines both pass through it before
  // anything is returned.
  return redact_config_secrets(out);
}

}  // namespace

// Clearing the model counts as a change although it carries no value. A patch holding only nulls
// is empty, and patch_memory_embed_config then answers with the current view and writes nothing.
bool MemoryEmbedConfigPatch::empty() const {
  if (clear_embedding_model) return false;
  for (const auto& k : kEmbedKeys) {
    if (patch_value(*this, k.field)) return false;
  }
  return true;
}

Json to_json(const MemoryEmbedConfigView& v) {
  Json j = Json::object();
  put_config_view_head(j, v.head);
  j["embeddingConfigured"] = v.embedding_configured;
  j["appSearchMode"] = "keyword";
  j["cliSearchMode"] = v.embedding_configured ? "hybrid" : "keyword";
  for (const auto& k : kEmbedKeys) {
    auto it = v.values.find(k.field);
    // A field without a value is still emitted, as null, so the object has the same keys whatever
    // the file contains.
    j[k.field] = it == v.values.end() ? Json(nullptr) : *it;
  }
  j["redactedPreview"] = v.redacted_preview;
  return j;
}

std::string format_toml_float(double value) {
  // The 1e15 bound keeps the cast to long long in range. Values within 1e-12 of a whole number are
  // written without a fraction: 30.0 gives "30" and -0.0 gives "0".
  if (std::isfinite(value) && std::fabs(value) < 1e15) {
    const double whole = std::round(value);
    if (std::fabs(value - whole) <= 1e-12) return fmt::format("{}", static_cast<long long>(whole));
  }
  char buf[512];
  // Fixed notation without a precision yields the shortest digits that read back as the same
  // double, with no exponent: 0.7 stays "0.7". The largest double needs 309 digits, well inside
  // the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", value);
  // Reached by large whole values, whose fixed form has no point. For 2e20 the six decimals are
  // added and stripped again; the zero loop stops at the point, so the zeros of the integer part
  // survive and the text is "200000000000000000000".
  if (text.find_first_of(".eE") == std::string::npos) {
    text = fmt::format("{:.6f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::optional<double> parse_toml_f64(std::string_view value) {
  std::string t = toml_value_text(value);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // std::from_chars also accepts "inf" and "nan", hence the finite check. Trailing characters and
  // out-of-range numbers such as 1e400 give nullopt as well.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<uint32_t> parse_toml_u32(std::string_view value) { return parse_unsigned<uint32_t>(value); }

// Works on raw lines instead of re-rendering the document, so the remaining lines keep their text,
// comments and spacing. Splitting at '\n' leaves an empty last piece when the text ends in a
// newline, and joining the pieces restores that newline.
std::string remove_embedding_model_line(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  bool in_section = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_unicode(lines[i]);
    if (t.starts_with('[')) {
      in_section = t == "[memory.embedding]";
      continue;
    }
    // The name is compared up to the '=', so `model = "x"` matches while `model_path = "x"` and a
    // commented-out `# model` do not. Only the first match is removed; stopping at once also means
    // the loop never goes on over the shifted indexes.
    if (in_section && trim_unicode(lines[i].substr(0, lines[i].find('='))) == "model") {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  if (text.ends_with('\n') && !out.ends_with('\n')) out.push_back('\n');
  return out;
}

// Folds the rows over the text, each edit working on the result of the one before. It does no
// range checks, so validate_memory_embed_patch has to pass first.
std::string apply_memory_embed_patch(std::string_view text, const MemoryEmbedConfigPatch& patch) {
  std::string out(text);
  for (const auto& k : kEmbedKeys) {
    const Json* v = patch_value(patch, k.field);
    if (std::string_view(k.field) == "embeddingModel") {
      // The clear flag wins over a model given in the same patch. A blank model, such as "  ",
      // removes the line too instead of storing an empty string.
      if (patch.clear_embedding_model) {
        out = remove_embedding_model_line(out);
      } else if (v) {
        const std::string model = render_patch_value(k.type, *v);
        out = model.empty() ? remove_embedding_model_line(out)
                            : upsert_toml_section_key(out, k.section, k.key, model, true);
      }
      continue;
    }
    if (!v) continue;
    const std::string rendered = render_patch_value(k.type, *v);
    // Unlike the model, a blank provider is no request to delete: the line in the file stays as it
    // was.
    if (k.type == EmbedKeyType::Text && rendered.empty()) continue;
    out = upsert_toml_section_key(out, k.section, k.key, rendered, k.type == EmbedKeyType::Text);
  }
  return out;
}

// Reports the first violation found. It runs before the file is edited, so a refused patch leaves
// config.toml untouched even when its other fields are valid.
Status validate_memory_embed_patch(const MemoryEmbedConfigPatch& patch) {
  if (const Json* d = patch_value(patch, "embeddingDimensions")) {
    const uint64_t n = d->get<uint64_t>();
    if (n < 1 || n > 16384) return fail(fmt::format("embedding.dimensions out of range: {} (expected 1\u201316384)", n));
  }
  if (const Json* m = patch_value(patch, "searchMaxResults")) {
    const uint64_t n = m->get<uint64_t>();
    if (n < 1 || n > 100) return fail(fmt::format("search.max_results out of range: {} (expected 1\u2013100)", n));
  }
  for (const auto& k : kEmbedKeys) {
    if (k.type != EmbedKeyType::F64) continue;
    const Json* v = patch_value(patch, k.field);
    if (!v) continue;
    const double d = v->get<double>();
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(d) || d < 0) return fail(fmt::format("{} must be a finite number \u2265 0 (got {})", k.float_name, d));
  }
  // The loop above has already refused negative and non-finite values, so only the upper bound is
  // left: 1.0 passes, 1.2 is refused here and -0.1 was refused there.
  if (const Json* l = patch_value(patch, "mmrLambda")) {
    const double d = l->get<double>();
    if (d > 1.0) return fail(fmt::format("mmr.lambda must be \u2264 1.0 (got {})", d));
  }
  return {};
}

MemoryEmbedConfigView build_memory_embed_view(const fs::path& path, const fs::path& agent_home,
                                              std::string_view mode_word, std::string_view text, bool exists) {
  MemoryEmbedConfigView v;
  v.head = make_config_view_head(path, agent_home, mode_word, exists);
  // Starting from null gives each known field an entry even when the file is empty or absent.
  for (const auto& k : kEmbedKeys) v.values[k.field] = nullptr;
  for (const auto& l : scan_config_lines(text)) {
    // A key outside a table gets an empty section, which no row has, so it cannot be mistaken for
    // a memory key.
    const std::string section = l.table.value_or("");
    for (const auto& k : kEmbedKeys) {
      if (section != k.section || l.key != k.key) continue;
      Json parsed = parse_view_value(k.type, l.value);
      // When a key occurs more than once, the last readable value wins; an unreadable repeat does
      // not wipe out an earlier good one.
      if (!parsed.is_null()) v.values[k.field] = std::move(parsed);
    }
  }
  const Json& model = v.values["embeddingModel"];
  // A model made only of spaces is still shown as the field's value but does not count as
  // configured, which keeps cliSearchMode at "keyword".
  v.embedding_configured = model.is_string() && !trim_unicode(model.get<std::string>()).empty();
  v.redacted_preview = memory_sections_preview(text);
  return v;
}

MemoryEmbedConfigView read_memory_embed_view(std::string_view session_data_mode) {
  const ModeConfigText m = read_config_for_mode(session_data_mode);
  return build_memory_embed_view(m.path, m.home, m.word, m.text.text, m.text.exists);
}

Result<MemoryEmbedConfigView> patch_memory_embed_config(std::string_view session_data_mode,
                                                        const MemoryEmbedConfigPatch& patch) {
  // The shared-mode refusal comes before the empty check, so even an empty patch is refused there
  // rather than answered with a view.
  if (is_shared_session_mode(session_data_mode)) {
    return fail(fmt::format("{} memory embedding keys", kSharedModeEditRefusal));
  }
  if (patch.empty()) return read_memory_embed_view(session_data_mode);
  if (auto st = validate_memory_embed_patch(patch); !st) return fail(st.error());
  auto path = patch_agent_home_config(
      session_data_mode, "memory embedding keys",
      "agent_memory_embed: on-disk config contains [REDACTED]; writing patch carefully",
      [&](const std::string& text) { return apply_memory_embed_patch(text, patch); });
  if (!path) return fail(path.error());
  // Log text for a field: its JSON form, so a model name appears in quotes, or "none" when the
  // patch leaves the field alone.
  auto field = [&](const char* name) {
    const Json* v = patch_value(patch, name);
    return v ? v->dump() : std::string("none");
  };
  log_emit(LogLevel::Info, kEmbedLog, "agent_memory_embed: saved allowlisted memory embedding keys",
           {{"path", path_text(*path)},
            {"embedding_model", field("embeddingModel")},
            {"clear_model", patch.clear_embedding_model ? "true" : "false"},
            {"mmr", field("mmrEnabled")},
            {"dream", field("dreamEnabled")}});
  // The file is read again so that the returned view shows what is on disk, not what the patch
  // asked for. The mode word can be fixed because the shared mode has already returned above.
  const CappedConfigText t = read_config_text_capped(*path);
  return build_memory_embed_view(*path, app_agent_home_dir(), "independent", t.text, t.exists);
}

}  // namespace morvet
