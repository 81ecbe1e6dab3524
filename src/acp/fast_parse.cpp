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

#include "acp/checked_json.hpp"
#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/json_write.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

using json_scan::Kind;
using json_scan::kMaxDepth;
using json_scan::Scanner;
using json_scan::scratch_for;
using json_scan::skip_value;
using json_scan::to_json_value;

// Whether a text is the name `lit`: the length first, then bytes of a known count, which the compiler
// compares in place instead of calling memcmp for each of the many names a key is tested against.
template <size_t N>
bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

bool is_update_method(std::string_view m) {
  return is(m, "session/update") || is(m, "_z.od/session/update") || is(m, "_z.od/session_notification");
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

}  // namespace

// The last chunk line read, cut around its text. A stream's chunk lines differ only in their text, so a
// line with the same bytes before and after its text, whose text has nothing to decode, reads as that
// line did with its own text: the bytes the scan reads are the same but for the text's, which hold no
// quote, backslash or control character, and the text is read nowhere but into the chunk. Only a line
// that gave one chunk and nothing else (no context size) is kept.
class FastUpdateReader::ChunkShape {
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

namespace {

// By memmem rather than string_view::find: glibc's memmem is a two-way search, linear whatever the line,
// where find stops at every byte equal to the needle's first and compares from there, and the needles
// here begin with a quote or an underscore, which a line of JSON is full of.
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

}  // namespace

// What a reader keeps from one line to the next.
struct FastUpdateReader::Kept {
  ChunkShape shape;
  std::string scratch;
};

FastUpdateReader::FastUpdateReader() : kept_(std::make_unique<Kept>()) {}
FastUpdateReader::~FastUpdateReader() = default;

bool FastUpdateReader::read(std::string_view line, SessionUpdateEvents& out, bool utf8_checked) {
  out.session_id.reset();
  out.events.clear();
  out.kind.clear();
  // Every byte is checked here, many at a time, so the scan itself takes the bytes of a string as they are.
  if (!utf8_checked && !is_valid_utf8_line(line)) return false;
  ChunkShape& shape = kept_->shape;
  if (shape.read(line, out)) return true;
  std::string own;
  std::string& scratch = scratch_for(line.size(), kept_->scratch, own);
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
  FastUpdateReader reader;
  SessionUpdateEvents out;
  if (!reader.read(line, out)) return std::nullopt;
  return out;
}

bool is_valid_utf8_line(std::string_view line) { return simdjson::validate_utf8(line.data(), line.size()); }

}  // namespace morvet
