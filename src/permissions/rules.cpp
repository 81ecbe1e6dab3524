// Line-level reading and rewriting of the "[permission]" rule arrays; every other line stays as it was.
#include "permissions/rules.hpp"

#include <unordered_set>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Reads and rewrites the allow, deny and ask arrays of the "[permission]" section while working on
// lines, not on a parsed tree, so comments and unrelated settings keep their text. Reading goes
// through scan_rules into RuleLists and then a view; saving renders the three arrays and splices
// them in through an edit callback. Both walks rely on read_rule_value to step over a value that
// spans lines, and must agree on what opens and closes the section. The two entry points at the
// end pick the config file from the settings and hand over to the "_at" versions.
constexpr const char* kRulesLogTarget = "morvet_gui_lib::permission_rules";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// A rule value from line `at` on: the last line it takes, and its strings when it is a closed array.
// A value that never ends takes only its own line, so that a broken file keeps what follows it.
struct RuleValue {
  // Inclusive: callers continue with the line after it.
  size_t last = 0;
  std::optional<std::vector<std::string>> strings;
};

RuleValue read_rule_value(const TomlDocument& doc, size_t at, std::string_view value) {
  TomlValueReader reader;
  size_t i = at;
  for (bool ended = reader.feed(value); !ended && i + 1 < doc.size();) ended = reader.feed(doc.line(++i).text);
  if (!reader.ended()) return {at, std::nullopt};
  return {i, reader.array_strings()};
}

// The rule key of a line in the open section, with its value; none for other lines.
std::optional<std::pair<std::string, std::string>> rule_line(const TomlLine& line) {
  // Looks at the key alone; the caller must know that "[permission]" is the open section.
  if (line.kind != TomlLineKind::KeyValue) return std::nullopt;
  if (line.key != "allow" && line.key != "deny" && line.key != "ask") return std::nullopt;
  return std::make_pair(std::string(line.key), std::string(line.value));
}

struct RuleLists {
  std::vector<std::string> allow, deny, ask;
  // Any key other than "allow" and "deny" lands in ask, so keys must have passed rule_line first.
  std::vector<std::string>& operator[](const std::string& key) { return key == "allow" ? allow : key == "deny" ? deny : ask; }
};

RuleLists scan_rules(std::string_view text) {
  RuleLists lists;
  bool open = false;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.kind == TomlLineKind::Blank) continue;
    if (l.opens_bracket()) {
      // The header must match exactly, so a subtable such as "[permission.x]" closes the section
      // as any other header does.
      open = l.trimmed == "[permission]";
      continue;
    }
    if (l.kind != TomlLineKind::KeyValue) continue;
    RuleValue value = read_rule_value(doc, i, l.value);
    // Skips the lines of the value, in other sections too: an array element that starts with '['
    // would otherwise be read as a header.
    i = value.last;
    auto rule = open ? rule_line(l) : std::nullopt;
    // A repeated key replaces the earlier list, and a value that gave no strings leaves the list
    // as it was.
    if (rule && value.strings) lists[rule->first] = std::move(*value.strings);
  }
  return lists;
}

std::string escape_rule(std::string_view rule) {
  std::string out;
  for (char c : rule) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML allows no other control character in a basic string.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Lists from the file are normalised here, so blanks and duplicates in it do not show in the view.
PermissionRulesView make_view(const RuleLists& lists, const fs::path& config, const std::string& mode, bool exists) {
  return {normalize_rule_list(lists.allow), normalize_rule_list(lists.deny), normalize_rule_list(lists.ask),
          path_text(config), mode, exists};
}

// Removes Unicode white space at the end only.
void trim_end(std::string& s) {
  // The view points into s, so its offset is the length of the leading white space, which is kept:
  // for "  a  " the new size is 2 + 1 = 3. Blank text is handled apart, as an empty view need not
  // point into s.
  std::string_view t = trim_unicode(s);
  if (t.empty()) {
    s.clear();
    return;
  }
  s.resize(static_cast<size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

void to_json(Json& j, const PermissionRulesView& v) {
  j = Json::object();
  j["allow"] = v.allow;
  j["deny"] = v.deny;
  j["ask"] = v.ask;
  j["configPath"] = v.configPath;
  j["sessionDataMode"] = v.sessionDataMode;
  j["fileExists"] = v.fileExists;
}

// The first occurrence wins and order is kept: " a ", "b", "a" gives "a", "b". Trimming comes
// before the comparison, which is case-sensitive.
std::vector<std::string> normalize_rule_list(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : rules) {
    std::string t(trim_unicode(r));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string format_rule_array(std::string_view key, const std::vector<std::string>& rules) {
  if (rules.empty()) return fmt::format("{} = []", key);
  std::string out = fmt::format("{} = [\n", key);
  // One rule per line, each with a comma; TOML allows the one after the last element.
  for (const auto& r : rules) out += fmt::format("    \"{}\",\n", escape_rule(r));
  out += "]";
  return out;
}

std::optional<std::vector<std::string>> parse_rule_array(std::string_view value) {
  return toml_array_strings(trim_unicode(value));
}

Result<PermissionRulesView> read_permission_rules_at(const fs::path& config, const std::string& mode) {
  std::error_code ec;
  // A missing file is not an error: the view is empty and fileExists is false. A path that is not
  // a regular file is treated the same way.
  if (!fs::is_regular_file(config, ec)) return make_view({}, config, mode, false);
  auto text = read_whole_file(config, kConfigFileCap);
  if (!text) return fail(fmt::format("read config: {}", text.error()));
  if (!is_valid_utf8(*text)) return fail(fmt::format("read config: {}", kNotUtf8));
  return make_view(scan_rules(*text), config, mode, true);
}

Result<PermissionRulesView> save_permission_rules_at(const fs::path& config, const std::string& mode,
                                                     const std::vector<std::string>& allow,
                                                     const std::vector<std::string>& deny,
                                                     const std::vector<std::string>& ask) {
  std::error_code ec;
  if (config.has_parent_path()) {
    fs::create_directories(config.parent_path(), ec);
    if (ec) return fail(fmt::format("create config dir: {}", ec.message()));
  }
  if (fs::exists(config, ec)) {
    auto read = read_whole_file(config, kConfigFileCap);
    if (!read) return fail(fmt::format("read config: {}", read.error()));
    if (!is_valid_utf8(*read)) return fail(fmt::format("read config: {}", kNotUtf8));
  }

  // Normalised once, so the file, the log counts and the returned view agree.
  RuleLists lists{normalize_rule_list(allow), normalize_rule_list(deny), normalize_rule_list(ask)};
  // Has no final newline, because it joins the output as a single entry and the join adds the
  // separator. An empty list is written as "deny = []" and not left out.
  const std::string rendered = format_rule_array("deny", lists.deny) + "\n" + format_rule_array("ask", lists.ask) +
                               "\n" + format_rule_array("allow", lists.allow);

  // The same serialised cycle as every other writer of the file; the checks above keep their own
  // texts, the cycle reads the file again under its lock.
  auto edit = [&](const std::string& text) {
    std::vector<std::string> out;
    // found says that a "[permission]" header was seen anywhere; written concerns the current
    // section and is reset at each such header.
    bool open = false, found = false, written = false;
    const TomlDocument doc(text);
    for (size_t i = 0; i < doc.size(); ++i) {
      const TomlLine l = doc.line(i);
      const std::string_view t = l.trimmed;
      if (l.opens_bracket()) {
        // The next header ends the section, so the new arrays go right before it, behind whatever
        // else the section held, comments and blank lines included.
        if (open && !written) {
          out.push_back(rendered);
          written = true;
        }
        open = t == "[permission]";
        if (open) {
          found = true;
          written = false;
        }
        out.emplace_back(l.text);
        continue;
      }
      if (l.kind == TomlLineKind::KeyValue) {
        // Every value is passed whole, so no line inside a string or an array is read as a header.
        const size_t last = read_rule_value(doc, i, l.value).last;
        // Old rule values inside the section are dropped with all their lines; any other value is
        // copied whole. A key named "allow" in another section is left alone.
        if (!open || !rule_line(l)) {
          for (size_t k = i; k <= last; ++k) out.emplace_back(doc.line(k).text);
        }
        i = last;
        continue;
      }
      out.emplace_back(l.text);
    }
    // The section ran to the end of the text, so no later header triggered the write.
    if (open && !written) out.push_back(rendered);

    std::string result;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i) result += '\n';
      result += out[i];
    }
    if (found) {
      // Keeps the file's own ending: without a final newline before, none after; otherwise the
      // text ends in one.
      if (!text.empty() && text.back() != '\n') {
        while (!result.empty() && result.back() == '\n') result.pop_back();
      } else if (result.empty() || result.back() != '\n') {
        result += '\n';
      }
    } else {
      // With no section in the file, one is appended after a single blank line, whatever white
      // space ended the text before. A blank file becomes the section alone.
      trim_end(result);
      const std::string section = "[permission]\n" + rendered + "\n";
      result = result.empty() ? section : result + "\n\n" + section;
    }
    return result;
  };
  if (auto st = edit_agent_config_file(config, edit, "write config: "); !st) return fail(st.error());
  log_emit(LogLevel::Info, kRulesLogTarget, "permission_rules: saved compact rules",
           {{"allow", std::to_string(lists.allow.size())},
            {"deny", std::to_string(lists.deny.size())},
            {"ask", std::to_string(lists.ask.size())},
            {"path", path_text(config)}});
  // Built from the lists just saved, without reading the file back.
  return PermissionRulesView{lists.allow, lists.deny, lists.ask, path_text(config), mode, true};
}

// Settings are loaded on each call, so a changed session data mode takes effect at the next read
// or save.
Result<PermissionRulesView> read_permission_rules() {
  AppSettings settings = load_settings();
  return read_permission_rules_at(agent_config_toml_path(settings.sessionDataMode), settings.sessionDataMode);
}

Result<PermissionRulesView> save_permission_rules(const std::vector<std::string>& allow,
                                                  const std::vector<std::string>& deny,
                                                  const std::vector<std::string>& ask) {
  AppSettings settings = load_settings();
  return save_permission_rules_at(agent_config_toml_path(settings.sessionDataMode), settings.sessionDataMode, allow,
                                  deny, ask);
}

}  // namespace morvet
