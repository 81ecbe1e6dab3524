// A strict single-pass reader for the streamed-text notification, the agent's most frequent line. It
// accepts a subset of what the full JSON parser accepts and reads the same members the translation reads,
// so wherever it answers, the answer equals the full path's; where in doubt it declines.
#include "acp/fast_chunk.hpp"

#include <cstdint>
#include <cstring>

namespace morvet {

namespace {

// Bounds the recursion of skip_value, and so the stack a line can use: 32 nested containers are
// read past, a 33rd makes the reader decline.
constexpr int kMaxSkipDepth = 32;
// A number longer than this might overflow a double in the full parser (an error there): declined.
constexpr size_t kMaxNumberChars = 300;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when some byte of `v` is 0: 0x00 - 1 borrows and sets the high bit, which ~v lets through,
// while ~v masks out bytes that had it set already. To look for another byte, the caller first
// XORs the word with that byte repeated, which turns matches into 0.
inline bool has_zero_byte(uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
// Any byte of `v` below `n` (n <= 128).
inline bool has_byte_below(uint64_t v, uint8_t n) { return ((v - kOnes * n) & ~v & kHighs) != 0; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures before calling.
// For example 0xE9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A one-shot cursor over a single line: p_ moves forward to e_ and never backs up. A false from
// any reading method means "decline"; it leaves p_ wherever it was and passes up through the
// nested object() calls to read(), which then returns nothing. What was found gathers in the
// members, so read() may be called once per object, and the line's bytes must outlive it.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}

  std::optional<FastMessageChunk> read() {
    ws();
    if (p_ == e_ || *p_ != '{') return std::nullopt;
    bool method_seen = false, params_seen = false;
    const bool ok = object([&](std::string_view k) {
      if (k == "id") return false;  // replies and requests: the full path
      if (k == "method") {
        // Repeated keys that matter are declined here and in the nested objects, so this reader
        // never has to choose which of two values the full parser would keep.
        if (method_seen || !at('"')) return false;
        method_seen = true;
        std::string_view m;
        if (!string(m, value_scratch_)) return false;
        // Another method stops the reading at once. Members may come in either order, though, so a
        // params placed first has already been read by then.
        return m == "session/update" || m == "_z.od/session/update" || m == "_z.od/session_notification";
      }
      if (k == "params") {
        if (params_seen) return false;
        params_seen = true;
        return params();
      }
      return skip_value(0);
    });
    if (!ok || !method_seen || !params_seen) return std::nullopt;
    ws();
    // Anything but whitespace after the closing brace declines the line.
    if (p_ != e_) return std::nullopt;
    FastMessageChunk out;
    // The choice goes by whether the sessionId key was present, not by whether it held text: with
    // "sessionId":null and "session_id":"a" the result has no session id.
    out.session_id = session_id_seen_ ? std::move(session_id_) : std::move(session_id_alt_);
    out.chunk.text = std::move(text_);
    out.chunk.message_id = std::move(message_id_);
    return out;
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) {
    ws();
    return p_ < e_ && *p_ == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // A string at p_ (the opening quote). Without escapes `out` views the line; with escapes it views
  // `scratch`. Declines control characters, unknown escapes and lone surrogates, as the full parser does.
  bool string(std::string_view& out, std::string& scratch) {
    const char* start = ++p_;
    for (;;) {
      while (e_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        // Stops the eight-byte steps at a word holding a quote, a backslash or a control
        // character; the code below then moves one byte and tries a word again. Only whether such
        // a byte exists is asked, not where, so byte order does not matter, and memcpy allows any
        // alignment.
        if (has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\')) || has_byte_below(w, 0x20)) break;
        p_ += 8;
      }
      if (p_ == e_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      ++p_;
    }
    // From the first backslash on, the text differs from the line's bytes, so the plain part read
    // so far is copied and the rest is decoded into `scratch`.
    scratch.assign(start, static_cast<size_t>(p_ - start));
    while (p_ < e_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = scratch;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        scratch.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == e_) return false;
      const char esc = *p_++;
      switch (esc) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          int cp = hex4();
          // hex4 gives -1 for bad or missing digits; a low surrogate with no high one before it is
          // refused too.
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int lo = hex4();
            // Also catches the -1 of a failed hex4.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(scratch, static_cast<uint32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Reads four hex digits at p_, checking first that four bytes remain; p_ advances only on
  // success.
  int hex4() {
    if (e_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    p_ += 4;
    return v;
  }

  // Calls `member(key)` with p_ before each member's value; `member` consumes the value or declines.
  // The key is only valid until the value is read.
  template <class F>
  bool object(F&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      if (!at('"')) return false;
      std::string_view key;
      if (!string(key, key_scratch_)) return false;
      if (!eat(':')) return false;
      ws();
      if (!member(key)) return false;
      // After a comma the loop demands another quoted key, so a trailing comma as in {"a":1,} is
      // declined.
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool number() {
    const char* s = p_;
    if (p_ < e_ && *p_ == '-') ++p_;
    if (p_ == e_) return false;
    // No digit may follow a leading zero: in 01 the reading stops after the 0, and the caller then
    // finds 1 where it needs a comma or a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < e_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_ || !is_digit(*p_)) return false;
      while (p_ < e_ && is_digit(*p_)) ++p_;
    }
    // Exponents are valid JSON but could overflow a double, so they are left to the full parser.
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return static_cast<size_t>(p_ - s) <= kMaxNumberChars;
  }

  // Does not look at what follows the word; in "truex" the leftover x fails the caller's check for
  // a comma or closing bracket.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Skipped values are still read strictly, since a malformed member anywhere must decline the
  // line rather than be passed over.
  bool skip_value(int depth) {
    ws();
    if (p_ == e_) return false;
    switch (*p_) {
      case '"': {
        std::string_view v;
        return string(v, value_scratch_);
      }
      case '{':
        if (depth >= kMaxSkipDepth) return false;
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': {
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (eat(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // An optional text member: a string is kept, any other value is read past and leaves it absent.
  bool text_member(std::optional<std::string>& out) {
    if (!at('"')) return skip_value(0);
    std::string_view v;
    if (!string(v, value_scratch_)) return false;
    // Copies the text, because `v` may view value_scratch_, which the next value with an escape
    // overwrites.
    out.emplace(v);
    return true;
  }

  bool params() {
    if (!at('{')) return false;
    bool update_seen = false, meta_seen = false, alt_seen = false;
    bool ok = object([&](std::string_view k) {
      if (k == "sessionId") {
        if (session_id_seen_) return false;
        session_id_seen_ = true;
        return text_member(session_id_);
      }
      if (k == "session_id") {
        if (alt_seen) return false;
        alt_seen = true;
        return text_member(session_id_alt_);
      }
      if (k == "update") {
        if (update_seen) return false;
        update_seen = true;
        return update();
      }
      if (k == "_meta") {
        if (meta_seen) return false;
        meta_seen = true;
        return meta();
      }
      return skip_value(0);
    });
    // The update is required, while a session id under either name may be missing.
    return ok && update_seen;
  }

  // The params' "_meta": a context size in it needs the full translation.
  bool meta() {
    if (!at('{')) return skip_value(0);
    return object([&](std::string_view k) {
      // The key alone is enough to decline, whatever its value; only _meta's own members are
      // tested, not nested ones.
      if (k == "totalTokens" || k == "total_tokens") return false;
      return skip_value(0);
    });
  }

  // The kind member: true when it is the string "agent_message_chunk".
  bool kind_member(bool& is_chunk) {
    // A kind that is not a string is no error in itself: it is read past and leaves this false,
    // which update() then weighs.
    is_chunk = false;
    if (!at('"')) return skip_value(0);
    std::string_view v;
    if (!string(v, value_scratch_)) return false;
    is_chunk = v == "agent_message_chunk";
    return true;
  }

  bool update() {
    if (!at('{')) return false;
    bool kind_seen = false, kind_alt_seen = false, content_seen = false, message_id_seen = false;
    bool kind_chunk = false, kind_alt_chunk = false;
    bool ok = object([&](std::string_view k) {
      if (k == "sessionUpdate") {
        if (kind_seen) return false;
        kind_seen = true;
        return kind_member(kind_chunk);
      }
      if (k == "session_update") {
        if (kind_alt_seen) return false;
        kind_alt_seen = true;
        return kind_member(kind_alt_chunk);
      }
      if (k == "content") {
        if (content_seen) return false;
        content_seen = true;
        return content();
      }
      if (k == "messageId") {
        if (message_id_seen) return false;
        message_id_seen = true;
        return text_member(message_id_);
      }
      return skip_value(0);
    });
    if (!ok) return false;
    // When sessionUpdate is present it alone decides, even if its value is not a string;
    // session_update counts only in its absence. Any kind but the chunk declines the line.
    return kind_seen ? kind_chunk : (kind_alt_seen && kind_alt_chunk);
  }

  // Content that is not an object, or whose text is missing or not a string, does not decline the
  // line: it yields a chunk with empty text.
  bool content() {
    if (!at('{')) return skip_value(0);
    bool text_seen = false;
    return object([&](std::string_view k) {
      if (k != "text") return skip_value(0);
      if (text_seen) return false;
      text_seen = true;
      if (!at('"')) return skip_value(0);
      std::string_view v;
      if (!string(v, value_scratch_)) return false;
      text_.assign(v);
      return true;
    });
  }

  const char* p_;
  const char* e_;
  // Keys and values decode into separate buffers, so reading a string value does not disturb the
  // key being handled. A nested object reuses the key buffer, though, so a key must be compared
  // before its value is read.
  std::string key_scratch_;
  std::string value_scratch_;
  // Kept as a member, unlike the other seen flags, because read() needs it after params() has
  // returned.
  bool session_id_seen_ = false;
  std::optional<std::string> session_id_;
  std::optional<std::string> session_id_alt_;
  std::string text_;
  std::optional<std::string> message_id_;
};

}  // namespace

std::optional<FastMessageChunk> read_fast_message_chunk(std::string_view line) { return ChunkReader(line).read(); }

}  // namespace morvet
