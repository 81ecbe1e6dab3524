// config.toml's values read as TOML reads them: the parser's tree as JSON, one value text, the lines a
// multi-line value takes, and the line-at-a-time end of a value.
#include "agent_config/toml_value.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <memory>
#include <sstream>

#include "core/text_keyed_cache.hpp"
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

// The tree of the last large text parsed: the readers of one connect (the providers, the route, the MCP
// servers, each sync's edit) parse the same config.toml one after another.
TextKeyedCache<SharedTable>& known_table() {
  static auto* k = new TextKeyedCache<SharedTable>(1);  // never freed: a reader may ask while the process ends
  return *k;
}

SharedTable parsed_table(std::string_view text) {
  TextKeyedCache<SharedTable>& known = known_table();
  if (auto kept = known.find(text)) return *kept;
  // Parsed outside the cache's lock: a reader of another text does not wait for this one.
  auto table = std::make_shared<const Result<toml::table>>(parse_table(text));
  known.keep(text, table);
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

namespace {

// The byte of a source position (lines from 1; columns from 1, counted in code points) in `text`.
size_t byte_of(std::string_view text, const toml::source_position& at) {
  size_t i = 0;
  for (size_t line = 1; line < at.line && i < text.size(); ++line) {
    const size_t lf = text.find('\n', i);
    if (lf == std::string_view::npos) return text.size();
    i = lf + 1;
  }
  for (size_t col = 1; col < at.column && i < text.size(); ++col) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Whether two values read the same: same type and value, floats' NaN equal to NaN; tables and arrays
// element by element, an inline table equal to one written under headers.
bool same_value(const toml::node& a, const toml::node& b);

bool same_leaf(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      return x == y || (x != x && y != y);
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

bool same_value(const toml::node& a, const toml::node& b) {
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (!tb || ta->size() != tb->size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* w = tb->get(k.str());
      if (!w || !same_value(v, *w)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (!ab || aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!same_value((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  return same_leaf(a, b);
}

// The edit's keys, by path, for the comparison of the documents around them.
struct SetKeys {
  const std::vector<TomlSetKey>& keys;
  bool is_key(const std::vector<std::string>& at) const {
    return std::any_of(keys.begin(), keys.end(), [&](const TomlSetKey& k) { return k.path == at; });
  }
  // A table that holds only the edit's keys and tables made of them.
  bool only_keys(const toml::node& n, std::vector<std::string>& at) const {
    const auto* t = n.as_table();
    if (!t) return false;
    for (const auto& [k, v] : *t) {
      at.emplace_back(k.str());
      const bool ok = is_key(at) || only_keys(v, at);
      at.pop_back();
      if (!ok) return false;
    }
    return true;
  }
};

// The first path whose value differs between the tables, the edit's keys and the tables only they make
// aside.
std::optional<std::string> first_difference(const toml::table& was, const toml::table& now, const SetKeys& set,
                                            std::vector<std::string>& at) {
  for (const auto& [k, v] : was) {
    at.emplace_back(k.str());
    std::optional<std::string> diff;
    if (!set.is_key(at)) {
      const toml::node* w = now.get(k.str());
      const auto* tv = v.as_table();
      const auto* tw = w ? w->as_table() : nullptr;
      if (!w) {
        diff = toml_path_text(at) + " is gone";
      } else if (tv && tw) {
        diff = first_difference(*tv, *tw, set, at);
      } else if (!same_value(v, *w)) {
        diff = toml_path_text(at) + " reads otherwise";
      }
    }
    at.pop_back();
    if (diff) return diff;
  }
  for (const auto& [k, w] : now) {
    if (was.contains(k.str())) continue;
    at.emplace_back(k.str());
    const bool ok = set.is_key(at) || set.only_keys(w, at);
    std::string name = toml_path_text(at);
    at.pop_back();
    if (!ok) return name + " appeared";
  }
  return std::nullopt;
}

const toml::node* node_at(const toml::table& root, const std::vector<std::string>& path) {
  const toml::node* at = &root;
  for (const auto& p : path) {
    const auto* t = at->as_table();
    if (!t) return nullptr;
    at = t->get(p);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

std::string toml_path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

std::optional<TomlLineShape> read_toml_line_shape(std::string_view piece) {
  std::string doc(piece);
  doc.push_back('\n');
  const auto parsed = parse_table(doc);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  const bool header = trim_unicode(piece).starts_with('[');
  TomlLineShape out;
  const toml::table* t = &*parsed;
  // Down the one key each table holds to the header's table or the pair's value.
  while (t && t->size() == 1) {
    const toml::table* next = nullptr;
    for (const auto& [k, v] : *t) {
      out.path.emplace_back(k.str());
      if (!header) out.key_starts.push_back(byte_of(piece, k.source().begin));
      const toml::table* sub = v.as_table();
      if (sub && !sub->is_inline()) {
        if (header && sub->empty()) {
          out.kind = TomlLineShape::Kind::Header;
          return out;
        }
        next = sub;
      } else if (header) {
        if (!is_header_table_array(v) || v.as_array()->size() != 1 || !(*v.as_array())[0].as_table()->empty())
          return std::nullopt;
        out.kind = TomlLineShape::Kind::ArrayHeader;
        return out;
      } else {
        out.kind = TomlLineShape::Kind::Pair;
        out.value_begin = byte_of(piece, v.source().begin);
        out.value_end = byte_of(piece, v.source().end);
        out.inline_table = sub != nullptr;
        return out;
      }
    }
    t = next;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> toml_dotted_name(std::string_view name) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string pair(name);
  pair += " = 0";
  auto shape = read_toml_line_shape(pair);
  // The name alone is the key: no comment or value of its own before the " = 0".
  if (!shape || shape->kind != TomlLineShape::Kind::Pair || shape->value_begin != name.size() + 3) return std::nullopt;
  return std::move(shape->path);
}

Status check_toml_edit(std::string_view before, std::string_view after, const std::vector<TomlSetKey>& keys) {
  const SharedTable was = parsed_table(before);
  if (!*was) return fail(fmt::format("the text read is no TOML: {}", was->error()));
  const SharedTable now = parsed_table(after);
  if (!*now) return fail(fmt::format("the edited text would be no TOML: {}", now->error()));
  for (const auto& k : keys) {
    const auto want = parse_table("v = " + k.value + "\n");
    const toml::node* w = want ? want->get("v") : nullptr;
    const toml::node* got = node_at(**now, k.path);
    if (!w || !got || !same_value(*got, *w))
      return fail(fmt::format("{} would not read as {}", toml_path_text(k.path), k.value));
  }
  std::vector<std::string> at;
  if (auto diff = first_difference(**was, **now, SetKeys{keys}, at)) return fail(fmt::format("the user's {}", *diff));
  return {};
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

bool toml_tree_is_kept(std::string_view text) { return known_table().find(text).has_value(); }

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
