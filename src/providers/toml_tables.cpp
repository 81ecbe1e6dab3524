// The provider tables of config.toml as text: the line dialect, the values read from a table, and the
// tables, keys and defaults written back.
#include "providers/toml_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/decimal.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_bare_table_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
  }
  return true;
}

// A key line (one holding '=') of that key.
std::function<bool(const TomlLine&)> is_key(std::string_view key) {
  return [key](const TomlLine& l) { return l.kind == TomlLineKind::KeyValue && l.key == key; };
}

std::string rtrim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- the line dialect -------------------------------------------------------------------------

std::string unquote_toml_value(std::string_view text) { return read_toml_scalar(text).text; }

std::vector<ProviderTable> parse_provider_tables(std::string_view text) {
  return parse_provider_tables(TomlDocument(text));
}

std::vector<ProviderTable> parse_provider_tables(const TomlDocument& doc) {
  std::vector<ProviderTable> tables;
  std::optional<ProviderTable> cur;
  auto close = [&](size_t at) {
    if (cur) {
      cur->end_line = at;
      tables.push_back(std::move(*cur));
      cur.reset();
    }
  };
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header() && starts_with(l.trimmed, "[model.")) {
      const std::string_view t = l.trimmed;
      std::string id = trimmed(unquote_toml_value(t.substr(7, t.size() - 8)));
      close(i);
      if (!id.empty()) {
        cur = ProviderTable{};
        cur->id = std::move(id);
        cur->start_line = i;
      }
      continue;
    }
    // Any other bracket line ends a provider's table, a header with a trailing comment among them.
    if (l.opens_bracket()) {
      close(i);
      continue;
    }
    if (cur && l.kind == TomlLineKind::KeyValue) cur->keys[std::string(l.key)] = unquote_toml_value(doc.value_text(i));
  }
  close(doc.size());
  return tables;
}

std::optional<std::string> read_models_default(std::string_view text) {
  return read_models_default(TomlDocument(text));
}

std::optional<std::string> read_models_default(const TomlDocument& doc) {
  bool in_models = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.opens_bracket()) {
      in_models = l.trimmed == "[models]";
      continue;
    }
    if (in_models && l.kind == TomlLineKind::KeyValue && l.key == "default")
      return unquote_toml_value(doc.value_text(i));
  }
  return std::nullopt;
}

std::string toml_string_literal(std::string_view value) {
  // A raw tab is fine in TOML but not in JSON, and readers decode these values as JSON.
  std::string basic = toml_basic_string(utf8_lossy(value));
  std::string out;
  out.reserve(basic.size());
  for (char c : basic) {
    if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string normalize_provider_base_url(std::string_view url, std::string_view backend, bool full_path) {
  std::string_view t = trim_unicode(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty() || full_path) return std::string(t);
  if (backend == "chat_completions" || backend == "responses" || backend == "messages" || backend.empty()) {
    std::string low = ascii_lower(t);
    if (ends_with(low, "/v1") || low.find("/v1/") != std::string::npos || ends_with(low, "/chat/completions") ||
        ends_with(low, "/responses") || ends_with(low, "/messages"))
      return std::string(t);
    return std::string(t) + "/v1";
  }
  return std::string(t);
}

bool provider_table_has_base_url(const ProviderTable& t) {
  auto v = t.get("base_url");
  return v && !trim_unicode(*v).empty();
}

std::string provider_table_base_url(const ProviderTable& t) {
  if (auto up = t.get("app_upstream_base_url"); up && !trim_unicode(*up).empty()) return *up;
  if (auto b = t.get("base_url")) return *b;
  return {};
}

bool parse_full_path_flag(const std::string* value) {
  if (!value) return false;
  std::string v = ascii_lower(trim_unicode(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string normalize_api_backend(std::optional<std::string_view> backend) {
  if (backend) {
    std::string_view t = trim_unicode(*backend);
    if (t == "messages" || t == "responses") return std::string(t);
  }
  return "chat_completions";
}

// ---- writing ---------------------------------------------------------------------------------

std::string provider_id_characters(std::string_view text) {
  std::string low = unicode_lower(text);
  std::string out;
  size_t i = 0;
  while (i < low.size()) {
    unsigned char c = static_cast<unsigned char>(low[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80 && (std::isalnum(c) || c == '_' || c == '.')) out.push_back(static_cast<char>(c));
    else out.push_back('-');
    i += len;
  }
  return out;
}

Result<std::string> slugify_provider_id(std::string_view text) {
  std::string s = provider_id_characters(trim_unicode(text));
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return fail("provider id must start with a letter or digit");
  s = s.substr(b, s.find_last_not_of('-') - b + 1);
  if (!std::isalnum(static_cast<unsigned char>(s.front())))
    return fail("provider id must start with a letter or digit");
  return s;
}

std::string remove_provider_table(std::string_view text, std::string_view id) {
  auto tables = parse_provider_tables(text);
  auto it = std::find_if(tables.begin(), tables.end(), [&](const ProviderTable& t) { return t.id == id; });
  if (it == tables.end()) return std::string(text);
  TomlDocument doc(text);
  doc.erase_lines(it->start_line, it->end_line);
  // Every line ends with a line feed, and the removal leaves no run of more than two blank lines.
  std::string out;
  int blank_run = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.kind == TomlLineKind::Blank) {
      if (++blank_run <= 2) out.push_back('\n');
      continue;
    }
    blank_run = 0;
    out += l.text;
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> render_provider_line(std::string_view key, std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string line = std::string(key) + " = ";
  if (key == "app_base_url_full_path") {
    std::string v = ascii_lower(unquote_toml_value(value));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return line + "true";
    if (v == "0" || v == "no" || v == "off" || v == "false") return line + "false";
  } else if (key == "context_window") {
    if (auto n = parse_decimal_u64(unquote_toml_value(value))) return line + std::to_string(*n);
  }
  return line + toml_string_literal(value);
}

namespace {

std::string table_header(std::string_view id) {
  if (is_bare_table_id(id)) return "[model." + std::string(id) + "]";
  return "[model." + toml_string_literal(id) + "]";
}

}  // namespace

std::string render_provider_table(std::string_view text, std::string_view id,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> body;
  for (const auto& [k, v] : pairs) {
    if (auto line = render_provider_line(k, v)) body.push_back(std::move(*line));
  }
  std::string table = "\n" + table_header(id) + "\n" + join_lines(body) + "\n";
  std::string head = rtrim_ws(text);
  if (!head.empty()) return head + "\n" + table;
  return table.substr(1);
}

std::string set_default_model_in_config(std::string_view text, std::string_view id) {
  std::string new_line = "default = " + toml_string_literal(id);
  TomlDocument doc(text);
  const auto models_at = doc.find_trimmed("[models]");
  if (!models_at) {
    std::string head = rtrim_ws(text);
    if (head.empty()) return "[models]\n" + new_line + "\n";
    return head + "\n[models]\n" + new_line + "\n";
  }
  doc.set_table_key(doc.table_span(*models_at), is_key("default"), std::move(new_line));
  return doc.text(TomlFinalLf::None);
}

namespace {

std::string strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

bool has_sufficient_max_retries(std::string_view text) {
  const TomlDocument doc(text);
  bool in_models = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.opens_bracket()) {
      in_models = l.trimmed == "[models]" || starts_with(l.trimmed, "[models.");
      continue;
    }
    if (!in_models || l.kind != TomlLineKind::KeyValue || l.key != "max_retries") continue;
    std::string v = strip_chars(strip_chars(l.value, '"'), '\'');
    auto n = parse_decimal_u64(v);
    if (n && *n <= UINT32_MAX && *n >= MODELS_MAX_RETRIES) return true;
  }
  return false;
}

}  // namespace

std::string ensure_models_max_retries_text(std::string_view text) {
  if (has_sufficient_max_retries(text)) return std::string(text);
  std::string new_line = fmt::format("max_retries = {}", MODELS_MAX_RETRIES);
  TomlDocument doc(text);
  if (const auto models = doc.find_table_span("[models]")) {
    doc.set_table_key(*models, is_key("max_retries"), std::move(new_line));
    return doc.text(TomlFinalLf::None);
  }
  std::string head = rtrim_ws(text);
  if (head.empty()) return "[models]\n" + new_line + "\n";
  return head + "\n[models]\n" + new_line + "\n";
}

}  // namespace morvet
