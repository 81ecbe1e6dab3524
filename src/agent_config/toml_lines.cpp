// config.toml as a document of classified lines: table look-ups and line edits that keep every other line.
#include "agent_config/toml_lines.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "agent_config/toml_value.hpp"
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

// The lines inside values of the last few large texts, by their bytes: the readers and editors of one
// config.toml build a document of the same text many times over a session connect, and a file of
// megabytes takes a third of a second to parse. Small texts parse faster than they compare.
struct KnownLines {
  std::string text;
  std::vector<bool> marks;
  bool is_toml = false;
};
constexpr size_t kKnownTexts = 4;
constexpr size_t kKnownMinBytes = 64 * 1024;
std::mutex g_known_mu;
std::deque<KnownLines> g_known;

std::optional<KnownLines> known_lines(std::string_view text) {
  if (text.size() < kKnownMinBytes) return std::nullopt;
  std::lock_guard<std::mutex> g(g_known_mu);
  for (const auto& k : g_known) {
    if (k.text == text) return k;
  }
  return std::nullopt;
}

}  // namespace

void remember_toml_lines(std::string_view text, const std::vector<bool>& inside_value, bool is_toml) {
  if (text.size() < kKnownMinBytes) return;
  std::lock_guard<std::mutex> g(g_known_mu);
  for (auto it = g_known.begin(); it != g_known.end(); ++it) {
    if (it->text == text) {
      g_known.erase(it);
      break;
    }
  }
  g_known.push_front({std::string(text), inside_value, is_toml});
  if (g_known.size() > kKnownTexts) g_known.pop_back();
}

TomlDocument::TomlDocument(std::string_view text) : ended_with_lf_(!text.empty() && text.back() == '\n') {
  for (std::string_view l : text_lines(text)) lines_.emplace_back(l);
  if (auto known = known_lines(text)) {
    is_toml_ = known->is_toml;
    inside_value_ = std::move(known->marks);
  } else {
    auto marks = toml_value_continuations(text);
    is_toml_ = marks.has_value();
    inside_value_ = std::move(marks).value_or(std::vector<bool>{});
    remember_toml_lines(text, inside_value_, is_toml_);
  }
  inside_value_.resize(lines_.size(), false);
}

TomlDocument::TomlDocument(std::string_view text, std::vector<bool> inside_value, bool is_toml)
    : inside_value_(std::move(inside_value)), ended_with_lf_(!text.empty() && text.back() == '\n'), is_toml_(is_toml) {
  for (std::string_view l : text_lines(text)) lines_.emplace_back(l);
  inside_value_.resize(lines_.size(), false);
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
  lines_.insert(lines_.begin() + at, std::move(text));
  inside_value_.insert(inside_value_.begin() + at, false);
}

void TomlDocument::erase_lines(size_t begin, size_t end) {
  end = std::min(end, lines_.size());
  if (begin >= end) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  inside_value_.erase(inside_value_.begin() + static_cast<std::ptrdiff_t>(begin),
                      inside_value_.begin() + static_cast<std::ptrdiff_t>(end));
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
  std::vector<std::string> kept;
  std::vector<bool> kept_inside;
  kept.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i >= begin && i < end && drop(line(i))) continue;
    kept.push_back(std::move(lines_[i]));
    kept_inside.push_back(inside_value_[i]);
  }
  const size_t removed = lines_.size() - kept.size();
  lines_ = std::move(kept);
  inside_value_ = std::move(kept_inside);
  return removed;
}

std::string TomlDocument::text(TomlFinalLf final_lf) const {
  std::string out = join_lines(lines_);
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
