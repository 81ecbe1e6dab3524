// Session-update notifications read with simdjson's On-Demand parser. Every value of the line is read
// (and so validated), so the line is accepted only where the full parser accepts it; the members the
// translation reads are checked for repeats, which the full parser would resolve differently. Streamed
// text is taken straight from the update; any other update is converted into the same JSON values the full
// parser builds and goes through the one translation.
#include "acp/fast_parse.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>


namespace morvet {

namespace {

namespace od = simdjson::ondemand;

// Longer lines take a parser of their own, released after the line, so that a reader thread does not keep
// the parser's buffers for its largest line.
constexpr size_t kKeptParserMaxLine = 64u << 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a text is the name `lit`: the length first, then bytes of a known count, which the compiler
// compares in place instead of calling memcmp for each of the many names a key is tested against.
template <size_t N>
bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

bool is_update_method(std::string_view m) {
  return is(m, "session/update") || is(m, "_z.od/session/update") || is(m, "_z.od/session_notification");
}

// A member's key, unescaped (and its escapes checked) by the parser.
bool read_key(od::field& field, std::string_view& key) { return !field.unescaped_key().get(key); }

// A string value's text, unescaped by the parser, which declines a bad escape or a lone surrogate.
bool read_string(od::value& v, std::string_view& out) { return !v.get_string().get(out); }

// A JSON number as the full parser stores it: non-negative integers unsigned, negative ones signed, the
// rest double. Declines what that parser would read another way (integers beyond 64 bits, which it reads
// as double; doubles out of range).
bool number_json(std::string_view tok, Json& out) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' || tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  const char* p = tok.data();
  const char* e = p + tok.size();
  const bool negative = p < e && *p == '-';
  if (negative) ++p;
  if (p == e) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < e && is_digit(*p)) ++p;
  } else {
    return false;
  }
  bool integral = true;
  if (p < e && *p == '.') {
    integral = false;
    ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p != e) return false;
  const char* b = tok.data();
  if (integral && negative) {
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    out = v;
  } else if (integral) {
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    out = v;
  } else {
    double v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
    out = v;
  }
  return true;
}

// Converts a value into the JSON value the full parser gives; false on anything invalid or uncertain (a
// repeated key in an object, which that parser resolves by keeping the last value in the first place).
bool to_json_value(od::value v, Json& out) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // Sized once: growing the members one by one costs more than counting them first.
      size_t count = 0;
      if (o.count_fields().get(count)) return false;
      members.reserve(count);
      for (auto f : o) {
        od::field field;
        std::string_view key;
        if (std::move(f).get(field) || !read_key(field, key)) return false;
        auto [it, fresh] = members.emplace(std::string(key), Json());
        if (!fresh || !to_json_value(field.value(), it->second)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      size_t count = 0;
      if (a.count_elements().get(count)) return false;
      items.reserve(count);
      for (auto el : a) {
        od::value item;
        if (std::move(el).get(item)) return false;
        items.emplace_back();
        if (!to_json_value(item, items.back())) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (!read_string(v, s)) return false;
      out = std::string(s);
      return true;
    }
    case od::json_type::number: return number_json(v.raw_json_token(), out);
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out = b;
      return true;
    }
    case od::json_type::null: {
      bool null = false;
      if (v.is_null().get(null) || !null) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

// Reads a value the translation does not look at, validating it as the full parser would.
bool skip_value(od::value v) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto f : o) {
        od::field field;
        std::string_view key;
        if (std::move(f).get(field) || !read_key(field, key) || !skip_value(field.value())) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto el : a) {
        od::value item;
        if (std::move(el).get(item) || !skip_value(item)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return read_string(v, s);
    }
    case od::json_type::number: {
      Json n;
      return number_json(v.raw_json_token(), n);
    }
    case od::json_type::boolean: {
      bool b = false;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      return !v.is_null().get(null) && null;
    }
  }
  return false;
}

// The members of an object value, each handed on by its key, read once: a second sight of the member
// declines (the full parser would keep another of the values); a value of another type is only validated.
template <class OnField>
bool read_object_once(od::value v, bool& seen, OnField&& on_field) {
  if (seen) return false;
  seen = true;
  od::json_type type;
  if (v.type().get(type)) return false;
  if (type != od::json_type::object) return skip_value(v);
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto f : o) {
    od::field field;
    std::string_view key;
    if (std::move(f).get(field) || !read_key(field, key) || !on_field(key, field.value())) return false;
  }
  return true;
}

// The keys of the objects open while a value is checked, for the repeat test; kept between lines.
using KeyStack = std::vector<std::string_view>;

// Objects with more keys than this are left to the full parse rather than tested pair by pair.
constexpr size_t kMaxCheckedKeys = 256;

// Records `key` for the object whose keys start at `from`; false when the object already has it.
bool fresh_key(KeyStack& keys, size_t from, std::string_view key) {
  const size_t n = keys.size();
  if (n - from >= kMaxCheckedKeys) return false;
  const std::string_view* k = keys.data();
  for (size_t i = from; i < n; ++i) {
    // The length and the first byte tell most keys apart without comparing the rest.
    if (k[i].size() == key.size() &&
        (key.empty() || (k[i][0] == key[0] && std::memcmp(k[i].data(), key.data(), key.size()) == 0))) {
      return false;
    }
  }
  keys.push_back(key);
  return true;
}

// Reads a value as skip_value does and also declines a key repeated in any of its objects, so that the
// value's text, parsed later, gives exactly what the full parser gives.
bool check_value(od::value v, KeyStack& keys) {
  od::json_type type;
  if (v.type().get(type)) return false;
  if (type == od::json_type::object) {
    od::object o;
    if (v.get_object().get(o)) return false;
    const size_t from = keys.size();
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key) || !fresh_key(keys, from, key) ||
          !check_value(field.value(), keys)) {
        return false;
      }
    }
    keys.resize(from);
    return true;
  }
  if (type == od::json_type::array) {
    od::array a;
    if (v.get_array().get(a)) return false;
    for (auto el : a) {
      od::value item;
      if (std::move(el).get(item) || !check_value(item, keys)) return false;
    }
    return true;
  }
  return skip_value(v);
}

// A member the translation reads: its text when it is a string; `present` tells an absent member from
// one that is not a string (which hides the member's alternative spelling). The text stays in the line or
// the parser's buffer until the events are made.
struct TextMember {
  bool present = false;
  bool is_text = false;
  std::string_view text;

  bool read(od::value v) {
    if (present) return false;
    present = true;
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::string) return skip_value(v);
    is_text = true;
    return read_string(v, text);
  }
  std::string_view text_or_empty() const { return is_text ? text : std::string_view(); }
  std::optional<std::string> opt() const {
    return is_text ? std::optional<std::string>(std::in_place, text) : std::nullopt;
  }

  // The same, with a value of another type checked for repeated keys.
  bool read_checked(od::value v, KeyStack& keys) {
    if (present) return false;
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::string) {
      present = true;
      return check_value(v, keys);
    }
    return read(v);
  }
};

// The text from `start` to where the reading of the document now stands, without the white space before it.
bool text_to_here(od::document& doc, const char* start, std::string_view& out) {
  const char* end = nullptr;
  if (doc.current_location().get(end) || end < start) return false;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r')) --end;
  out = std::string_view(start, static_cast<size_t>(end - start));
  return true;
}

// The members of a tool-call or plan update that their translation reads. The update object and a plan's
// entries are handed on as their checked text; only the few texts the events carry are copied out.
struct ToolOrPlanUpdate {
  TextMember kind, kind_alt, tool_call_id, title, tool_kind, status, plan_content, plan_content_alt, content;
  bool entries_seen = false;
  bool entries_is_text = false;  // an object or array, kept as text; any other value is built at once
  std::string_view entries_text;
  Json entries_value;

  bool read(od::document& doc, od::object o, KeyStack& keys) {
    const size_t from = keys.size();
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key) || !fresh_key(keys, from, key)) return false;
      od::value v = field.value();
      bool ok = true;
      if (is(key, "sessionUpdate")) ok = kind.read_checked(v, keys);
      else if (is(key, "session_update")) ok = kind_alt.read_checked(v, keys);
      else if (is(key, "toolCallId")) ok = tool_call_id.read_checked(v, keys);
      else if (is(key, "title")) ok = title.read_checked(v, keys);
      else if (is(key, "kind")) ok = tool_kind.read_checked(v, keys);
      else if (is(key, "status")) ok = status.read_checked(v, keys);
      else if (is(key, "planContent")) ok = plan_content.read_checked(v, keys);
      else if (is(key, "plan_content")) ok = plan_content_alt.read_checked(v, keys);
      else if (is(key, "content")) ok = content.read_checked(v, keys);
      else if (is(key, "entries")) ok = read_entries(doc, v, keys);
      else ok = check_value(v, keys);
      if (!ok) return false;
    }
    keys.resize(from);
    return true;
  }

  bool read_entries(od::document& doc, od::value v, KeyStack& keys) {
    if (entries_seen) return false;
    entries_seen = true;
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::object && type != od::json_type::array) return to_json_value(v, entries_value);
    entries_is_text = true;
    const char* start = v.raw_json_token().data();
    return check_value(v, keys) && text_to_here(doc, start, entries_text);
  }

  // planContent, else plan_content, else content: the first present, as a text when it is one.
  std::optional<std::string> plan_text() const {
    if (plan_content.present) return plan_content.opt();
    return plan_content_alt.present ? plan_content_alt.opt() : content.opt();
  }
};

// The first present of two spellings, as a text when it is a string.
std::optional<std::string> first_text(const TextMember& a, const TextMember& b) {
  return a.present ? a.opt() : b.opt();
}

// A member's text, or the empty text.
std::string text_of(const TextMember& m) { return m.is_text ? std::string(m.text) : std::string(); }

// The members of a streamed-text update that its translation reads.
struct ChunkUpdate {
  TextMember kind, kind_alt, content_text, text, message_id, message_id_alt;
  bool content_seen = false;

  bool read(od::object o) {
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key)) return false;
      od::value v = field.value();
      bool ok = true;
      if (is(key, "sessionUpdate")) ok = kind.read(v);
      else if (is(key, "session_update")) ok = kind_alt.read(v);
      else if (is(key, "content")) ok = read_content(v);
      else if (is(key, "text")) ok = text.read(v);
      else if (is(key, "messageId")) ok = message_id.read(v);
      else if (is(key, "message_id")) ok = message_id_alt.read(v);
      else ok = skip_value(v);
      if (!ok) return false;
    }
    return true;
  }

  bool read_content(od::value v) {
    return read_object_once(v, content_seen, [&](std::string_view key, od::value value) {
      return is(key, "text") ? content_text.read(value) : skip_value(value);
    });
  }
};

// The members of a params' "_meta" that the context size is read from; the rest is only validated. A
// repeat of either spelling declines, as the full parser would keep another of the values.
struct MetaTotal {
  bool seen = false;
  bool camel_seen = false, snake_seen = false;
  Json camel, snake;

  bool read(od::value v) {
    return read_object_once(v, seen, [&](std::string_view key, od::value value) {
      if (is(key, "totalTokens")) return read_total(value, camel_seen, camel);
      if (is(key, "total_tokens")) return read_total(value, snake_seen, snake);
      return skip_value(value);
    });
  }
  static bool read_total(od::value v, bool& member_seen, Json& out) {
    if (member_seen) return false;
    member_seen = true;
    return to_json_value(v, out);
  }
  // The first present spelling, whatever its value; nothing without "_meta" or outside an object.
  const Json* total() const { return camel_seen ? &camel : snake_seen ? &snake : nullptr; }
};

// A new event of kind T at the end of `events`, made in place: an event is moved often enough on its way
// to the session.
template <class T>
T& add_event(std::vector<AcpEvent>& events) {
  return std::get<T>(events.emplace_back(AcpEvent::Variant(std::in_place_type<T>)).value);
}

enum class Outcome { kDone, kDecline, kOtherKind };

// How a line's params are read: for streamed text alone, for a tool call or plan alone (either gives
// kOtherKind for any other kind of update), or converted whole and translated.
enum class ReadMode { kChunk, kToolOrPlan, kWhole };

// One line read as a session-update notification.
class LineReader {
 public:
  LineReader(od::document& doc, ReadMode mode, KeyStack& keys) : doc_(doc), mode_(mode), keys_(keys) {}

  Outcome read(SessionUpdateEvents& out) {
    od::object root;
    if (doc_.get_object().get(root)) return Outcome::kDecline;
    bool method_seen = false, method_ok = false, params_seen = false;
    Outcome params_outcome = Outcome::kDecline;
    for (auto f : root) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key)) return Outcome::kDecline;
      if (is(key, "id")) return Outcome::kDecline;  // replies and requests: the full path
      if (is(key, "method")) {
        std::string_view m;
        od::value mv = field.value();
        if (method_seen || !read_string(mv, m)) return Outcome::kDecline;
        method_seen = true;
        method_ok = is_update_method(m);
        if (!method_ok) return Outcome::kDecline;
      } else if (is(key, "params")) {
        if (params_seen) return Outcome::kDecline;
        params_seen = true;
        params_outcome = mode_ == ReadMode::kChunk        ? chunk_params(field.value(), out)
                         : mode_ == ReadMode::kToolOrPlan ? tool_or_plan_params(field.value(), out)
                                                          : whole_params(field.value(), out);
        if (params_outcome != Outcome::kDone) return params_outcome;
      } else if (!skip_value(field.value())) {
        return Outcome::kDecline;
      }
    }
    if (!method_ok || !params_seen) return Outcome::kDecline;
    // Anything after the root object makes the line invalid JSON.
    if (!doc_.current_location().error()) return Outcome::kDecline;
    return Outcome::kDone;
  }

 private:
  Outcome whole_params(od::value v, SessionUpdateEvents& out) {
    Json params;
    if (!to_json_value(v, params)) return Outcome::kDecline;
    out = translate_session_update(std::move(params));
    return Outcome::kDone;
  }

  Outcome chunk_params(od::value v, SessionUpdateEvents& out) {
    od::object o;
    if (v.get_object().get(o)) return Outcome::kDecline;
    TextMember sid, sid_alt;
    ChunkUpdate up;
    bool update_seen = false;
    MetaTotal meta;
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key)) return Outcome::kDecline;
      od::value fv = field.value();
      bool ok = true;
      if (is(key, "sessionId")) {
        ok = sid.read(fv);
      } else if (is(key, "session_id")) {
        ok = sid_alt.read(fv);
      } else if (is(key, "update")) {
        od::json_type type;
        if (update_seen || fv.type().get(type)) return Outcome::kDecline;
        if (type != od::json_type::object) return Outcome::kOtherKind;
        od::object uo;
        ok = !fv.get_object().get(uo) && up.read(uo);
        update_seen = true;
      } else if (is(key, "_meta")) {
        ok = meta.read(fv);
      } else {
        ok = skip_value(fv);
      }
      if (!ok) return Outcome::kDecline;
    }
    if (!update_seen) return Outcome::kOtherKind;
    const std::string_view kind = (up.kind.present ? up.kind : up.kind_alt).text_or_empty();
    const bool thought = !is(kind, "agent_message_chunk");
    if (thought && !is(kind, "agent_thought_chunk") && !is(kind, "thought")) return Outcome::kOtherKind;
    // A thought's text may also stand in the update itself; an empty thought gives no event.
    const TextMember& text = !thought || up.content_text.is_text ? up.content_text : up.text;
    out.session_id = first_text(sid, sid_alt);
    out.kind.assign(kind);
    if (!thought || !text.text_or_empty().empty()) {
      auto& c = add_event<AcpEvent::MessageChunk>(out.events);
      c.text = text_of(text);
      c.message_id = thought ? first_text(up.message_id, up.message_id_alt) : up.message_id.opt();
      c.thought = thought;
    }
    add_context_size_total(meta.total(), out.events);
    return Outcome::kDone;
  }

  Outcome tool_or_plan_params(od::value v, SessionUpdateEvents& out) {
    od::object o;
    if (v.get_object().get(o)) return Outcome::kDecline;
    keys_.clear();
    TextMember sid, sid_alt;
    ToolOrPlanUpdate up;
    bool update_seen = false;
    std::string_view update_text;
    MetaTotal meta;
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || !read_key(field, key) || !fresh_key(keys_, 0, key)) {
        return Outcome::kDecline;
      }
      od::value fv = field.value();
      bool ok = true;
      if (is(key, "sessionId")) {
        ok = sid.read_checked(fv, keys_);
      } else if (is(key, "session_id")) {
        ok = sid_alt.read_checked(fv, keys_);
      } else if (is(key, "update")) {
        od::json_type type;
        if (fv.type().get(type)) return Outcome::kDecline;
        if (type != od::json_type::object) return Outcome::kOtherKind;
        const char* start = fv.raw_json_token().data();
        od::object uo;
        ok = !fv.get_object().get(uo) && up.read(doc_, uo, keys_) && text_to_here(doc_, start, update_text);
        update_seen = true;
      } else if (is(key, "_meta")) {
        ok = meta.read(fv);
      } else {
        ok = check_value(fv, keys_);
      }
      if (!ok) return Outcome::kDecline;
    }
    if (!update_seen) return Outcome::kOtherKind;
    const std::string_view kind = (up.kind.present ? up.kind : up.kind_alt).text_or_empty();
    if (is(kind, "tool_call") || is(kind, "tool_call_update")) {
      auto& t = add_event<AcpEvent::ToolCall>(out.events);
      t.tool_call_id = text_of(up.tool_call_id);
      t.title = text_of(up.title);
      t.kind = text_of(up.tool_kind);
      t.status = text_of(up.status);
      t.update = DeferredJson::from_checked_text(std::string(update_text));
    } else if (is(kind, "plan")) {
      auto& p = add_event<AcpEvent::Plan>(out.events);
      if (!up.entries_seen) p.entries = Json::array();
      else if (up.entries_is_text) p.entries = DeferredJson::from_checked_text(std::string(up.entries_text));
      else p.entries = std::move(up.entries_value);
      p.plan = up.plan_text();
    } else {
      return Outcome::kOtherKind;
    }
    out.session_id = first_text(sid, sid_alt);
    out.kind.assign(kind);
    add_context_size_total(meta.total(), out.events);
    return Outcome::kDone;
  }

  od::document& doc_;
  ReadMode mode_;
  KeyStack& keys_;
};

// A line copied into a buffer with the padding the parser reads past the end.
struct PaddedLine {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;

  void assign(std::string_view line) {
    const size_t need = line.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity) {
      capacity = std::max(need, capacity * 2);
      data = std::make_unique<char[]>(capacity);
    }
    std::memcpy(data.get(), line.data(), line.size());
    std::memset(data.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  }
};

bool contains(std::string_view s, std::string_view needle) {
  return ::memmem(s.data(), s.size(), needle.data(), needle.size()) != nullptr;
}

// Where the text after the first `"sessionUpdate"` in the line starts. The search goes by the key's capital
// letter, which is rare in the rest of a line, instead of a general substring search.
size_t after_kind_key(std::string_view line) {
  constexpr std::string_view key = "\"sessionUpdate\"";
  constexpr size_t capital = 8;  // the "U"
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  if (line.size() < key.size()) return std::string_view::npos;
  for (const char* p = begin + capital; p < end;) {
    const char* u = static_cast<const char*>(std::memchr(p, 'U', static_cast<size_t>(end - p)));
    if (!u) break;
    const char* start = u - capital;
    if (static_cast<size_t>(end - start) >= key.size() && std::memcmp(start, key.data(), key.size()) == 0) {
      return static_cast<size_t>(start - begin) + key.size();
    }
    p = u + 1;
  }
  return std::string_view::npos;
}

// How a line is likely read, from the text after its first "sessionUpdate" key (or, without one, from
// the kind names it holds). Only a guess: the reading itself decides.
ReadMode guess_mode(std::string_view line) {
  if (const size_t after = after_kind_key(line); after != std::string_view::npos) {
    size_t i = after;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n' || line[i] == ':')) {
      ++i;
    }
    if (i < line.size() && line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      const std::string_view kind = line.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
      if (is(kind, "agent_message_chunk") || is(kind, "agent_thought_chunk")) return ReadMode::kChunk;
      if (is(kind, "tool_call") || is(kind, "tool_call_update") || is(kind, "plan")) return ReadMode::kToolOrPlan;
      return ReadMode::kWhole;
    }
  }
  if (contains(line, "_chunk\"")) return ReadMode::kChunk;
  if (contains(line, "\"tool_call") || contains(line, "\"plan\"")) return ReadMode::kToolOrPlan;
  return ReadMode::kWhole;
}

Outcome read_with(od::parser& parser, const char* data, size_t len, size_t capacity, ReadMode mode, KeyStack& keys,
                  SessionUpdateEvents& out) {
  od::document doc;
  if (parser.iterate(data, len, capacity).get(doc)) return Outcome::kDecline;
  return LineReader(doc, mode, keys).read(out);
}

// `padded`: the line is followed by the padding the parser reads past its end, and is read where it lies.
bool read_line(od::parser& parser, PaddedLine& buf, std::string_view line, bool padded, SessionUpdateEvents& out) {
  thread_local KeyStack keys;
  out.session_id.reset();
  out.events.clear();
  out.kind.clear();
  const char* data = line.data();
  size_t capacity = line.size() + simdjson::SIMDJSON_PADDING;
  if (!padded) {
    buf.assign(line);
    data = buf.data.get();
    capacity = buf.capacity;
  }
  // Streamed text, tool calls and plans are read directly; a line that only looked like one of them is
  // read again whole.
  const ReadMode mode = guess_mode(line);
  Outcome r = read_with(parser, data, line.size(), capacity, mode, keys, out);
  if (r == Outcome::kOtherKind) r = read_with(parser, data, line.size(), capacity, ReadMode::kWhole, keys, out);
  return r == Outcome::kDone;
}

bool read_update(std::string_view line, bool padded, SessionUpdateEvents& out) {
  if (line.size() > kKeptParserMaxLine) {
    od::parser parser;
    PaddedLine buf;
    return read_line(parser, buf, line, padded, out);
  }
  thread_local od::parser parser;
  thread_local PaddedLine buf;
  return read_line(parser, buf, line, padded, out);
}

Json checked_text_json(od::parser& parser, PaddedLine& buf, std::string_view text) {
  buf.assign(text);
  od::document doc;
  od::value v;
  Json out;
  if (!parser.iterate(buf.data.get(), text.size(), buf.capacity).get(doc) && !doc.get_value().get(v) &&
      to_json_value(v, out) && doc.current_location().error()) {
    return out;
  }
  // Not expected for a text this reader checked; the full parser gives the same value for any such text.
  Json full = Json::parse(text, nullptr, false);
  return full.is_discarded() ? Json() : full;
}

}  // namespace

static_assert(kFastParsePadding >= simdjson::SIMDJSON_PADDING);

bool read_fast_session_update(std::string_view line, SessionUpdateEvents& out) { return read_update(line, false, out); }

bool read_padded_session_update(std::string_view line, SessionUpdateEvents& out) {
  return read_update(line, true, out);
}

std::optional<SessionUpdateEvents> read_fast_session_update(std::string_view line) {
  SessionUpdateEvents out;
  if (!read_fast_session_update(line, out)) return std::nullopt;
  return out;
}

bool is_valid_utf8_line(std::string_view line) { return simdjson::validate_utf8(line.data(), line.size()); }

Json json_from_checked_text(std::string_view text) {
  if (text.size() > kKeptParserMaxLine) {
    od::parser parser;
    PaddedLine buf;
    return checked_text_json(parser, buf, text);
  }
  thread_local od::parser parser;
  thread_local PaddedLine buf;
  return checked_text_json(parser, buf, text);
}

}  // namespace morvet
