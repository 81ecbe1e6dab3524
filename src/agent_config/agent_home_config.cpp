// The agent home's config.toml: paths, the shared-mode guard, the line editors and the edit cycle.
#include "agent_config/agent_home_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent_config/memory_text.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/careful_edit.hpp"
#include "core/file_head.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_keyed_cache.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool ends_with_lf(std::string_view s) { return !s.empty() && s.back() == '\n'; }

bool has_control(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A verbatim value, unless it holds a control character: then a basic string, so it stays on its line.
std::string render_verbatim(std::string_view value) {
  return has_control(value) ? toml_basic_string(value) : std::string(value);
}

// The key of an editor's line: the trimmed text before '=', or the whole trimmed line without one.
bool is_editor_key(const TomlLine& l, std::string_view key) {
  return (l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed) == key;
}

// How a replaced key line's text ends: like the input, or always with a line feed.
enum class ReplaceLf { LikeInput, Always };

// One document edited key by key, each key set on the lines the one before left: the text is parsed
// once however many keys an edit sets, and the result is what the one-key editors applied in turn give.
class KeyEdits {
 public:
  explicit KeyEdits(TomlDocument doc) : doc_(std::move(doc)) {}

  // `new_line` at top level: over the first key line before the first header, else just before that
  // header, else at the end.
  void top_level(std::string_view key, std::string new_line) {
    const size_t end =
        doc_.find_line(0, doc_.size(), [](const TomlLine& l) { return l.is_header(); }).value_or(doc_.size());
    if (auto at = doc_.find_line(0, end, [&](const TomlLine& l) { return is_editor_key(l, key); })) {
      doc_.replace_key_line(*at, std::move(new_line));
    } else if (end < doc_.size()) {
      doc_.insert_line(end, std::move(new_line));
      lf_always_ = true;
    } else {
      append({std::move(new_line)});
    }
  }

  // `new_line` in the first table of that header (its end is the next line opening another table);
  // the table is appended when there is none.
  void in_table(std::string_view header, std::string_view key, std::string new_line, ReplaceLf replace_lf) {
    const auto table = doc_.find_table_span(header);
    if (!table) {
      append({std::string(header), std::move(new_line)});
      return;
    }
    const auto same_key = [&](const TomlLine& l) { return !l.opens_bracket() && is_editor_key(l, key); };
    const bool replaced = doc_.set_table_key(*table, same_key, std::move(new_line));
    if (!replaced || replace_lf == ReplaceLf::Always) lf_always_ = true;
  }

  // The key `key_path` of the table `table_path` (the root when empty) set to `value`, found where the
  // parse puts it (a text read as TOML): every header and key line is read by the parser alone, so a
  // header with a comment, a quoted or literal name, spaces inside the brackets and dotted keys are what
  // they are. A key in place is replaced: its whole line(s) by `new_line` where the line names the key
  // alone under the table's header (as the line editors always did), else only its value's bytes. A
  // missing key goes where the table lives: under its header (at the end of its lines, or right under
  // the header of the last table), or beside the dotted keys that make it, written with their prefix;
  // at the root just before the first header; a table with no place in the text is appended. A table
  // the app cannot add to (an inline table, an array of tables, a value) holds the whole edit back.
  void parsed(const std::vector<std::string>& table_path, const std::vector<std::string>& key_path,
              std::string_view header, std::string_view value, std::string new_line, ReplaceLf replace_lf) {
    if (held_) return;
    std::vector<std::string> full = table_path;
    full.insert(full.end(), key_path.begin(), key_path.end());
    const std::string name = toml_path_text(full);
    // The header a pair line stands under: none when it is a header the target cannot lie in.
    std::optional<std::vector<std::string>> context = std::vector<std::string>{};
    bool context_array = false;
    std::optional<size_t> first_header;
    std::optional<size_t> home;
    std::optional<size_t> dotted_after;
    std::string dotted_prefix;
    for (size_t i = 0; i < doc_.size(); ++i) {
      const TomlLine l = doc_.line(i);
      if (l.inside_value || l.kind == TomlLineKind::Blank || l.kind == TomlLineKind::Comment) continue;
      if (l.opens_bracket()) {
        if (!first_header) first_header = i;
        if (table_path.empty()) break;  // a root key lives above the first header
        const auto shape = may_name(l.text, table_path[0]) ? read_toml_line_shape(l.text) : std::nullopt;
        if (!shape || shape->kind == TomlLineShape::Kind::Pair) {
          context.reset();
          continue;
        }
        context = shape->path;
        context_array = shape->kind == TomlLineShape::Kind::ArrayHeader;
        if (shape->path == table_path) {
          if (context_array) return hold(fmt::format("{} is an array of tables", toml_path_text(table_path)));
          if (!home) home = i;
        }
        continue;
      }
      if (!context || context_array || !starts_with(full, *context) || context->size() >= full.size()) continue;
      if (!may_name(l.text, full[context->size()])) continue;
      const std::string piece = piece_at(i);
      const auto shape = read_toml_line_shape(piece);
      if (!shape || shape->kind != TomlLineShape::Kind::Pair) continue;
      std::vector<std::string> at = *context;
      at.insert(at.end(), shape->path.begin(), shape->path.end());
      if (at == full) {
        if (*context == table_path && shape->path == key_path) {
          doc_.replace_key_line(i, std::move(new_line));
          if (replace_lf == ReplaceLf::Always) lf_always_ = true;
        } else {
          doc_.replace_key_line(i, fmt::format("{}{}{}", std::string_view(piece).substr(0, shape->value_begin), value,
                                               std::string_view(piece).substr(shape->value_end)));
        }
        return;
      }
      if (starts_with(full, at)) {
        return hold(shape->inline_table
                        ? fmt::format("{} is an inline table, which the app does not add to", toml_path_text(at))
                        : fmt::format("{} is a value, not a table", toml_path_text(at)));
      }
      if (starts_with(at, full)) return hold(fmt::format("{} is a table, not a value", name));
      if (context->size() < table_path.size() && starts_with(at, table_path)) {
        // A table made by dotted keys: the new key goes after the last of them, written with their prefix.
        dotted_after = piece_end(i);
        dotted_prefix = std::string(l.text.substr(0, shape->key_starts[table_path.size() - context->size()]));
      }
    }
    if (table_path.empty()) {
      if (first_header) {
        doc_.insert_line(*first_header, std::move(new_line));
        lf_always_ = true;
      } else {
        append({std::move(new_line)});
      }
      return;
    }
    if (home) {
      size_t end = *home + 1;
      while (end < doc_.size() && !doc_.line(end).opens_bracket()) ++end;
      doc_.insert_line(end < doc_.size() ? end : *home + 1, std::move(new_line));
      lf_always_ = true;
    } else if (dotted_after) {
      doc_.insert_line(*dotted_after, dotted_prefix + new_line);
      lf_always_ = true;
    } else {
      append({std::string(header), std::move(new_line)});
    }
  }

  std::string text() const { return doc_.text(lf_always_ ? TomlFinalLf::Always : TomlFinalLf::LikeInput); }
  const TomlDocument& doc() const { return doc_; }
  const std::optional<std::string>& held() const { return held_; }

 private:
  void hold(std::string why) { held_ = std::move(why); }

  static bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
  }

  // Whether a line may name the key part: it holds its text, or an escape that may spell it.
  static bool may_name(std::string_view line, std::string_view part) {
    return line.find(part) != std::string_view::npos || line.find('\\') != std::string_view::npos;
  }

  // The line after the pair at `i` and the lines its value goes on over.
  size_t piece_end(size_t i) const {
    const auto& inside = doc_.inside_value_marks();
    size_t end = i + 1;
    while (end < doc_.size() && inside[end]) ++end;
    return end;
  }

  // The pair at `i` with the lines its value goes on over, joined by line feeds.
  std::string piece_at(size_t i) const {
    std::string out(doc_.line(i).text);
    const size_t end = piece_end(i);
    for (size_t k = i + 1; k < end; ++k) {
      out.push_back('\n');
      out.append(doc_.line(k).text);
    }
    return out;
  }

  // Lines under the text with its trailing white space dropped, as append_toml_block puts a block.
  void append(std::vector<std::string> lines) {
    while (!doc_.empty() && trim_unicode(doc_.line(doc_.size() - 1).text).empty())
      doc_.erase_lines(doc_.size() - 1, doc_.size());
    if (!doc_.empty()) {
      // The last line may end a value begun above it (an array's closing bracket): it stays its part.
      const size_t last = doc_.size() - 1;
      const TomlLine l = doc_.line(last);
      const std::string_view kept = toml_text_trimmed_end(l.text);
      if (kept.size() != l.text.size()) doc_.set_line(last, std::string(kept), l.inside_value);
    }
    for (auto& l : lines) doc_.insert_line(doc_.size(), std::move(l));
    lf_always_ = true;
  }

  TomlDocument doc_;
  bool lf_always_ = false;
  std::optional<std::string> held_;
};

// The line of a key write: the value rendered as asked, a control character never left bare.
// The value as its key line writes it.
std::string rendered_value(const ConfigKeyWrite& w) {
  return w.quote ? toml_basic_string(w.value) : render_verbatim(w.value);
}

std::string key_line(const ConfigKeyWrite& w) { return fmt::format("{} = {}", w.key, rendered_value(w)); }

void apply_key(KeyEdits& edits, const ConfigKeyWrite& w, bool parsed) {
  const ReplaceLf lf = w.replace_ends_with_lf ? ReplaceLf::Always : ReplaceLf::LikeInput;
  if (parsed) {
    auto table = w.table.empty() ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                                 : toml_dotted_name(w.table);
    auto key = toml_dotted_name(w.key);
    if (table && key) {
      edits.parsed(*table, *key, fmt::format("[{}]", w.table), rendered_value(w), key_line(w), lf);
      return;
    }
  }
  if (w.table.empty()) {
    edits.top_level(w.key, key_line(w));
  } else {
    edits.in_table(fmt::format("[{}]", w.table), w.key, key_line(w),
                   w.replace_ends_with_lf ? ReplaceLf::Always : ReplaceLf::LikeInput);
  }
}

// A text TOML reads is edited where its parse puts each table and key; any other text by its lines.
ConfigEdit apply_keys(TomlDocument doc, const std::vector<ConfigKeyWrite>& keys) {
  const bool parsed = doc.is_toml();
  KeyEdits edits(doc);
  for (const auto& w : keys) apply_key(edits, w, parsed);
  if (edits.held()) return {std::string(doc.source()), std::move(doc), edits.held()};
  std::string text = edits.text();
  // Key lines set and added are no part of a value: the lines inside values stay as they were read.
  TomlDocument out(text, edits.doc().inside_value_marks(), edits.doc().is_toml());
  return {std::move(text), std::move(out), std::nullopt};
}

}  // namespace

std::string_view session_mode_word(std::string_view mode) {
  return is_shared_session_mode(mode) ? "shared" : "independent";
}

fs::path app_agent_home_dir() { return app_home_dir() / "agent-home"; }

fs::path agent_home_config_path() { return app_agent_home_dir() / "config.toml"; }

fs::path agent_config_toml_path(std::string_view mode) {
  if (is_shared_session_mode(mode)) return agent_home_dir("shared") / "config.toml";
  (void)ensure_app_home();
  return agent_home_config_path();
}

Result<fs::path> resolve_agent_home_config_for_write(std::string_view mode) {
  if (is_shared_session_mode(mode)) return fail(kSharedConfigRefusal);
  (void)ensure_app_home();
  return agent_home_config_path();
}

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out.push_back('\t'); break;  // allowed as it is inside a basic string
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string upsert_toml_top_level_key(std::string_view text, std::string_view key, std::string_view value) {
  return apply_keys(TomlDocument(text), {{"", std::string(key), std::string(value)}}).text;
}

std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quote) {
  return apply_keys(TomlDocument(text), {{std::string(section), std::string(key), std::string(value), quote}}).text;
}

std::string upsert_toml_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted) {
  return apply_keys(TomlDocument(text), {{"ui", std::string(key), std::string(value), quoted, true}}).text;
}

ConfigEdit upsert_toml_keys(const TomlDocument& doc, const std::vector<ConfigKeyWrite>& keys) {
  return apply_keys(doc, keys);
}

Status edit_agent_config_file(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                              std::string_view write_error_prefix) {
  return edit_agent_config_file_if(
      path, [&](const std::string& text) { return std::optional<std::string>(edit(text)); }, write_error_prefix);
}

Status edit_agent_config_file_if(const fs::path& path,
                                 const std::function<std::optional<std::string>(const std::string&)>& edit,
                                 std::string_view write_error_prefix) {
  return edit_agent_config_lines_if(
      path,
      [&](const std::string& text, const TomlDocument&) -> std::optional<ConfigEdit> {
        auto out = edit(text);
        if (!out) return std::nullopt;
        return ConfigEdit{std::move(*out), std::nullopt, std::nullopt};
      },
      write_error_prefix);
}

namespace {

// An edit of the cycle: the text read, its line document, and whether it came through a link. An error
// leaves the file as it is, logged ("held back") and returned.
using CycleEdit = std::function<Result<std::optional<ConfigEdit>>(const std::string&, const TomlDocument&, bool)>;

// The one read-edit-write cycle (agent_home_config.hpp): the careful edit of a file (core/careful_edit,
// whose header's table names the owner of each file it writes and what a link and a text that cannot be
// read get), with the text's line document parsed once per read and a .toml judged by it.
Status config_edit_cycle(const fs::path& path, FileOwner owner, const CycleEdit& edit,
                         std::string_view write_error_prefix) {
  // The toml test only for TOML files: the cycle edits a JSON file too, whose whole text is never TOML.
  const bool toml_file = path.extension() == ".toml";
  std::optional<TomlDocument> doc;
  std::optional<ConfigEdit> edited;
  CarefulEdit careful;
  careful.owner = owner;
  careful.kind = toml_file ? "TOML" : "";
  careful.is_document = [&](const std::string& text, bool utf8) {
    doc.emplace(utf8 ? std::string_view(text) : std::string_view());
    return !toml_file || doc->is_toml();
  };
  careful.edit = [&](const std::string& text, bool linked) -> Result<std::optional<std::string>> {
    auto out = edit(text, *doc, linked);
    if (!out) return fail(out.error());
    edited = std::move(*out);
    if (!edited) return std::optional<std::string>{};
    return std::optional<std::string>(edited->text);
  };
  // The next reader of the file (the connect's next edit, the agent's settings) reads these bytes.
  careful.written = [&] {
    if (edited && edited->doc && doc) remember_edited_toml_lines(*doc, edited->text, *edited->doc);
  };
  careful.log_target = "morvet_gui_lib::agent_home_config";
  careful.read_error_prefix = "read config: ";
  careful.write_error_prefix = write_error_prefix;
  return edit_file_carefully(path, careful);
}

}  // namespace

Status edit_agent_config_lines_if(
    const fs::path& path, const std::function<std::optional<ConfigEdit>(const std::string&, const TomlDocument&)>& edit,
    std::string_view write_error_prefix) {
  return config_edit_cycle(
      path, FileOwner::User,
      [&](const std::string& text, const TomlDocument& doc, bool) -> Result<std::optional<ConfigEdit>> {
        return edit(text, doc);
      },
      write_error_prefix);
}

Status write_agent_owned_file(const fs::path& path,
                              const std::function<std::optional<std::string>(const std::string&)>& whole,
                              const std::function<Result<std::optional<std::string>>(const std::string&)>& in_users,
                              std::string_view write_error_prefix) {
  return config_edit_cycle(
      path, FileOwner::App,
      [&](const std::string& text, const TomlDocument&, bool linked) -> Result<std::optional<ConfigEdit>> {
        if (linked && !in_users) return fail("the app's document does not replace it");
        auto out = linked ? in_users(text) : Result<std::optional<std::string>>(whole(text));
        if (!out) return fail(out.error());
        if (!*out || **out == text) return std::optional<ConfigEdit>{};
        return std::optional<ConfigEdit>(ConfigEdit{std::move(**out), std::nullopt, std::nullopt});
      },
      write_error_prefix);
}

namespace {

// The key sets last found in place in the text they were found in: every connect syncs the same keys
// into the same config.toml, and on a file of megabytes the edit that finds them there again costs a good
// part of the connect.
constexpr size_t kKeysInPlaceSets = 8;
using KeySetsInPlace = std::vector<std::string>;  // of one text, the latest last

TextKeyedCache<KeySetsInPlace>& keys_in_place() {
  static auto* k = new TextKeyedCache<KeySetsInPlace>(1);  // never freed: a sync may run while the process ends
  return *k;
}

// What the edit of `keys` depends on, as one string.
std::string key_set_of(const std::vector<ConfigKeyWrite>& keys) {
  std::string out;
  for (const auto& k : keys) {
    for (const std::string* part : {&k.table, &k.key, &k.value}) {
      out += std::to_string(part->size());
      out += ':';
      out += *part;
    }
    out += k.quote ? '1' : '0';
    out += k.replace_ends_with_lf ? '1' : '0';
  }
  return out;
}

// The keys as the parser reads them, with their values as their lines write them; a name it cannot
// read is left to the parse of the whole text.
std::vector<TomlSetKey> set_keys_of(const std::vector<ConfigKeyWrite>& keys) {
  std::vector<TomlSetKey> out;
  for (const auto& k : keys) {
    auto path = k.table.empty() ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                                : toml_dotted_name(k.table);
    auto key = toml_dotted_name(k.key);
    if (!path || !key) continue;
    path->insert(path->end(), key->begin(), key->end());
    // A key set twice reads as it was set last.
    std::erase_if(out, [&](const TomlSetKey& s) { return s.path == *path; });
    out.push_back({std::move(*path), rendered_value(k)});
  }
  return out;
}

bool known_in_place(const std::string& text, const std::string& set) {
  const std::optional<KeySetsInPlace> sets = keys_in_place().find(text);
  return sets && std::find(sets->begin(), sets->end(), set) != sets->end();
}

void remember_in_place(const std::string& text, std::string set) {
  TextKeyedCache<KeySetsInPlace>& known = keys_in_place();
  if (!known.keeps(text)) return;
  // Another text's sets go with it: only the text last found is asked about again.
  KeySetsInPlace sets = known.find(text).value_or(KeySetsInPlace{});
  if (std::find(sets.begin(), sets.end(), set) != sets.end()) return;
  sets.push_back(std::move(set));
  if (sets.size() > kKeysInPlaceSets) sets.erase(sets.begin());
  known.keep(text, std::move(sets));
}

}  // namespace

Result<std::optional<fs::path>> sync_agent_config_keys(std::string_view mode, const std::vector<ConfigKeyWrite>& keys,
                                                       std::string_view write_error_prefix) {
  if (is_shared_session_mode(mode)) return std::optional<fs::path>{};
  auto path = resolve_agent_home_config_for_write(mode);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(write_error_prefix.empty() ? ec.message() : fmt::format("create agent-home: {}", ec.message()));
  auto st = config_edit_cycle(
      *path, FileOwner::User,
      [&](const std::string& text, const TomlDocument& doc, bool) -> Result<std::optional<ConfigEdit>> {
        std::string set = key_set_of(keys);
        if (known_in_place(text, set)) return std::optional<ConfigEdit>{};
        ConfigEdit out = upsert_toml_keys(doc, keys);
        if (out.held_back) return fail(*out.held_back);
        // The agent may be reading it: a text that holds every key already is not written again.
        if (out.text == text) {
          remember_in_place(text, std::move(set));
          return std::optional<ConfigEdit>{};
        }
        // The agent reads the file with a TOML parser: a text it would read otherwise is not written.
        if (doc.is_toml()) {
          if (auto ok = check_toml_edit(text, out.text, set_keys_of(keys)); !ok) return fail(ok.error());
        }
        return std::optional<ConfigEdit>(std::move(out));
      },
      write_error_prefix);
  if (!st) return fail(st.error());
  return std::optional<fs::path>(*path);
}

Status sync_agent_config_switches(std::string_view mode, const std::vector<SyncedKeys>& syncs,
                                  std::string_view write_error_prefix) {
  std::vector<ConfigKeyWrite> keys;
  for (const auto& s : syncs) keys.insert(keys.end(), s.keys.begin(), s.keys.end());
  auto synced = sync_agent_config_keys(mode, keys, write_error_prefix);
  if (!synced) return fail(synced.error());
  if (*synced) {
    for (const auto& s : syncs) {
      if (!s.log_line.empty()) log::info(s.log_target, "{} \u2192 {}", s.log_line, (*synced)->string());
    }
  }
  return {};
}

namespace {

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
  if (path_components_eq(a, b)) return true;
  return path_components_eq(canonical_or_self(a), canonical_or_self(b));
}

Result<fs::path> guard_agent_home_config_path(const fs::path& path) {
  const fs::path allowed = agent_home_config_path();
  const fs::path home = app_agent_home_dir();
  if (!is_same_path(path, allowed)) {
    return fail(fmt::format("path not allowed: only agent-home config.toml may be edited ({})", path_text(allowed)));
  }
  fs::path trimmed = path;
  while (!trimmed.empty() && trimmed.filename().empty() && trimmed != trimmed.root_path()) {
    trimmed = trimmed.parent_path();
  }
  const fs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  if (is_same_path(parent, home)) return allowed;
  std::error_code e1, e2;
  const fs::path cp = fs::canonical(parent, e1);
  const fs::path ch = fs::canonical(home, e2);
  if (!e1 && !e2 && path_starts_with(cp, ch)) return allowed;
  if (path_components_eq(parent, home) || path_components_eq(path, allowed)) return allowed;
  return fail("path not under agent-home");
}

CappedConfigText read_config_text_capped(const fs::path& path) {
  // Its head only, whatever its length, through the head door: a FIFO or a device put at the name is
  // refused at its open, never waited on, and a view of it says nothing (the sync's own read logs).
  static const WholeFileHow kConfigHeadHow{.cap = std::numeric_limits<size_t>::max(), .quiet = true};
  const WholeFile head = read_file_head(path, kConfigReadCap, kConfigHeadHow);
  if (!head.read()) return {};
  CappedConfigText out{utf8_lossy(head.text), true};
  if (static_cast<uintmax_t>(head.st.st_size) > kConfigReadCap) out.text += "\n# \u2026 [truncated] \u2026\n";
  return out;
}

std::string toml_value_text(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  if (auto v = parse_toml_value(t); v && v->is_string()) return v->get<std::string>();
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(trim_unicode(t.substr(0, t.find('#'))));
}

std::optional<bool> parse_toml_bool(std::string_view value) {
  std::string_view t = trim_unicode(value);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  const std::string lower = ascii_lower(t);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

namespace {

constexpr std::string_view kConfigSecretKeys[] = {
    "api_key",       "apikey",         "api-key",       "secret",     "password",       "passwd",
    "token",         "authorization",  "bearer",        "private_key", "deployment_key", "client_secret",
    "access_token",  "refresh_token",  "auth_token",    "webhook_secret", "channel_secret", "channel_access_token"};
constexpr std::string_view kConfigTokenPrefixes[] = {"sk-", "morvet-", "ghp_", "gho_", "dep_"};

std::string redact_config_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view key_part = std::string_view(lower).substr(0, eq);
    for (std::string_view k : kConfigSecretKeys) {
      if (key_part.find(k) != std::string_view::npos) return fmt::format("{} {}", line.substr(0, eq + 1), kSecretMarker);
    }
  }
  return mask_token_prefixes(line, kConfigTokenPrefixes);
}

}  // namespace

std::string redact_config_secrets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(redact_config_line(line));
  std::string joined = join_lines(out);
  if (ends_with_lf(text) && !ends_with_lf(joined)) joined.push_back('\n');
  return joined;
}

std::vector<ConfigScanLine> scan_config_lines(std::string_view text, bool empty_header_is_top) {
  std::vector<ConfigScanLine> out;
  std::optional<std::string> table;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      if (l.name.empty() && empty_header_is_top) table.reset();
      else table = std::string(l.name);
      continue;
    }
    if (l.kind == TomlLineKind::KeyValue) out.push_back({table, std::string(l.key), doc.value_text(i)});
  }
  return out;
}

Result<fs::path> patch_agent_home_config(std::string_view mode, std::string_view subject,
                                         std::string_view warn_on_redacted,
                                         const std::function<std::string(const std::string&)>& edit) {
  if (is_shared_session_mode(mode)) {
    return fail(subject.empty() ? std::string(kSharedModeEditRefusal)
                                : fmt::format("{} {}", kSharedModeEditRefusal, subject));
  }
  (void)ensure_app_home();
  auto path = guard_agent_home_config_path(agent_home_config_path());
  if (!path) return fail(path.error());
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("create agent-home: {}", ec.message()));
  }
  const std::string warn(warn_on_redacted);
  auto st = edit_agent_config_file(
      *path,
      [&](const std::string& text) {
        if (text.find(kSecretMarker) != std::string::npos) log::warn("morvet_gui_lib::agent_home_config", "{}", warn);
        return edit(text);
      },
      "write config: ");
  if (!st) return fail(st.error());
  return *path;
}

}  // namespace morvet
