// Session-update notifications read in one pass over the line, as strictly as the full parser reads it:
// every value of the line is read (and so validated), so the line is accepted only where the full parser
// accepts it; the members the translation reads are checked for repeats, which the full parser would
// resolve differently. Streamed text is taken straight from the update; tool calls and plans hand on their
// validated text, where a repeated key is left to the full parser when the value is built; any other
// update is converted into the same JSON values the full parser builds and goes through the one
// translation.
#include "acp/fast_parse.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/json_write.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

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

// JSON white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Four hex digits at `p` (which has at least four bytes) as a code unit.
bool hex4(const char* p, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Nesting deeper than this is left to the full parse.
constexpr size_t kMaxDepth = 1024;

enum class Kind { kObject, kArray, kString, kNumber, kLiteral, kBad };

// One pass over a JSON text that is well-formed UTF-8, strict as the full parser is: each call reads one
// token or value and is false on anything that parser refuses. A string without escapes is handed on as
// it lies in the text; one with escapes is decoded into `scratch`, which is sized once so that what it
// handed on stays where it is until the next text.
class Scanner {
 public:
  Scanner(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {
    scratch_.clear();
    scratch_.reserve(text.size());
  }

  // The kind of the next value, after white space.
  Kind peek() {
    skip_space();
    if (p_ == end_) return Kind::kBad;
    switch (*p_) {
      case '{': return Kind::kObject;
      case '[': return Kind::kArray;
      case '"': return Kind::kString;
      case 't':
      case 'f':
      case 'n': return Kind::kLiteral;
      default: return *p_ == '-' || is_digit(*p_) ? Kind::kNumber : Kind::kBad;
    }
  }
  // Where the scan stands: just past the last value read (or at the white space peeked over).
  const char* here() const { return p_; }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // A string value (the next value must be one).
  bool string(std::string_view& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = ++p_;
    p_ = plain_json_run_end(p_, end_);
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(begin, static_cast<size_t>(p_ - begin));
      ++p_;
      return true;
    }
    const size_t from = scratch_.size();
    scratch_.append(begin, static_cast<size_t>(p_ - begin));
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
          p_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, cp);
          break;
        }
        default: return false;
      }
      const char* run = p_;
      p_ = plain_json_run_end(p_, end_);
      scratch_.append(run, static_cast<size_t>(p_ - run));
    }
    ++p_;
    out = std::string_view(scratch_.data() + from, scratch_.size() - from);
    return true;
  }

  // A number's text (the next value must be one); number_json checks its form.
  std::string_view number_token() {
    peek();
    const char* const begin = p_;
    while (p_ < end_ && (is_digit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
    return std::string_view(begin, static_cast<size_t>(p_ - begin));
  }

  // true, false or null (the next value must be one of them).
  bool literal(Json& out) {
    peek();
    const size_t left = static_cast<size_t>(end_ - p_);
    if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
      out = true;
      p_ += 4;
    } else if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
      out = false;
      p_ += 5;
    } else if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
      out = nullptr;
      p_ += 4;
    } else {
      return false;
    }
    return true;
  }

  // The members of an object (the next value must be one): `on_field(key)` reads the member's value.
  template <class OnField>
  bool object(OnField&& on_field) {
    return elements(Kind::kObject, '}', [&] {
      std::string_view key;
      return string(key) && punct(':') && on_field(key);
    });
  }
  // The items of an array (the next value must be one): `on_item()` reads each.
  template <class OnItem>
  bool array(OnItem&& on_item) {
    return elements(Kind::kArray, ']', on_item);
  }
  // The elements of a container of `kind` up to its `close`, one `on_element()` each.
  template <class OnElement>
  bool elements(Kind kind, char close, OnElement&& on_element) {
    if (peek() != kind || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (peek() == Kind::kBad && p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!on_element()) return false;
      if (punct(',')) continue;
      if (!punct(close)) return false;
      --depth_;
      return true;
    }
  }

 private:
  // Compact JSON has no white space between its tokens, so one test of the next byte usually settles it.
  void skip_space() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && is_space(*p_)) ++p_;
  }
  // The punctuation `c` next, after white space, taken.
  bool punct(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string& scratch_;
  size_t depth_ = 0;
};

// Converts a value into the JSON value the full parser gives; false on anything invalid or uncertain (a
// repeated key in an object, which that parser resolves by keeping the last value in the first place).
bool to_json_value(Scanner& s, Json& out) {
  switch (s.peek()) {
    case Kind::kObject: {
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      return s.object([&](std::string_view key) {
        auto [it, fresh] = members.emplace(std::string(key), Json());
        return fresh && to_json_value(s, it->second);
      });
    }
    case Kind::kArray: {
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      return s.array([&] {
        items.emplace_back();
        return to_json_value(s, items.back());
      });
    }
    case Kind::kString: {
      std::string_view text;
      if (!s.string(text)) return false;
      out = std::string(text);
      return true;
    }
    case Kind::kNumber: return number_json(s.number_token(), out);
    case Kind::kLiteral: return s.literal(out);
    case Kind::kBad: return false;
  }
  return false;
}

// Reads a value the translation does not look at, validating it as the full parser would.
bool skip_value(Scanner& s) {
  switch (s.peek()) {
    case Kind::kObject: return s.object([&](std::string_view) { return skip_value(s); });
    case Kind::kArray: return s.array([&] { return skip_value(s); });
    case Kind::kString: {
      std::string_view text;
      return s.string(text);
    }
    case Kind::kNumber:
    case Kind::kLiteral: {
      Json scalar;
      return to_json_value(s, scalar);
    }
    case Kind::kBad: return false;
  }
  return false;
}

// The members of an object value, each handed on by its key, read once: a second sight of the member
// declines (the full parser would keep another of the values); a value of another type is only validated.
template <class OnField>
bool read_object_once(Scanner& s, bool& seen, OnField&& on_field) {
  if (seen) return false;
  seen = true;
  if (s.peek() != Kind::kObject) return skip_value(s);
  return s.object(on_field);
}

// A member the translation reads: its text when it is a string; `present` tells an absent member from
// one that is not a string (which hides the member's alternative spelling). The text stays in the line or
// the scanner's buffer until the events are made.
struct TextMember {
  bool present = false;
  bool is_text = false;
  std::string_view text;

  bool read(Scanner& s) {
    if (present) return false;
    present = true;
    if (s.peek() != Kind::kString) return skip_value(s);
    is_text = true;
    return s.string(text);
  }
  std::string_view text_or_empty() const { return is_text ? text : std::string_view(); }
  std::optional<std::string> opt() const {
    return is_text ? std::optional<std::string>(std::in_place, text) : std::nullopt;
  }
};

// The text of a value read from `start` (where the value begins) to where the scan now stands.
std::string_view text_from(const Scanner& s, const char* start) {
  return std::string_view(start, static_cast<size_t>(s.here() - start));
}

// The members of a tool-call or plan update that their translation reads. The update object and a plan's
// entries are handed on as their checked text; only the few texts the events carry are copied out.
struct ToolOrPlanUpdate {
  TextMember kind, kind_alt, tool_call_id, title, tool_kind, status, plan_content, plan_content_alt, content;
  bool entries_seen = false;
  bool entries_is_text = false;  // an object or array, kept as text; any other value is built at once
  std::string_view entries_text;
  Json entries_value;

  bool read(Scanner& s) {
    return s.object([&](std::string_view key) {
      if (is(key, "sessionUpdate")) return kind.read(s);
      if (is(key, "session_update")) return kind_alt.read(s);
      if (is(key, "toolCallId")) return tool_call_id.read(s);
      if (is(key, "title")) return title.read(s);
      if (is(key, "kind")) return tool_kind.read(s);
      if (is(key, "status")) return status.read(s);
      if (is(key, "planContent")) return plan_content.read(s);
      if (is(key, "plan_content")) return plan_content_alt.read(s);
      if (is(key, "content")) return content.read(s);
      if (is(key, "entries")) return read_entries(s);
      return skip_value(s);
    });
  }

  bool read_entries(Scanner& s) {
    if (entries_seen) return false;
    entries_seen = true;
    const Kind type = s.peek();
    if (type != Kind::kObject && type != Kind::kArray) return to_json_value(s, entries_value);
    entries_is_text = true;
    const char* start = s.here();
    if (!skip_value(s)) return false;
    entries_text = text_from(s, start);
    return true;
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

  bool read(Scanner& s) {
    return s.object([&](std::string_view key) {
      if (is(key, "sessionUpdate")) return kind.read(s);
      if (is(key, "session_update")) return kind_alt.read(s);
      if (is(key, "content")) return read_content(s);
      if (is(key, "text")) return text.read(s);
      if (is(key, "messageId")) return message_id.read(s);
      if (is(key, "message_id")) return message_id_alt.read(s);
      return skip_value(s);
    });
  }

  bool read_content(Scanner& s) {
    return read_object_once(
        s, content_seen, [&](std::string_view key) { return is(key, "text") ? content_text.read(s) : skip_value(s); });
  }
};

// The members of a params' "_meta" that the context size is read from; the rest is only validated. A
// repeat of either spelling declines, as the full parser would keep another of the values.
struct MetaTotal {
  bool seen = false;
  bool camel_seen = false, snake_seen = false;
  Json camel, snake;

  bool read(Scanner& s) {
    return read_object_once(s, seen, [&](std::string_view key) {
      if (is(key, "totalTokens")) return read_total(s, camel_seen, camel);
      if (is(key, "total_tokens")) return read_total(s, snake_seen, snake);
      return skip_value(s);
    });
  }
  static bool read_total(Scanner& s, bool& member_seen, Json& out) {
    if (member_seen) return false;
    member_seen = true;
    return to_json_value(s, out);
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
  LineReader(Scanner& s, ReadMode mode) : s_(s), mode_(mode) {}

  Outcome read(SessionUpdateEvents& out) {
    bool method_seen = false, method_ok = false, params_seen = false;
    Outcome params_outcome = Outcome::kDecline;
    const bool ok = s_.object([&](std::string_view key) {
      if (is(key, "id")) return false;  // replies and requests: the full path
      if (is(key, "method")) {
        std::string_view m;
        if (method_seen || !s_.string(m)) return false;
        method_seen = true;
        method_ok = is_update_method(m);
        return method_ok;
      }
      if (is(key, "params")) {
        if (params_seen) return false;
        params_seen = true;
        params_outcome = mode_ == ReadMode::kChunk        ? chunk_params(out)
                         : mode_ == ReadMode::kToolOrPlan ? tool_or_plan_params(out)
                                                          : whole_params(out);
        return params_outcome == Outcome::kDone;
      }
      return skip_value(s_);
    });
    if (!ok) return params_outcome == Outcome::kOtherKind ? Outcome::kOtherKind : Outcome::kDecline;
    if (!method_ok || !params_seen) return Outcome::kDecline;
    // Anything after the root object makes the line invalid JSON.
    return s_.at_end() ? Outcome::kDone : Outcome::kDecline;
  }

 private:
  Outcome whole_params(SessionUpdateEvents& out) {
    Json params;
    if (!to_json_value(s_, params)) return Outcome::kDecline;
    out = translate_session_update(std::move(params));
    return Outcome::kDone;
  }

  // What the params object around an update holds besides the update itself.
  struct ParamsRead {
    TextMember sid, sid_alt;
    MetaTotal meta;
    bool update_seen = false;
    Outcome stop = Outcome::kDecline;  // the outcome when the object's read fails
  };

  // The params object: the session ids, the `_meta` and, once, the update, read by `read_update` (an
  // update that is no object ends the read: declined when malformed, else another kind).
  template <class ReadUpdate>
  bool params(ParamsRead& p, ReadUpdate&& read_update) {
    return s_.object([&](std::string_view key) {
      if (is(key, "sessionId")) return p.sid.read(s_);
      if (is(key, "session_id")) return p.sid_alt.read(s_);
      if (is(key, "update")) {
        if (p.update_seen) return false;
        if (s_.peek() != Kind::kObject) {
          p.stop = s_.peek() == Kind::kBad ? Outcome::kDecline : Outcome::kOtherKind;
          return false;
        }
        p.update_seen = true;
        return read_update();
      }
      if (is(key, "_meta")) return p.meta.read(s_);
      return skip_value(s_);
    });
  }

  Outcome chunk_params(SessionUpdateEvents& out) {
    ParamsRead p;
    ChunkUpdate up;
    if (!params(p, [&] { return up.read(s_); })) return p.stop;
    if (!p.update_seen) return Outcome::kOtherKind;
    const std::string_view kind = (up.kind.present ? up.kind : up.kind_alt).text_or_empty();
    const bool thought = !is(kind, "agent_message_chunk");
    if (thought && !is(kind, "agent_thought_chunk") && !is(kind, "thought")) return Outcome::kOtherKind;
    // A thought's text may also stand in the update itself; an empty thought gives no event.
    const TextMember& text = !thought || up.content_text.is_text ? up.content_text : up.text;
    out.session_id = first_text(p.sid, p.sid_alt);
    out.kind.assign(kind);
    if (!thought || !text.text_or_empty().empty()) {
      auto& c = add_event<AcpEvent::MessageChunk>(out.events);
      chunk_text_ = text.text_or_empty();
      c.text = text_of(text);
      c.message_id = thought ? first_text(up.message_id, up.message_id_alt) : up.message_id.opt();
      c.thought = thought;
    }
    add_context_size_total(p.meta.total(), out.events);
    return Outcome::kDone;
  }

  Outcome tool_or_plan_params(SessionUpdateEvents& out) {
    ParamsRead p;
    ToolOrPlanUpdate up;
    std::string_view update_text;
    const bool ok = params(p, [&] {
      const char* start = s_.here();
      if (!up.read(s_)) return false;
      update_text = text_from(s_, start);
      return true;
    });
    if (!ok) return p.stop;
    if (!p.update_seen) return Outcome::kOtherKind;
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
    out.session_id = first_text(p.sid, p.sid_alt);
    out.kind.assign(kind);
    add_context_size_total(p.meta.total(), out.events);
    return Outcome::kDone;
  }

  Scanner& s_;
  ReadMode mode_;
  std::string_view chunk_text_;

 public:
  // The text of the chunk a chunk line gave, as the scan found it (in the line when it had nothing to
  // decode); empty when it gave none.
  std::string_view chunk_text() const { return chunk_text_; }
};

// The last chunk line read, cut around its text. A stream's chunk lines differ only in their text, so a
// line with the same bytes before and after its text, whose text has nothing to decode, reads as that
// line did with its own text: the bytes the scan reads are the same but for the text's, which hold no
// quote, backslash or control character, and the text is read nowhere but into the chunk. Only a line
// that gave one chunk and nothing else (no context size) is kept.
class ChunkShape {
 public:
  // The events of `line` when it has the kept shape.
  bool read(std::string_view line, SessionUpdateEvents& out) const {
    if (!kept_ || line.size() <= head_.size() + tail_.size()) return false;
    if (std::memcmp(line.data(), head_.data(), head_.size()) != 0 ||
        std::memcmp(line.data() + line.size() - tail_.size(), tail_.data(), tail_.size()) != 0) {
      return false;
    }
    const char* text = line.data() + head_.size();
    const char* text_end = line.data() + line.size() - tail_.size();
    if (plain_json_run_end(text, text_end) != text_end) return false;
    out.session_id = session_id_;
    out.kind = kind_;
    auto& c = add_event<AcpEvent::MessageChunk>(out.events);
    c.text.assign(text, static_cast<size_t>(text_end - text));
    c.message_id = message_id_;
    c.thought = thought_;
    return true;
  }
  // Keeps the shape of a chunk line just read into `out`, whose chunk's text the scan found as `text`.
  void keep(std::string_view line, std::string_view text, const SessionUpdateEvents& out) {
    kept_ = false;
    const auto* c = out.events.size() == 1 ? out.events[0].get<AcpEvent::MessageChunk>() : nullptr;
    if (!c || c->end_of_message || text.empty() || line.size() > kMaxLine) return;
    if (text.data() < line.data() || text.data() + text.size() > line.data() + line.size()) return;  // decoded
    const size_t at = static_cast<size_t>(text.data() - line.data());
    head_.assign(line.substr(0, at));
    tail_.assign(line.substr(at + text.size()));
    session_id_ = out.session_id;
    kind_ = out.kind;
    message_id_ = c->message_id;
    thought_ = c->thought;
    kept_ = true;
  }

 private:
  static constexpr size_t kMaxLine = 64u << 10;
  bool kept_ = false;
  std::string head_, tail_, kind_;
  std::optional<std::string> session_id_, message_id_;
  bool thought_ = false;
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

// Longer texts take a buffer of their own for their decoded strings, released after the text, so that a
// thread does not keep the buffer of its largest line.
constexpr size_t kKeptScratchMaxText = 64u << 10;

// `scratch` as kept by the calling thread for a text of `size` bytes, or `own` for a longer one.
std::string& scratch_for(size_t size, std::string& kept, std::string& own) {
  return size > kKeptScratchMaxText ? own : kept;
}

}  // namespace

bool read_fast_session_update(std::string_view line, SessionUpdateEvents& out, bool utf8_checked) {
  thread_local std::string kept;
  out.session_id.reset();
  out.events.clear();
  out.kind.clear();
  // Every byte is checked here, many at a time, so the scan itself takes the bytes of a string as they are.
  if (!utf8_checked && !is_valid_utf8_line(line)) return false;
  thread_local ChunkShape shape;
  if (shape.read(line, out)) return true;
  std::string own;
  std::string& scratch = scratch_for(line.size(), kept, own);
  // Streamed text, tool calls and plans are read directly; a line that only looked like one of them is
  // read again whole.
  const ReadMode mode = guess_mode(line);
  Outcome r;
  {
    Scanner s(line, scratch);
    LineReader reader(s, mode);
    r = reader.read(out);
    if (r == Outcome::kDone && mode == ReadMode::kChunk) shape.keep(line, reader.chunk_text(), out);
  }
  if (r == Outcome::kOtherKind) {
    Scanner s(line, scratch);
    r = LineReader(s, ReadMode::kWhole).read(out);
  }
  return r == Outcome::kDone;
}

std::optional<SessionUpdateEvents> read_fast_session_update(std::string_view line) {
  SessionUpdateEvents out;
  if (!read_fast_session_update(line, out)) return std::nullopt;
  return out;
}

bool is_valid_utf8_line(std::string_view line) { return simdjson::validate_utf8(line.data(), line.size()); }

Json json_from_checked_text(std::string_view text) {
  thread_local std::string kept;
  std::string own;
  Json out;
  {
    Scanner s(text, scratch_for(text.size(), kept, own));
    if (to_json_value(s, out) && s.at_end()) return out;
  }
  // A key repeated somewhere in the text: the full parser resolves it as it would have in the whole line.
  Json full = parse_json_or_discarded(text);
  return full.is_discarded() ? Json() : full;
}

}  // namespace morvet
