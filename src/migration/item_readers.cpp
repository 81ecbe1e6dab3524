// The migration item readers and candidate builders.
#include "migration/item_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Turns the text of other clients' settings, rule and server files into Candidate values, each
// with an id built from the client, a kind and a name or path. The JSON readers take optional text
// and give an empty list when it is absent or not the expected shape, so a missing file and a
// broken one look the same to the caller. Server entries end in mcp_server_candidate and rule
// files in rule_candidate, which build the display lines and the payload. Nothing here keeps state
// between calls; the seen set that push_unique_candidate checks belongs to its caller.
constexpr std::string_view kDot = " \u00B7 ";

// Absent text, text that does not parse and JSON whose top level is not an object all give
// nothing, so callers need a single check before they look up members.
std::optional<Json> parse_object_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Escapes are gathered as raw bytes and become text only at the end, because one character can
// span several of them: "%C3%A9" has to be two bytes before it reads as é. A percent sign without
// two usable characters after it is kept, so "50%" stays "50%".
std::string decode_file_uri_rest(std::string_view rest) {
  std::string bytes;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = hex_digit_value(rest[i + 1]);
      const int lo = hex_digit_value(rest[i + 2]);
      // A plus sign may stand in for the first digit, and the second digit is then the whole
      // value: "%+5" gives byte 5.
      if (lo >= 0 && (hi >= 0 || rest[i + 1] == '+')) {
        bytes.push_back(static_cast<char>(hi >= 0 ? hi * 16 + lo : lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(rest[i]);
  }
  return utf8_lossy(bytes);
}

// The value a JSON pointer of member names reaches (arrays have no named members), or null.
const Json* member_at(const Json& v, std::initializer_list<const char*> names) {
  // The result points into v, so it holds only while the caller keeps that document alive and
  // unchanged.
  const Json* cur = &v;
  for (const char* n : names) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(n);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The explicit sort makes the order independent of how the object stores its members.
std::vector<std::string> sorted_member_names(const Json& obj) {
  std::vector<std::string> names;
  for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

// A non-empty url makes an HTTP server even when a command is present too; an empty or non-string
// url falls through to the command, and an entry with neither gives nothing. Only the names of the
// env members are taken, so their values do not enter the candidate.
std::optional<Candidate> mcp_entry_from_json(MigrationClient client, const std::string& name, const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::vector<std::string> env;
  if (auto e = v.find("env"); e != v.end() && e->is_object()) env = sorted_member_names(*e);
  auto url = v.find("url");
  if (url != v.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    return mcp_server_candidate(client, name, McpHttp{url->get<std::string>()}, env);
  }
  auto command = v.find("command");
  if (command == v.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  McpStdio stdio{command->get<std::string>(), {}};
  if (auto args = v.find("args"); args != v.end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) stdio.args.push_back(a.get<std::string>());
    }
  }
  return mcp_server_candidate(client, name, stdio, env);
}

// The shortest decimal that reads back as the same double, never with an exponent.
std::string shortest_decimal(double x) {
  // In fixed notation a double can run past 300 characters at either end of its range, which this
  // size leaves room for. 14.0 comes out as "14".
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf.data(), end);
}

// The sign is taken off by hand because from_chars refuses a leading plus. A second sign is then
// rejected, since from_chars would otherwise read "+-5" as -5.
std::optional<double> parse_float_text(std::string_view t) {
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  const std::string lower = ascii_lower(s);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // from_chars knows spellings of its own, such as "nan(...)", so only the characters of plain
  // decimals are let through to it.
  if (lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1.2.3" stops after 1.2 and gives nothing, as does a value
  // outside the range of a double.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Pieces of a bracketed list, cut at commas outside quotes.
std::vector<std::string> split_config_list(std::string_view inner) {
  std::vector<std::string> pieces;
  std::string cur;
  char quote = 0;
  for (char c : inner) {
    // Quotes stay in the piece because parse_config_value tells strings from numbers by them: the
    // list "a,b", 3 is cut into "a,b" and 3. Only the character that opened a string closes it, so
    // an apostrophe within double quotes changes nothing.
    if (quote) {
      if (c == quote) quote = 0;
      cur.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur.push_back(c);
    } else if (c == ',') {
      pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A blank remainder is dropped, so a trailing comma adds no piece.
  if (!trim_unicode(cur).empty()) pieces.push_back(std::move(cur));
  return pieces;
}

// The whole text becomes the body, with no front matter read, and the rule always applies. An
// unreadable or blank file gives nothing.
std::optional<Candidate> workspace_rule_file(const ScanContext& ctx, MigrationClient client, const std::string& root,
                                             const std::string& path) {
  auto text = scan_read_text(ctx, root, path);
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  return rule_candidate(client, path, root, *text, true, {}, std::nullopt);
}

}  // namespace

void push_folder_uri(std::vector<std::string>& folders, const Json* value) {
  if (!value || !value->is_string()) return;
  const std::string_view text = trim_unicode(value->get_ref<const std::string&>());
  std::string folder;
  if (!starts_with(text, "file://")) {
    if (text.find(":\\") == std::string_view::npos && !starts_with(text, "/")) return;
    folder = std::string(text);
  } else {
    folder = decode_file_uri_rest(text.substr(7));
    if (folder.size() > 2 && folder[0] == '/' && is_ascii_alpha(folder[1]) && folder[2] == ':') folder.erase(0, 1);
  }
  folder = normalize_path_text(folder);
  // The comparison is on normalized text, so two spellings that normalize alike count once and the
  // first keeps its place.
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

std::vector<std::string> read_recent_folders(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  auto top = parse_object_text(text);
  if (!top) return out;
  if (auto ws = top->find("windowsState"); ws != top->end()) {
    // The order of these calls is the order of the result: the last active window, the open
    // windows, then the backup folders. A folder named in several places keeps its earliest
    // position.
    push_folder_uri(out, member_at(*ws, {"lastActiveWindow", "folder"}));
    if (ws->is_object()) {
      auto opened = ws->find("openedWindows");
      if (opened != ws->end() && opened->is_array()) {
        for (const auto& w : *opened) {
          if (!w.is_object()) continue;
          if (auto f = w.find("folder"); f != w.end()) push_folder_uri(out, &*f);
        }
      }
    }
  }
  const Json* backups = member_at(*top, {"backupWorkspaces", "folders"});
  if (backups && backups->is_array()) {
    for (const auto& b : *backups) {
      if (!b.is_object()) continue;
      if (auto f = b.find("folderUri"); f != b.end()) push_folder_uri(out, &*f);
    }
  }
  return out;
}

// A missing folder still gives a candidate, but one that is not recommended and says so in its
// subtitle. The payload carries the same exists flag.
Candidate project_candidate(MigrationClient client, const std::string& path, const ScanContext& ctx) {
  const bool exists = scan_dir_exists(ctx, path);
  Candidate c;
  c.id = fmt::format("{}|project|{}", migration_client_id(client), path);
  c.client = client;
  c.kind = MigrationItemKind::Project;
  c.fidelity = MigrationFidelity::Direct;
  c.title = path_text_file_name(path);
  c.subtitle = exists ? path : fmt::format("{}{}folder not found", path, kDot);
  c.recommended = exists;
  c.payload = ProjectPayload{path, exists};
  return c;
}

std::vector<Candidate> read_mcp_servers_json(MigrationClient client, const std::optional<std::string>& text) {
  std::vector<Candidate> out;
  auto top = parse_object_text(text);
  if (!top) return out;
  auto servers = top->find("mcpServers");
  if (servers == top->end() || !servers->is_object()) return out;
  // An entry that cannot be used is left out without affecting the others. The names come from
  // this same object, so at() cannot miss.
  for (const auto& name : sorted_member_names(*servers)) {
    if (auto c = mcp_entry_from_json(client, name, servers->at(name))) out.push_back(std::move(*c));
  }
  return out;
}

// The subtitle is for display only: arguments are joined with spaces and no quoting, so the exact
// list has to be read from the payload. Command "npx" with arguments "-y" and "srv" and env key
// TOKEN shows as "npx -y srv · env: TOKEN".
Candidate mcp_server_candidate(MigrationClient client, const std::string& name, const McpTransport& transport,
                               const std::vector<std::string>& env_keys) {
  std::string detail;
  if (const auto* s = std::get_if<McpStdio>(&transport)) {
    detail = s->command;
    for (const auto& a : s->args) detail += " " + a;
  } else {
    detail = std::get<McpHttp>(transport).url;
  }
  if (!env_keys.empty()) {
    std::string names;
    for (const auto& k : env_keys) names += (names.empty() ? "" : ", ") + k;
    detail += fmt::format("{}env: {}", kDot, names);
  }
  Candidate c;
  // The id holds just the client and the server name, so one name read from two files of the same
  // client is a duplicate to push_unique_candidate.
  c.id = fmt::format("{}|mcp|{}", migration_client_id(client), name);
  c.client = client;
  c.kind = MigrationItemKind::McpServer;
  c.fidelity = MigrationFidelity::Direct;
  c.title = name;
  c.subtitle = std::move(detail);
  c.recommended = true;
  c.payload = McpServerPayload{name, transport, env_keys};
  return c;
}

// Quoted text is a string whatever it spells, so "true" in quotes does not become a Bool. The
// quoted branches leave kind alone because it starts as String.
std::optional<ConfigValue> parse_config_value(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  ConfigValue v;
  if (t == "false" || t == "true") {
    v.kind = ConfigValue::Kind::Bool;
    v.flag = t == "true";
    return v;
  }
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string inner(t.substr(1, t.size() - 2));
    // After the erase, position i holds the quote itself, and the step moves past it: a\"b becomes
    // a"b.
    for (size_t i = 0; (i = inner.find("\\\"", i)) != std::string::npos; ++i) inner.erase(i, 1);
    v.text = std::move(inner);
    return v;
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    v.text = std::string(t.substr(1, t.size() - 2));
    return v;
  }
  if (!t.empty() && t.front() == '[' && t.back() == ']') {
    v.kind = ConfigValue::Kind::List;
    const std::string_view inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view{};
    if (trim_unicode(inner).empty()) return v;
    // Each piece is typed by itself, so ["a", 2] holds a String and a Number. A piece that is no
    // value, such as the blank between two commas, is skipped.
    for (const auto& piece : split_config_list(inner)) {
      if (auto item = parse_config_value(piece)) v.items.push_back(std::move(*item));
    }
    return v;
  }
  // What is left must be a number or a spelling of infinity or nan; other bare words and empty
  // text give nothing.
  auto n = parse_float_text(t);
  if (!n) return std::nullopt;
  v.kind = ConfigValue::Kind::Number;
  v.number = *n;
  return v;
}

std::vector<Candidate> read_editor_settings(MigrationClient client, const std::optional<std::string>& text) {
  std::vector<Candidate> out;
  auto top = parse_object_text(text);
  if (!top) return out;
  const std::string cid(migration_client_id(client));
  // The dot is part of the member's name, not a path, so this is a plain lookup and not a walk
  // with member_at.
  if (auto theme = top->find("workbench.colorTheme");
      theme != top->end() && theme->is_string() && !theme->get_ref<const std::string&>().empty()) {
    const std::string name = theme->get<std::string>();
    // The name alone decides, in any letter case: "Quiet Light" gives light, and a name without
    // that word gives dark.
    const std::string mode = ascii_lower(name).find("light") != std::string::npos ? "light" : "dark";
    Candidate c;
    c.id = cid + "|setting|workbench.colorTheme";
    c.client = client;
    c.kind = MigrationItemKind::Setting;
    c.fidelity = MigrationFidelity::Partial;
    c.title = fmt::format("Appearance: {} (from theme \u201C{}\u201D)", mode, name);
    c.subtitle = "workbench.colorTheme";
    c.recommended = true;
    c.payload = SettingPayload{"theme", SettingString{mode}, "workbench.colorTheme"};
    out.push_back(std::move(c));
  }
  if (auto size = top->find("editor.fontSize"); size != top->end() && size->is_number()) {
    const double x = size->get<double>();
    std::optional<std::string> cls;
    // Sizes strictly between 12 and 16 set no class and so give no candidate: 12 is "sm", 16 is
    // "lg", and 14 adds nothing.
    if (x <= 12) cls = "sm";
    if (x >= 16) cls = "lg";
    if (cls) {
      Candidate c;
      c.id = cid + "|setting|editor.fontSize";
      c.client = client;
      c.kind = MigrationItemKind::Setting;
      c.fidelity = MigrationFidelity::Partial;
      c.title = fmt::format("Code font: {} (from editor.fontSize {})", *cls, shortest_decimal(x));
      c.subtitle = "editor.fontSize";
      c.recommended = false;
      c.payload = SettingPayload{"codeFontScale", SettingString{*cls}, "editor.fontSize"};
      out.push_back(std::move(c));
    }
  }
  return out;
}

// always_apply outranks globs in the subtitle, though both travel in the payload. For root
// /src/app, file ts.mdc and glob *.ts, the subtitle reads "app · ts.mdc · *.ts". An empty
// description counts as none, and the file name becomes the title.
Candidate rule_candidate(MigrationClient client, const std::string& path, const std::optional<std::string>& root,
                         const std::string& body, bool always_apply, const std::vector<std::string>& globs,
                         const std::optional<std::string>& description) {
  const std::string file = path_text_file_name(path);
  const std::string scope = root ? path_text_file_name(*root) : "user-level";
  std::string applies = "on request";
  if (always_apply) {
    applies = "always applied";
  } else if (!globs.empty()) {
    applies.clear();
    for (const auto& g : globs) applies += (applies.empty() ? "" : ", ") + g;
  }
  Candidate c;
  c.id = fmt::format("{}|rule|{}", migration_client_id(client), path);
  c.client = client;
  c.kind = MigrationItemKind::Rule;
  c.fidelity = MigrationFidelity::Direct;
  c.title = description && !description->empty() ? *description : file;
  c.subtitle = fmt::format("{}{}{}{}{}", scope, kDot, file, kDot, applies);
  c.recommended = true;
  c.payload = RulePayload{path, root, body, always_apply, globs};
  return c;
}

// Takes off one matching pair of quotes. The length check keeps a lone quote from serving as both
// ends, and blanks inside the quotes survive because trimming comes first.
std::string unquote_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::vector<std::string> split_list_items(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string item = unquote_text(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Front matter counts only if the first line is --- and a later line closes it; otherwise the
// whole text is the body and the other fields keep their defaults. The lines are views into text,
// which the body offset relies on.
RuleFrontMatter read_rule_front_matter(std::string_view text) {
  RuleFrontMatter out;
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  size_t close = 0;
  if (trim_unicode(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (trim_unicode(lines[i]) == "---") {
        close = i;
        break;
      }
    }
  }
  if (close == 0) {
    out.body = std::string(text);
    return out;
  }
  // The body starts after the closing line's line feed.
  const size_t body_at = static_cast<size_t>(lines[close].data() - text.data()) + lines[close].size() + 1;
  // If the closing line ends the text without a line feed, body_at is one past the size and substr
  // would throw, hence the check. In "---\nglobs: a\n---\nHi" the closing line starts at 13, so
  // the body starts at 13 + 3 + 1 = 17.
  out.body = body_at <= text.size() ? std::string(text.substr(body_at)) : std::string();
  bool list_mode = false;
  for (size_t i = 1; i < close; ++i) {
    const std::string_view line = trim_unicode(lines[i]);
    // An empty globs value opens a run of "- " lines. The first line of another shape ends the run
    // and falls through, so a key right after the list is still read.
    if (list_mode) {
      if (starts_with(line, "- ")) {
        std::string glob = unquote_text(line.substr(2));
        if (!glob.empty()) out.globs.push_back(std::move(glob));
        continue;
      }
      list_mode = false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim_unicode(line.substr(0, colon)).empty()) continue;
    // Keys are compared in lower case, so alwaysApply is matched as "alwaysapply".
    const std::string key = ascii_lower(trim_unicode(line.substr(0, colon)));
    const std::string_view value = trim_unicode(line.substr(colon + 1));
    if (key == "globs") {
      if (value.empty()) {
        list_mode = true;
      } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        out.globs = split_list_items(value.substr(1, value.size() - 2));
      } else {
        out.globs = split_list_items(value);
      }
    } else if (key == "description") {
      out.description = unquote_text(value);
    } else if (key == "alwaysapply") {
      const std::string v = ascii_lower(value);
      out.always_apply = v == "1" || v == "yes" || v == "true";
    }
  }
  return out;
}

std::vector<Candidate> scan_workspace_rules(const ScanContext& ctx, const std::set<std::string>& roots) {
  std::vector<Candidate> out;
  for (const auto& root : roots) {
    const std::string dir = root + "/.cursor/rules";
    for (const auto& name : scan_list_dir(ctx, root, dir)) {
      // The lower-case copy serves only the extension test; the path keeps the name's own letter
      // case.
      const std::string lower = ascii_lower(name);
      if (!ends_with(lower, ".mdc") && !ends_with(lower, ".md")) continue;
      const std::string path = dir + "/" + name;
      auto text = scan_read_text(ctx, root, path);
      if (!text) continue;
      RuleFrontMatter fm = read_rule_front_matter(*text);
      // The test is on the body, so a file holding nothing but front matter gives no rule.
      if (trim_unicode(fm.body).empty()) continue;
      out.push_back(rule_candidate(MigrationClient::Cursor, path, root, fm.body, fm.always_apply, fm.globs,
                                   fm.description));
    }
    if (auto c = workspace_rule_file(ctx, MigrationClient::Cursor, root, root + "/.cursorrules")) {
      out.push_back(std::move(*c));
    }
    if (auto c = workspace_rule_file(ctx, MigrationClient::ClaudeCode, root, root + "/CLAUDE.md")) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

void push_unique_candidate(std::unordered_set<std::string>& seen, std::vector<Candidate>& out, Candidate c) {
  // insert both tests and records the id. It must run before the move below, which empties c.
  if (!seen.insert(c.id).second) return;
  out.push_back(std::move(c));
}

}  // namespace morvet
