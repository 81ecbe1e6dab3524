// Generated TOML documents through the app's edits of config.toml: an edit the app would write reads, for
// toml++, as the document read with only the app's keys set, and only a table the app cannot add to holds
// an edit back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"

namespace {

using morvet::Json;

// The document and the edit's text on a failed property, for the crash's report.
std::string g_doc;
std::string g_out;

void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n--- document ---\n%s\n--- edited ---\n%s\n---\n", what, g_doc.c_str(), g_out.c_str());
  std::abort();
}

// The input's bytes as a stream of choices; past its end every choice is the first.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t pick(size_t n) { return at_ < size_ ? data_[at_++] % n : 0; }
  bool coin() { return pick(2) == 1; }
  template <size_t N>
  const char* of(const char* const (&options)[N]) {
    return options[pick(N)];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One part of a name as TOML may write it: bare, quoted or literal.
std::string spelled(Choices& c, std::string_view part) {
  switch (c.pick(3)) {
    case 1: return "\"" + std::string(part) + "\"";
    case 2: return "'" + std::string(part) + "'";
    default: return std::string(part);
  }
}

// A dotted name, each part spelled on its own, with white space around the dots now and then.
std::string spelled_name(Choices& c, const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += c.coin() ? " . " : ".";
    out += spelled(c, parts[i]);
  }
  return out;
}

std::string trailing(Choices& c) { return c.of({"", " # note", "# [ui]", "\t# a = 1", " #"}); }

std::string value(Choices& c) {
  return c.of({"1", "\"dark\"", "'lit'", "true", "1.5", "nan", "1979-05-27", "[1, \"two\"]", "[\n  \"[ui]\",\n  2,\n]",
               "\"\"\"\n[ui]\nyolo = 1\n\"\"\"", "'''\n[memory] # c\n'''", "{ a = 1, b = \"c\" }", "\"ü ✓\""});
}

// A key-value pair of the user's, its key spelled any way.
std::string pair(Choices& c, const std::string& prefix, std::string_view key, std::string_view eol) {
  std::string out = c.coin() ? "  " : "";
  out += prefix;
  out += spelled(c, key);
  out += c.of({" = ", "=", "  =\t"});
  std::string v = value(c);
  for (size_t at = v.find('\n'); at != std::string::npos; at = v.find('\n', at + eol.size())) v.replace(at, 1, eol);
  out += v + trailing(c);
  out += eol;
  return out;
}

// Picks up to `most` of the keys, each once.
std::vector<std::string> some_keys(Choices& c, std::vector<std::string> pool, size_t most) {
  std::vector<std::string> out;
  const size_t n = c.pick(most + 1);
  for (size_t i = 0; i < n && !pool.empty(); ++i) {
    const size_t at = c.pick(pool.size());
    out.push_back(pool[at]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// How a table the app writes into stands in the user's document.
enum class Form { Absent, Header, Dotted, Inline, Array };

struct AppTable {
  std::vector<std::string> parts;
  std::vector<std::string> keys;  // the user's keys, the app's among them
  Form form = Form::Absent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvet;
  Choices c(data, size);
  const std::string eol = c.pick(4) == 0 ? "\r\n" : "\n";
  AppTable ui{{"ui"}, {"theme", "yolo", "permission_mode", "k"}};
  AppTable memory{{"memory"}, {"note", "enabled", "k"}};
  AppTable claude{{"compat", "claude"}, {"mcps", "k"}};
  std::vector<AppTable*> tables{&ui, &memory, &claude};
  for (AppTable* t : tables) t->form = static_cast<Form>(c.pick(5));

  std::string doc = c.coin() ? "# the user's" + eol : "";
  // Above the first header: the user's root keys, the dotted and inline tables.
  for (const auto& k : some_keys(c, {"model", "n", "todo_gate_max_fires_per_prompt"}, 3)) doc += pair(c, "", k, eol);
  for (AppTable* t : tables) {
    const auto keys = some_keys(c, t->keys, 3);
    if (t->form == Form::Dotted) {
      const std::string prefix = spelled_name(c, t->parts) + (c.coin() ? " . " : ".");
      for (const auto& k : keys) doc += pair(c, prefix, k, eol);
      if (keys.empty()) t->form = Form::Absent;
    } else if (t->form == Form::Inline) {
      std::string inner;
      for (const auto& k : keys) inner += (inner.empty() ? " " : ", ") + spelled(c, k) + " = 1";
      doc += spelled_name(c, {t->parts[0]}) + " = ";
      doc += t->parts.size() == 2 ? "{ " + spelled(c, t->parts[1]) + " = {" + inner + " } }" : "{" + inner + " }";
      doc += eol;
    }
  }
  // The tables under headers, in an order of the input's (a sub-table may come before its table).
  std::vector<std::string> blocks;
  for (AppTable* t : tables) {
    if (t->form != Form::Header && t->form != Form::Array) continue;
    const bool array = t->form == Form::Array;
    std::string b = std::string(array ? "[[" : "[") + (c.coin() ? " " : "") + spelled_name(c, t->parts) +
                    (c.coin() ? " " : "") + (array ? "]]" : "]") + trailing(c) + eol;
    for (const auto& k : some_keys(c, t->keys, 3)) b += pair(c, "", k, eol);
    blocks.push_back(b + (c.coin() ? eol : ""));
  }
  if (memory.form == Form::Header || memory.form == Form::Absent)
    blocks.push_back("[memory.embedding]" + trailing(c) + eol + pair(c, "", "model", eol));
  blocks.push_back("[" + spelled_name(c, {"other", "x"}) + "]" + eol + pair(c, "", "yolo", eol));
  while (!blocks.empty()) {
    const size_t at = c.pick(blocks.size());
    doc += blocks[at];
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
  }
  g_doc = doc;
  g_out.clear();
  const auto before = parse_toml_document(doc);
  expect(before.has_value(), before ? "" : before.error().c_str());

  // The app's keys: the connect's switches and permission keys, each set or not.
  const ConfigKeyWrite all[] = {
      {"", "todo_gate_enabled", "true"},
      {"", "todo_gate_max_fires_per_prompt", std::to_string(c.pick(21))},
      {"ui", "permission_mode", c.of({"auto", "plan", "a\"b\\\n[ui]"}), true},
      {"ui", "yolo", c.coin() ? "true" : "false"},
      {"memory", "enabled", "true"},
      {"compat.claude", "mcps", "false"},
  };
  const AppTable* table_of[] = {nullptr, nullptr, &ui, &ui, &memory, &claude};
  std::vector<ConfigKeyWrite> keys;
  bool may_hold = false;
  for (size_t i = 0; i < std::size(all); ++i) {
    if (!c.coin()) continue;
    keys.push_back(all[i]);
    may_hold = may_hold || (table_of[i] && (table_of[i]->form == Form::Inline || table_of[i]->form == Form::Array));
  }
  const ConfigEdit edit = upsert_toml_keys(TomlDocument(doc), keys);
  g_out = edit.text;
  if (edit.held_back) {
    expect(may_hold && edit.text == doc, edit.held_back->c_str());
    return 0;
  }
  expect(!may_hold, "an edit of a table the app cannot add to went on");
  std::vector<TomlSetKey> set;
  Json want = *before;
  for (const auto& k : keys) {
    const std::string rendered = k.quote ? toml_basic_string(k.value) : k.value;
    std::vector<std::string> path;
    if (!k.table.empty()) path = *toml_dotted_name(k.table);
    path.push_back(k.key);
    set.push_back({path, rendered});
    Json* at = &want;
    for (size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
    (*at)[path.back()] = *parse_toml_value(rendered);
  }
  // The check a sync makes before it writes lets the edit through, and toml++ reads what it let through
  // as the user's values with the app's keys.
  const auto checked = check_toml_edit(doc, edit.text, set);
  expect(checked.has_value(), checked ? "" : checked.error().c_str());
  const auto after = parse_toml_document(edit.text);
  expect(after.has_value(), after ? "" : after.error().c_str());
  expect(nlohmann::json::parse(after->dump()) == nlohmann::json::parse(want.dump()), "the edit reads otherwise");
  return 0;
}
