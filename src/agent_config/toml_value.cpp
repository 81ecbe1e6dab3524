// config.toml's values read as TOML reads them: the parser's tree as JSON, one value text, the lines a
// multi-line value takes, and the line-at-a-time end of a value.
#include "agent_config/toml_value.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_toml_space(char c) { return c == ' ' || c == '\t'; }

// toml++'s tree as JSON; its nesting is bounded by the parser's own depth limit.
Json node_json(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = node_json(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(node_json(v));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream out;  // a date, a time or a date-time: its TOML text
  n.visit([&](const auto& v) { out << v; });
  return out.str();
}

// The parsed document, or the parser's reason. toml++ throws where the build has exceptions.
Result<toml::table> parse_table(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("{} (line {})", e.description(), e.source().begin.line));
  }
#else
  toml::parse_result r = toml::parse(text);
  if (!r) return fail(fmt::format("{} (line {})", r.error().description(), r.error().source().begin.line));
  return std::move(r).table();
#endif
}

// The document as parsed, shared by the readers of one text.
using SharedTable = std::shared_ptr<const Result<toml::table>>;

// The tree of the last large text parsed, by its bytes: the readers of one connect (the providers, the
// route, the MCP servers, each sync's edit) parse the same config.toml one after another, and a file of
// megabytes takes a good part of a second to parse. Keyed on the text itself, so that no edit is missed
// whatever its time; small texts parse faster than they compare.
constexpr size_t kKnownTableMinBytes = 64 * 1024;
struct KnownTable {
  std::mutex mu;
  std::string text;
  SharedTable table;
};

KnownTable& known_table() {
  static auto* k = new KnownTable();  // never freed: a reader may ask while the process ends
  return *k;
}

SharedTable parsed_table(std::string_view text) {
  if (text.size() < kKnownTableMinBytes) return std::make_shared<const Result<toml::table>>(parse_table(text));
  KnownTable& known = known_table();
  {
    std::lock_guard<std::mutex> g(known.mu);
    if (known.table && known.text == text) return known.table;
  }
  // Parsed outside the lock: a reader of another text does not wait for this one.
  auto table = std::make_shared<const Result<toml::table>>(parse_table(text));
  std::lock_guard<std::mutex> g(known.mu);
  known.text.assign(text);
  known.table = table;
  return table;
}

Result<std::optional<Json>> key_of(const Result<toml::table>& table, std::string_view key) {
  if (!table) return fail(table.error());
  const toml::node* v = table->get(key);
  if (!v) return std::optional<Json>{};
  return std::optional<Json>(node_json(*v));
}

// Whether the node is a table that a [[...]] header opened (an element of an array of tables).
bool is_header_table_array(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a || a->empty()) return false;
  const auto* first = (*a)[0].as_table();
  return first && !first->is_inline();
}

// Marks the lines after the first of every value that spans lines.
void mark_continuations(const toml::node& n, std::vector<bool>& marks) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) mark_continuations(v, marks);
    return;
  }
  // An array of tables that [[...]] headers made reaches from its first header to its last, over any
  // table written between them: no value, only its tables' own values go on over lines.
  if (is_header_table_array(n)) {
    for (const auto& v : *n.as_array()) mark_continuations(v, marks);
    return;
  }
  const toml::source_region& at = n.source();
  // Lines count from 1; the value's own first line is no continuation.
  for (size_t line = at.begin.line; line < at.end.line && line < marks.size(); ++line) marks[line] = true;
}

// Lines of a source region count from 1.
size_t line_of(const toml::source_position& at) { return at.line > 0 ? at.line - 1 : 0; }

// The header lines and the pairs on lines of their own inside a table that is no inline table.
void collect_table_lines(const toml::table& t, const std::vector<std::string_view>& lines, TomlTableLines& out) {
  const size_t at = line_of(t.source().begin);
  // A table made by dotted keys starts on a key line; one a header made (itself, or a table inside it
  // that the header named) starts on that header.
  if (at < lines.size() && trim_unicode(lines[at]).starts_with('[')) out.headers.push_back(at);
  for (const auto& [k, v] : t) {
    if (const auto* sub = v.as_table(); sub && !sub->is_inline()) {
      collect_table_lines(*sub, lines, out);
    } else if (is_header_table_array(v)) {
      for (const auto& e : *v.as_array()) collect_table_lines(*e.as_table(), lines, out);
    } else {
      out.pairs.emplace_back(line_of(k.source().begin), line_of(v.source().end));
    }
  }
}

}  // namespace

Result<std::optional<TomlTableLines>> locate_toml_table(std::string_view text, const std::vector<std::string>& path) {
  const SharedTable parsed = parsed_table(text);
  const Result<toml::table>& root = *parsed;
  if (!root) return fail(root.error());
  const toml::table* parent = &*root;
  const toml::key* key = nullptr;
  const toml::table* found = nullptr;
  std::optional<std::string> inline_around;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = parent->find(path[i]);
    if (it == parent->end()) return std::optional<TomlTableLines>{};
    const toml::table* t = it->second.as_table();
    if (!t) return std::optional<TomlTableLines>{};
    if (i + 1 < path.size() && t->is_inline() && !inline_around) inline_around = path[i];
    key = &it->first;
    found = t;
    parent = t;
  }
  if (!found) return std::optional<TomlTableLines>{};
  if (inline_around) return fail(fmt::format("{} is written inside the inline table {}", path.back(), *inline_around));
  TomlTableLines out;
  if (found->is_inline()) {
    out.pairs.emplace_back(line_of(key->source().begin), line_of(found->source().end));
    return std::optional<TomlTableLines>(std::move(out));
  }
  const std::vector<std::string_view> lines = text_lines(text);
  collect_table_lines(*found, lines, out);
  return std::optional<TomlTableLines>(std::move(out));
}

Result<Json> parse_toml_document(std::string_view text) {
  const SharedTable parsed = parsed_table(text);
  const Result<toml::table>& table = *parsed;
  if (!table) return fail(table.error());
  return node_json(*table);
}

Result<std::optional<Json>> parse_toml_top_level_key(std::string_view text, std::string_view key) {
  return key_of(*parsed_table(text), key);
}

Result<std::optional<Json>> parse_toml_piece_key(std::string_view text, std::string_view key) {
  return key_of(parse_table(text), key);
}

bool toml_tree_is_kept(std::string_view text) {
  if (text.size() < kKnownTableMinBytes) return false;
  KnownTable& known = known_table();
  std::lock_guard<std::mutex> g(known.mu);
  return known.table && known.text == text;
}

std::optional<Json> parse_toml_value(std::string_view value) {
  std::string doc = "v = ";
  doc.append(value);
  doc.push_back('\n');
  auto table = parse_table(doc);
  if (!table || table->size() != 1) return std::nullopt;
  const toml::node* v = table->get("v");
  if (!v) return std::nullopt;
  return node_json(*v);
}

TomlScalar read_toml_scalar(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  if (auto v = parse_toml_value(t)) {
    if (v->is_string()) return {v->get<std::string>(), true};
    if (v->is_array() || v->is_object()) return {std::string(t), false};
    // A number, boolean or date never holds '#': what stands before one is the value's text.
    return {std::string(trim_unicode(t.substr(0, t.find('#')))), false};
  }
  const bool quoted = t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front();
  if (!quoted) return {std::string(t), false};
  return {std::string(t.substr(1, t.size() - 2)), true};
}

namespace {

std::optional<std::vector<bool>> continuations_of(std::string_view text, const Result<toml::table>& table) {
  if (!table) return std::nullopt;
  std::vector<bool> marks(text_lines(text).size(), false);
  mark_continuations(*table, marks);
  return marks;
}

}  // namespace

std::optional<std::vector<bool>> toml_value_continuations(std::string_view text) {
  const SharedTable parsed = parsed_table(text);
  return continuations_of(text, *parsed);
}

std::optional<std::vector<bool>> toml_piece_continuations(std::string_view text) {
  return continuations_of(text, parse_table(text));
}

bool TomlValueReader::feed(std::string_view line) {
  if (ended_) return true;
  if (fed_) text_ += '\n';
  fed_ = true;
  text_.append(line);
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    switch (quote_) {
      case Quote::None:
        if (is_toml_space(c)) {
          ++i;
          continue;
        }
        if (!started_) {
          started_ = true;
          is_array_ = c == '[';
        }
        if (c == '#') {
          i = line.size();
        } else if (c == '[' || c == '{') {
          ++depth_;
          ++i;
        } else if (c == ']' || c == '}') {
          if (depth_ > 0) --depth_;
          ++i;
          if (depth_ == 0 && is_array_) {
            closed_ = ended_ = true;
            return true;
          }
        } else if (c == '"' || c == '\'') {
          i = open_string(line, i);
        } else {
          ++i;
        }
        break;
      case Quote::Basic:
        if (c == '\\') {
          i += 2;  // the escaped character never closes the string
        } else {
          if (c == '"') quote_ = Quote::None;
          ++i;
        }
        break;
      case Quote::Literal:
        if (c == '\'') quote_ = Quote::None;
        ++i;
        break;
      case Quote::MultiBasic:
        if (c == '\\') {
          i += 2;
        } else if (c == '"') {
          i = close_multi(line, i, '"');
        } else {
          ++i;
        }
        break;
      case Quote::MultiLiteral:
        if (c == '\'') {
          i = close_multi(line, i, '\'');
        } else {
          ++i;
        }
        break;
    }
  }
  end_line();
  return ended_;
}

size_t TomlValueReader::open_string(std::string_view line, size_t i) {
  const char q = line[i];
  if (line.substr(i, 3) == std::string(3, q)) {
    quote_ = q == '"' ? Quote::MultiBasic : Quote::MultiLiteral;
    return i + 3;
  }
  quote_ = q == '"' ? Quote::Basic : Quote::Literal;
  return i + 1;
}

size_t TomlValueReader::close_multi(std::string_view line, size_t i, char quote) {
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == quote) ++run;
  // Up to two quotes just before the closing three belong to the text.
  if (run >= 3) quote_ = Quote::None;
  return i + run;
}

void TomlValueReader::end_line() {
  if (quote_ == Quote::Basic || quote_ == Quote::Literal) {
    quote_ = Quote::None;  // a one-line string left open: not TOML
  } else if (quote_ == Quote::MultiBasic || quote_ == Quote::MultiLiteral) {
    return;
  }
  if (!is_array_ || depth_ == 0) ended_ = true;
}

std::optional<std::vector<std::string>> TomlValueReader::array_strings() const {
  if (!is_array_ || !closed_) return std::nullopt;
  return toml_array_strings(text_);
}

std::optional<std::vector<std::string>> toml_array_strings(std::string_view value) {
  auto v = parse_toml_value(value);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace morvet
