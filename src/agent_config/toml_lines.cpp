// config.toml as a document of classified lines: table look-ups and line edits that keep every other line.
#include "agent_config/toml_lines.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "agent_config/toml_value.hpp"
#include "core/text_keyed_cache.hpp"
#include "core/text_util.hpp"

namespace morvet {

std::string_view config_header_name(std::string_view t) {
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  return t;
}

TomlLine classify_toml_line(std::string_view line) {
  TomlLine out;
  out.text = line;
  out.trimmed = trim_unicode(line);
  const std::string_view t = out.trimmed;
  if (t.empty()) return out;
  if (t.front() == '#') {
    out.kind = TomlLineKind::Comment;
    return out;
  }
  if (t.front() == '[' && t.back() == ']') {
    out.kind = TomlLineKind::Header;
    out.name = config_header_name(t);
    return out;
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    out.kind = TomlLineKind::Other;
    return out;
  }
  out.kind = TomlLineKind::KeyValue;
  out.key = trim_unicode(t.substr(0, eq));
  out.value = trim_unicode(t.substr(eq + 1));
  return out;
}

namespace {

// The lines inside values of the last few large texts: the readers and editors of one config.toml build a
// document of the same text many times over a session connect, and a file of megabytes takes a third of
// a second to parse.
struct KnownMarks {
  std::vector<bool> marks;
  bool is_toml = false;
  // What a parse of the text says: it was parsed, or it is an edit of such a text whose changed keys
  // were parsed (remember_edited_toml_lines). Else an edit's word that it kept the text TOML.
  bool checked = false;
};
constexpr size_t kKnownTexts = 4;

TextKeyedCache<KnownMarks>& known_texts() {
  static auto* k = new TextKeyedCache<KnownMarks>(kKnownTexts);  // never freed: a reader may ask at the end
  return *k;
}

std::optional<KnownMarks> known_lines(std::string_view text) { return known_texts().find(text); }

void forget_known_lines(std::string_view text) { known_texts().forget(text); }

void keep_known_lines(std::string_view text, const std::vector<bool>& inside_value, bool is_toml, bool checked) {
  if (!known_texts().keeps(text)) return;
  known_texts().keep(text, KnownMarks{inside_value, is_toml, checked});
}

// The first key of a dotted key written bare at the start of `s` (after spaces and tabs); none when it
// is quoted or missing, which only the parser reads.
std::optional<std::string_view> first_bare_key(std::string_view s) {
  size_t at = 0;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  size_t end = at;
  while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '-' || s[end] == '_')) ++end;
  if (end == at) return std::nullopt;
  return s.substr(at, end - at);
}

// The lines that build one top-level key, as written (line breaks kept, a carriage return among them),
// with whether each lies inside a value begun above.
struct TomlPiece {
  std::string text;
  std::vector<bool> marks;
  bool operator==(const TomlPiece&) const = default;
};
using TomlPieces = std::map<std::string, TomlPiece, std::less<>>;

// A TOML document's lines by the top-level key they build, in order: a key's lines above the first
// header and every table under it, each with the lines its values go on over. The blank and comment
// lines above the first header are the piece of "" (no bare key is empty). TOML ties no two top-level
// keys together, so the document reads each key as its piece alone reads it, and is a document when
// every piece is one and each piece ends its values where `marks` says. With `only`, that key's piece
// alone. None when a header or a key above the first header starts with no bare key (the parser alone
// reads a quoted one), or the text opens with lines inside a value that none of its lines began.
std::optional<TomlPieces> toml_key_pieces(std::string_view text, const std::vector<bool>& marks,
                                          std::optional<std::string_view> only = std::nullopt) {
  TomlPieces pieces;
  const auto piece_of = [&](std::string_view key) -> TomlPiece* {
    if (only && key != *only) return nullptr;
    auto it = pieces.find(key);
    if (it == pieces.end()) it = pieces.emplace(std::string(key), TomlPiece{}).first;
    return &it->second;
  };
  TomlPiece* into = nullptr;
  bool owned = false;  // a line above began a piece (the one asked for or another)
  bool at_root = true;
  for (size_t at = 0, line = 0; at < text.size(); ++line) {
    const size_t lf = text.find('\n', at);
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view raw = text.substr(at, next - at);
    at = next;
    const bool inside = line < marks.size() && marks[line];
    if (!inside) {
      std::string_view t = raw.substr(0, lf == std::string_view::npos ? raw.size() : raw.size() - 1);
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      if (t.starts_with('[')) {
        at_root = false;
        const auto first = first_bare_key(t.substr(t.starts_with("[[") ? 2 : 1));
        if (!first) return std::nullopt;
        into = piece_of(*first);
        owned = true;
      } else if (at_root) {
        if (t.empty() || t.front() == '#') {
          into = piece_of("");
        } else {
          const auto first = first_bare_key(t);
          if (!first) return std::nullopt;
          into = piece_of(*first);
        }
        owned = true;
      }
    } else if (!owned) {
      // A value's continuation with no line above it that began the value: no piece holds it, so no
      // parse of a piece has read it.
      return std::nullopt;
    }
    if (into) {
      into->text.append(raw);
      into->marks.push_back(inside);
    }
  }
  return pieces;
}

}  // namespace

std::optional<std::string> known_toml_key_lines(std::string_view text, std::string_view key) {
  auto known = known_lines(text);
  if (!known || !known->is_toml || !known->checked) return std::nullopt;
  auto pieces = toml_key_pieces(text, known->marks, key);
  if (!pieces) return std::nullopt;
  auto it = pieces->find(key);
  if (it == pieces->end()) return std::string();
  return std::move(it->second.text);
}

Result<std::optional<Json>> read_toml_top_level_key(std::string_view text, std::string_view key) {
  if (!toml_tree_is_kept(text)) {
    if (auto lines = known_toml_key_lines(text, key)) {
      // A piece the parser refuses leaves the answer to the whole text.
      if (auto v = parse_toml_piece_key(*lines, key)) return v;
    }
  }
  return parse_toml_top_level_key(text, key);
}

void remember_edited_toml_lines(const TomlDocument& read, std::string_view text, const TomlDocument& edited) {
  if (!known_texts().keeps(text)) return;
  const std::vector<bool>& marks = edited.inside_value_marks();
  if (!read.is_toml_checked() || !read.is_toml() || !edited.is_toml()) {
    keep_known_lines(text, marks, edited.is_toml(), false);
    return;
  }
  const auto before = toml_key_pieces(read.source(), read.inside_value_marks());
  const auto after = toml_key_pieces(text, marks);
  if (!before || !after) {
    keep_known_lines(text, marks, true, false);
    return;
  }
  // A key whose lines are as they were still reads as it did; a key gone took all its lines with it.
  for (const auto& [key, piece] : *after) {
    const auto was = before->find(key);
    if (was != before->end() && was->second == piece) continue;
    const auto piece_marks = toml_piece_continuations(piece.text);
    // The edit left no TOML, or a value that ends elsewhere than its lines say: only the whole parse
    // of the next reader tells what the text holds.
    if (!piece_marks || *piece_marks != piece.marks) {
      forget_known_lines(text);
      return;
    }
  }
  keep_known_lines(text, marks, true, true);
}

TomlDocument::TomlDocument(std::string_view text)
    : source_(std::make_shared<const std::string>(text)), ended_with_lf_(!text.empty() && text.back() == '\n') {
  lines_ = text_lines(*source_);
  if (auto known = known_lines(text)) {
    is_toml_ = known->is_toml;
    checked_ = known->checked;
    inside_value_ = std::move(known->marks);
  } else {
    auto marks = toml_value_continuations(text);
    is_toml_ = marks.has_value();
    checked_ = true;
    inside_value_ = std::move(marks).value_or(std::vector<bool>{});
    keep_known_lines(text, inside_value_, is_toml_, true);
  }
  inside_value_.resize(lines_.size(), false);
}

TomlDocument::TomlDocument(std::string_view text, std::vector<bool> inside_value, bool is_toml)
    : source_(std::make_shared<const std::string>(text)),
      inside_value_(std::move(inside_value)),
      ended_with_lf_(!text.empty() && text.back() == '\n'),
      is_toml_(is_toml) {
  lines_ = text_lines(*source_);
  inside_value_.resize(lines_.size(), false);
}

std::string_view TomlDocument::own(std::string text) {
  owned_.push_back(std::make_shared<const std::string>(std::move(text)));
  return *owned_.back();
}

void TomlDocument::set_line(size_t i, std::string text, bool inside_value) {
  lines_[i] = own(std::move(text));
  inside_value_[i] = inside_value;
  checked_ = false;
}

void TomlDocument::replace_key_line(size_t i, std::string text) {
  size_t end = i + 1;
  while (end < lines_.size() && inside_value_[end]) ++end;
  erase_lines(i + 1, end);
  set_line(i, std::move(text));
}

TomlLine TomlDocument::line(size_t i) const {
  if (!inside_value_[i]) return classify_toml_line(lines_[i]);
  TomlLine out;
  out.kind = TomlLineKind::Other;
  out.inside_value = true;
  out.text = lines_[i];
  out.trimmed = trim_unicode(out.text);
  return out;
}

std::string TomlDocument::value_text(size_t i) const {
  std::string out(line(i).value);
  for (size_t k = i + 1; k < lines_.size() && inside_value_[k]; ++k) {
    out.push_back('\n');
    out.append(lines_[k]);
  }
  return out;
}

std::optional<size_t> TomlDocument::find_trimmed(std::string_view trimmed, size_t from) const {
  for (size_t i = from; i < lines_.size(); ++i) {
    if (!inside_value_[i] && trim_unicode(lines_[i]) == trimmed) return i;
  }
  return std::nullopt;
}

std::optional<size_t> TomlDocument::find_line(size_t begin, size_t end,
                                              const std::function<bool(const TomlLine&)>& match) const {
  for (size_t i = begin; i < end && i < lines_.size(); ++i) {
    if (match(line(i))) return i;
  }
  return std::nullopt;
}

std::optional<size_t> TomlDocument::find_key(size_t begin, size_t end, std::string_view key) const {
  return find_line(begin, end, [&](const TomlLine& l) { return l.kind == TomlLineKind::KeyValue && l.key == key; });
}

size_t TomlDocument::table_end(size_t header, const std::function<bool(const TomlLine&)>& ends) const {
  return find_line(header + 1, lines_.size(), ends).value_or(lines_.size());
}

size_t TomlDocument::table_end(size_t header) const {
  return table_end(header, [](const TomlLine& l) { return l.opens_bracket(); });
}

void TomlDocument::insert_line(size_t i, std::string text) {
  const auto at = static_cast<std::ptrdiff_t>(std::min(i, lines_.size()));
  lines_.insert(lines_.begin() + at, own(std::move(text)));
  inside_value_.insert(inside_value_.begin() + at, false);
  checked_ = false;
}

void TomlDocument::erase_lines(size_t begin, size_t end) {
  end = std::min(end, lines_.size());
  if (begin >= end) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  inside_value_.erase(inside_value_.begin() + static_cast<std::ptrdiff_t>(begin),
                      inside_value_.begin() + static_cast<std::ptrdiff_t>(end));
  checked_ = false;
}

std::optional<TomlTableSpan> TomlDocument::find_table_span(std::string_view trimmed_header) const {
  const auto first = find_trimmed(trimmed_header);
  if (!first) return std::nullopt;
  TomlTableSpan span{*first, *first, 0};
  span.end = table_end(*first, [&](const TomlLine& l) { return l.opens_bracket() && l.trimmed != trimmed_header; });
  while (auto again = find_trimmed(trimmed_header, span.last_header + 1)) {
    if (*again >= span.end) break;
    span.last_header = *again;
  }
  return span;
}

bool TomlDocument::set_table_key(const TomlTableSpan& table, const std::function<bool(const TomlLine&)>& same_key,
                                 std::string line) {
  if (auto at = find_line(table.header + 1, table.end, same_key)) {
    replace_key_line(*at, std::move(line));
    return true;
  }
  insert_line(table.end < lines_.size() ? table.end : table.last_header + 1, std::move(line));
  return false;
}

size_t TomlDocument::remove_lines(size_t begin, size_t end, const std::function<bool(const TomlLine&)>& drop) {
  std::vector<std::string_view> kept;
  std::vector<bool> kept_inside;
  kept.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i >= begin && i < end && drop(line(i))) continue;
    kept.push_back(lines_[i]);
    kept_inside.push_back(inside_value_[i]);
  }
  const size_t removed = lines_.size() - kept.size();
  if (removed) checked_ = false;
  lines_ = std::move(kept);
  inside_value_ = std::move(kept_inside);
  return removed;
}

std::string TomlDocument::text(TomlFinalLf final_lf) const {
  size_t bytes = lines_.size();
  for (std::string_view l : lines_) bytes += l.size();
  std::string out;
  out.reserve(bytes + 1);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines_[i]);
  }
  if (final_lf == TomlFinalLf::AddLikeInput) {
    if (ended_with_lf_) out.push_back('\n');
    return out;
  }
  const bool lf = final_lf == TomlFinalLf::Always || (final_lf == TomlFinalLf::LikeInput && ended_with_lf_);
  if (lf && (out.empty() || out.back() != '\n')) out.push_back('\n');
  return out;
}

std::string_view toml_text_trimmed_end(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<size_t>(t.data() + t.size() - text.data()));
}

std::string append_toml_block(std::string_view text, std::string_view separator, std::string_view block) {
  const std::string_view kept = toml_text_trimmed_end(text);
  if (kept.empty()) return std::string(block);
  return fmt::format("{}{}{}", kept, separator, block);
}

}  // namespace morvet
