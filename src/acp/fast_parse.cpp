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


namespace morvet {

namespace {

namespace od = simdjson::ondemand;

// Longer lines take a parser of their own, released after the line, so that a reader thread does not keep
// the parser's buffers for its largest line.
constexpr size_t kKeptParserMaxLine = 64u << 10;

bool is_update_method(std::string_view m) {
  return m == "session/update" || m == "_z.od/session/update" || m == "_z.od/session_notification";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
        if (std::move(f).get(field) || field.unescaped_key().get(key)) return false;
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
      if (v.get_string().get(s)) return false;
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
        if (std::move(f).get(field) || field.unescaped_key().get(key) || !skip_value(field.value())) return false;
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
      return !v.get_string().get(s);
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

// A member the translation reads: its text when it is a string; `present` tells an absent member from
// one that is not a string (which hides the member's alternative spelling).
struct TextMember {
  bool present = false;
  std::optional<std::string> text;

  bool read(od::value v) {
    if (present) return false;
    present = true;
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::string) return skip_value(v);
    std::string_view s;
    if (v.get_string().get(s)) return false;
    text.emplace(s);
    return true;
  }
};

// The first present of two spellings, as a text when it is a string.
const std::optional<std::string>& first_text(const TextMember& a, const TextMember& b) { return a.present ? a.text : b.text; }

// The members of a streamed-text update that its translation reads.
struct ChunkUpdate {
  TextMember kind, kind_alt, content_text, text, message_id, message_id_alt;
  bool content_seen = false;

  bool read(od::object o) {
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || field.unescaped_key().get(key)) return false;
      od::value v = field.value();
      bool ok = true;
      if (key == "sessionUpdate") ok = kind.read(v);
      else if (key == "session_update") ok = kind_alt.read(v);
      else if (key == "content") ok = read_content(v);
      else if (key == "text") ok = text.read(v);
      else if (key == "messageId") ok = message_id.read(v);
      else if (key == "message_id") ok = message_id_alt.read(v);
      else ok = skip_value(v);
      if (!ok) return false;
    }
    return true;
  }

  bool read_content(od::value v) {
    if (content_seen) return false;
    content_seen = true;
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::object) return skip_value(v);
    od::object o;
    if (v.get_object().get(o)) return false;
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || field.unescaped_key().get(key)) return false;
      if (!(key == "text" ? content_text.read(field.value()) : skip_value(field.value()))) return false;
    }
    return true;
  }
};

enum class Outcome { kDone, kDecline, kNotChunk };

// One line read as a session-update notification. With `chunk_only` the update is read for streamed text
// alone (kNotChunk for any other kind); otherwise the params are converted whole and translated.
class LineReader {
 public:
  LineReader(od::document& doc, bool chunk_only) : doc_(doc), chunk_only_(chunk_only) {}

  Outcome read(SessionUpdateEvents& out) {
    od::object root;
    if (doc_.get_object().get(root)) return Outcome::kDecline;
    bool method_seen = false, method_ok = false, params_seen = false;
    Outcome params_outcome = Outcome::kDecline;
    for (auto f : root) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || field.unescaped_key().get(key)) return Outcome::kDecline;
      if (key == "id") return Outcome::kDecline;  // replies and requests: the full path
      if (key == "method") {
        std::string_view m;
        if (method_seen || field.value().get_string().get(m)) return Outcome::kDecline;
        method_seen = true;
        method_ok = is_update_method(m);
        if (!method_ok) return Outcome::kDecline;
      } else if (key == "params") {
        if (params_seen) return Outcome::kDecline;
        params_seen = true;
        params_outcome = chunk_only_ ? chunk_params(field.value(), out) : whole_params(field.value(), out);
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
    bool update_seen = false, meta_seen = false;
    Json meta;
    for (auto f : o) {
      od::field field;
      std::string_view key;
      if (std::move(f).get(field) || field.unescaped_key().get(key)) return Outcome::kDecline;
      od::value fv = field.value();
      bool ok = true;
      if (key == "sessionId") {
        ok = sid.read(fv);
      } else if (key == "session_id") {
        ok = sid_alt.read(fv);
      } else if (key == "update") {
        od::json_type type;
        if (update_seen || fv.type().get(type)) return Outcome::kDecline;
        if (type != od::json_type::object) return Outcome::kNotChunk;
        od::object uo;
        ok = !fv.get_object().get(uo) && up.read(uo);
        update_seen = true;
      } else if (key == "_meta") {
        ok = !meta_seen && to_json_value(fv, meta);
        meta_seen = true;
      } else {
        ok = skip_value(fv);
      }
      if (!ok) return Outcome::kDecline;
    }
    if (!update_seen) return Outcome::kNotChunk;
    const std::string kind = up.kind.present ? up.kind.text.value_or("") : up.kind_alt.text.value_or("");
    AcpEvent::MessageChunk c;
    if (kind == "agent_message_chunk") {
      c.text = up.content_text.text.value_or("");
      c.message_id = up.message_id.text;
    } else if (kind == "agent_thought_chunk" || kind == "thought") {
      c.text = up.content_text.text ? *up.content_text.text : up.text.text.value_or("");
      c.message_id = first_text(up.message_id, up.message_id_alt);
      c.thought = true;
    } else {
      return Outcome::kNotChunk;
    }
    out.session_id = first_text(sid, sid_alt);
    out.kind = kind;
    if (!c.thought || !c.text.empty()) out.events.push_back(AcpEvent{std::move(c)});
    add_context_size_usage(meta_seen ? &meta : nullptr, out.events);
    return Outcome::kDone;
  }

  od::document& doc_;
  bool chunk_only_;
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

Outcome read_with(od::parser& parser, const PaddedLine& buf, size_t len, bool chunk_only, SessionUpdateEvents& out) {
  od::document doc;
  if (parser.iterate(buf.data.get(), len, buf.capacity).get(doc)) return Outcome::kDecline;
  return LineReader(doc, chunk_only).read(out);
}

std::optional<SessionUpdateEvents> read_line(od::parser& parser, PaddedLine& buf, std::string_view line) {
  buf.assign(line);
  // Streamed text is read directly; a line that only looked like it is read again whole.
  const bool looks_chunk = line.find("_chunk\"") != std::string_view::npos;
  SessionUpdateEvents out;
  Outcome r = read_with(parser, buf, line.size(), looks_chunk, out);
  if (r == Outcome::kNotChunk) r = read_with(parser, buf, line.size(), false, out);
  if (r != Outcome::kDone) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SessionUpdateEvents> read_fast_session_update(std::string_view line) {
  if (line.size() > kKeptParserMaxLine) {
    od::parser parser;
    PaddedLine buf;
    return read_line(parser, buf, line);
  }
  thread_local od::parser parser;
  thread_local PaddedLine buf;
  return read_line(parser, buf, line);
}

}  // namespace morvet
