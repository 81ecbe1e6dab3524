// The journal as the compact JSON text of its rows, written while the file is read.
#include "stores/journal_reply.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/json_write.hpp"
#include "core/time_format.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

namespace {

// A row's keys in the order its JSON form writes them; a file written here keeps that order.
enum JrField : int { kJrId, kJrRole, kJrContent, kJrThought, kJrCreatedAt, kJrIsError, kJrAttachments, kJrMarker, kJrNone };
constexpr std::array<std::string_view, 8> kJrKeys = {"id",        "role",    "content",     "thought",
                                                     "createdAt", "isError", "attachments", "marker"};

int jr_field_of(std::string_view key) {
  for (size_t i = 0; i < kJrKeys.size(); ++i) {
    if (kJrKeys[i] == key) return static_cast<int>(i);
  }
  return kJrNone;
}

struct JrFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads the journal file and writes each row's JSON form as it goes, copying the texts' escaped form
// as it stands. It takes only what the serialiser itself writes (keys in its order, its escapes); any
// other text stops it (returning false) and the caller answers the slow way, so what it does answer is
// what the strict reader and the serialiser give.
class JrReader {
 public:
  JrReader(std::FILE* f, std::string& out) : f_(f), out_(out) {}

  bool journal() {
    if (peek() == 0xEF) return false;  // a byte-order mark, which the strict reader refuses
    ws();
    if (!array_of([this] { return row(); })) return false;
    ws();
    return peek() == EOF && !std::ferror(f_);
  }

 private:
  int peek() {
    if (pos_ == len_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    const int c = peek();
    if (c != EOF) ++pos_;
    return c;
  }
  bool fill() {
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    pos_ = 0;
    return len_ > 0;
  }
  void ws() {
    for (int c = peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = peek()) get();
  }
  bool literal(std::string_view word) {
    for (char ch : word) {
      if (get() != static_cast<unsigned char>(ch)) return false;
    }
    return true;
  }

  // A string's body up to its closing quote (the opening one read), appended as it is escaped in the
  // file; false unless that is the serialiser's escaping of valid UTF-8.
  bool string_body(std::string& into) {
    const size_t start = into.size();
    for (;;) {
      if (pos_ == len_ && !fill()) return false;
      size_t run = pos_;
      while (run < len_) {
        const unsigned char c = static_cast<unsigned char>(buf_[run]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++run;
      }
      into.append(buf_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == len_) continue;
      const int c = get();
      if (c == '"') break;
      if (c != '\\') return false;
      const int e = get();
      into += '\\';
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        into += static_cast<char>(e);
        continue;
      }
      if (e != 'u' || get() != '0' || get() != '0') return false;
      const int hi = get(), lo = get();
      const bool lower_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
      if ((hi != '0' && hi != '1') || !lower_hex) return false;
      const int v = (hi - '0') * 16 + (lo <= '9' ? lo - '0' : lo - 'a' + 10);
      if (v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
      into += "u00";
      into += static_cast<char>(hi);
      into += static_cast<char>(lo);
    }
    return valid_utf8_text(std::string_view(into).substr(start));
  }
  // A short string without escapes (a key, a time), its text.
  bool plain_string(std::string& into) {
    into.clear();
    if (get() != '"' || !string_body(into)) return false;
    return into.find('\\') == std::string::npos;
  }
  bool text_value() {
    if (get() != '"') return false;
    out_ += '"';
    if (!string_body(out_)) return false;
    out_ += '"';
    return true;
  }
  bool bool_value(bool& v) {
    const int c = peek();
    v = c == 't';
    return v ? literal("true") : literal("false");
  }

  // Writes the defaults of the keys the row leaves out before `field`; a missing required key stops.
  bool skip_to(int field) {
    for (; next_ < field && next_ < kJrNone; ++next_) {
      switch (next_) {
        case kJrThought: out_ += ",\"thought\":null"; break;
        case kJrIsError: out_ += ",\"isError\":false"; break;
        case kJrAttachments:
        case kJrMarker: break;
        default: return false;
      }
    }
    return true;
  }
  void put_key(int field) {
    if (field != kJrId) out_ += ',';
    out_ += '"';
    out_ += kJrKeys[static_cast<size_t>(field)];
    out_ += "\":";
    next_ = field + 1;
  }

  bool row() {
    if (get() != '{') return false;
    out_ += '{';
    next_ = kJrId;
    ws();
    for (;;) {
      if (!plain_string(key_)) return false;
      const int field = jr_field_of(key_);
      // Keys out of the serialiser's order (or twice) are left to the strict reader.
      if (field == kJrNone || field < next_ || !skip_to(field)) return false;
      ws();
      if (get() != ':') return false;
      ws();
      if (!field_value(field)) return false;
      ws();
      const int c = get();
      if (c == '}') break;
      if (c != ',') return false;
      ws();
    }
    if (!skip_to(kJrNone)) return false;
    out_ += '}';
    return true;
  }

  bool field_value(int field) {
    const bool is_null = peek() == 'n';
    if (is_null) {
      if (field != kJrThought && field != kJrAttachments && field != kJrMarker) return false;
      if (!literal("null")) return false;
      // A null thought is written as null; a null list or marker reads as absent.
      if (field == kJrThought) {
        put_key(field);
        out_ += "null";
      } else {
        next_ = field + 1;
      }
      return true;
    }
    switch (field) {
      case kJrCreatedAt: {
        if (!plain_string(scratch_)) return false;
        auto t = parse_rfc3339(scratch_);
        if (!t) return false;
        put_key(field);
        append_json_text(out_, format_rfc3339_utc(*t));
        return true;
      }
      case kJrIsError: {
        bool v = false;
        if (!bool_value(v)) return false;
        put_key(field);
        out_ += v ? "true" : "false";
        return true;
      }
      case kJrAttachments: put_key(field); return attachments();
      default: put_key(field); return text_value();
    }
  }

  bool attachments() { return array_of([this] { return attachment(); }); }

  // An array whose items `item` reads, copied compactly.
  template <class Item>
  bool array_of(Item item) {
    if (get() != '[') return false;
    out_ += '[';
    ws();
    if (peek() == ']') {
      get();
      out_ += ']';
      return true;
    }
    for (size_t n = 0;; ++n) {
      if (n) out_ += ',';
      if (!item()) return false;
      ws();
      const int c = get();
      if (c == ']') break;
      if (c != ',') return false;
      ws();
    }
    out_ += ']';
    return true;
  }

  // One attachment: path, name and the optional isDir, in any order, each once.
  bool attachment() {
    if (get() != '{') return false;
    std::optional<std::string> path, name;
    std::optional<bool> is_dir;
    ws();
    for (;;) {
      if (!plain_string(key_)) return false;
      ws();
      if (get() != ':') return false;
      ws();
      if (key_ == "path" || key_ == "name") {
        auto& slot = key_ == "path" ? path : name;
        if (slot || get() != '"') return false;
        slot.emplace();
        if (!string_body(*slot)) return false;
      } else if (key_ == "isDir") {
        bool v = false;
        if (is_dir || !bool_value(v)) return false;
        is_dir = v;
      } else {
        return false;
      }
      ws();
      const int c = get();
      if (c == '}') break;
      if (c != ',') return false;
      ws();
    }
    if (!path || !name) return false;
    out_ += "{\"path\":\"";
    out_ += *path;
    out_ += "\",\"name\":\"";
    out_ += *name;
    out_ += is_dir.value_or(false) ? "\",\"isDir\":true}" : "\",\"isDir\":false}";
    return true;
  }

  std::FILE* f_;
  std::string& out_;
  std::array<char, 64 * 1024> buf_{};
  size_t pos_ = 0, len_ = 0;
  int next_ = kJrId;
  std::string key_, scratch_;
};

std::optional<std::string> jr_stream_reply(const fs::path& path) {
  std::unique_ptr<std::FILE, JrFileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string out;
  // The compact answer is a little shorter than the pretty file; the room left lets the caller put its
  // envelope around it in place.
  if (!ec) out.reserve(static_cast<size_t>(size) + 256);
  auto reader = std::make_unique<JrReader>(f.get(), out);
  if (!reader->journal()) return std::nullopt;
  return out;
}

}  // namespace

std::string messages_reply_json(std::string_view session_id) {
  if (auto path = messages_path(session_id)) {
    if (auto text = jr_stream_reply(*path)) return std::move(*text);
  }
  Json rows = Json::array();
  for (auto& m : load_messages(session_id)) rows.push_back(Json(std::move(m)));
  std::string out;
  append_json(out, rows);
  return out;
}

}  // namespace morvet
