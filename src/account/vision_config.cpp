// The main-model vision test and the config.toml value look-ups it and the auxiliary slots read.
#include "account/vision_config.hpp"

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr std::string_view kVisionWords[] = {"zivo", "gpt-4o", "gpt-4.1", "claude", "gemini",
                                             "-vl",  "vision", "pixtral", "qwen-vl"};
constexpr std::string_view kTextOnlyWords[] = {"deepseek", "coder",  "r1",       "v3",
                                               "v4-flash", "v4-pro", "v4_flash", "v4_pro"};

bool contains_any(std::string_view text, const std::string_view* words, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text.find(words[i]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string read_agent_home_config() {
  auto bytes = read_whole_file(agent_home_config_path(), kConfigFileCap);
  if (!bytes || !is_valid_utf8(*bytes)) return std::string();
  return std::move(*bytes);
}

std::optional<std::string> toml_get_in_section(std::string_view text, std::string_view section, std::string_view key) {
  const TomlDocument doc(text);
  std::string_view current;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) current = l.name;
    if (l.kind != TomlLineKind::KeyValue || l.key != key || current != section) continue;
    // The first line of the key decides, an empty value included.
    std::string v = toml_value_text(l.value);
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> aux_model_override(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(trim_unicode(*value));
  std::string low = ascii_lower(t);
  if (t.empty() || low == "default" || low == "auto" || low == "main") return std::nullopt;
  return t;
}

bool is_text_only_model(std::string_view name) {
  std::string low = ascii_lower(trim_unicode(name));
  if (low.empty()) return false;
  if (contains_any(low, kVisionWords, std::size(kVisionWords))) return false;
  return contains_any(low, kTextOnlyWords, std::size(kTextOnlyWords));
}

bool model_entries_mention_zivo(const std::vector<ProviderModelEntry>& entries) {
  for (const auto& e : entries) {
    if (ascii_lower(e.id).find("zivo") != std::string::npos) return true;
  }
  return false;
}

bool main_model_is_text_only(std::string_view config_text, const ProvidersConfig& providers) {
  if (providers.active_source == "official") return false;
  auto d = toml_get_in_section(config_text, "models", "default");
  if (!d || *d == DEFAULT_MODEL_ID) return true;
  for (const auto& r : providers.providers) {
    if (r.id != *d) continue;
    if (is_text_only_model(r.id) || is_text_only_model(r.model) || is_text_only_model(r.name)) return true;
    if (ascii_lower(r.model).find("zivo") != std::string::npos) return false;
    return !model_entries_mention_zivo(r.models);
  }
  return is_text_only_model(*d);
}

}  // namespace morvet
