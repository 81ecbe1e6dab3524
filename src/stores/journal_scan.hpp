// The journal file read as a stream, row by row, for the readers that do without the JSON document.
#pragma once
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "core/time_format.hpp"
#include "core/whole_file.hpp"

namespace morvet::journal_scan {

// A row's keys in the order its JSON form writes them; a file written here keeps that order.
enum Field : int { kId, kRole, kContent, kThought, kCreatedAt, kIsError, kAttachments, kMarker, kNone };
inline constexpr std::array<std::string_view, 8> kKeys = {"id",        "role",    "content",     "thought",
                                                          "createdAt", "isError", "attachments", "marker"};

inline int field_of(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<int>(i);
  }
  return kNone;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The journal the whole-file door opened and judged (a regular file within its cap), as the stream the
// scanner reads; none when the door refused it (and said why) or the stream could not be made.
inline std::unique_ptr<std::FILE, FileCloser> stream_of(WholeFile& opened) {
  if (!opened.read() || opened.fd.fd < 0) return nullptr;
  std::FILE* f = ::fdopen(opened.fd.fd, "rb");
  if (f != nullptr) opened.fd.fd = -1;  // the stream closes it
  return std::unique_ptr<std::FILE, FileCloser>(f);
}

// Reads the journal file and hands each row's parts to `Sink` as it goes, the texts in their escaped
// form as they stand. It takes only what the serialiser itself writes (keys in its order, its escapes);
// any other text stops it (returning false) and the caller reads the file the slow way, so what it does
// take is what the strict reader gives.
//
// The sink is told: list_open/list_sep/list_close around the rows and around each attachment list;
// row_open/row_close; key(field) before a value; absent(field) for an optional key the row leaves out;
// text_open() giving the string the escaped text is appended to, then text_close(); null_thought();
// time(t); flag(v); attachment(path, name, is_dir) with both texts escaped.
template <class Sink>
class Scanner {
 public:
  Scanner(std::FILE* f, Sink& sink) : f_(f), sink_(sink) {}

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
  // The pretty file's indentation comes between every two keys: passed over in the buffer.
  void ws() {
    for (;;) {
      for (; pos_ < len_; ++pos_) {
        const char c = buf_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      }
      if (!fill()) return;
    }
  }
  bool literal(std::string_view word) {
    for (char ch : word) {
      if (get() != static_cast<unsigned char>(ch)) return false;
    }
    return true;
  }

  // One escape after its backslash, appended as the file has it; false unless the serialiser writes it.
  bool escape(std::string& into) {
    const int e = get();
    into += '\\';
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      into += static_cast<char>(e);
      return true;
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
    return true;
  }

  // A string's body up to its closing quote (the opening one read), appended as it is escaped in the
  // file; false unless that is the serialiser's escaping of valid UTF-8.
  bool string_body(std::string& into) {
    const size_t start = into.size();
    for (;;) {
      if (pos_ == len_ && !fill()) return false;
      // A long text is mostly plain: passed over many bytes at a time up to its end or an escape.
      const size_t run = static_cast<size_t>(plain_json_run_end(buf_.data() + pos_, buf_.data() + len_) - buf_.data());
      into.append(buf_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == len_) continue;
      const int c = get();
      if (c == '"') break;
      if (c != '\\' || !escape(into)) return false;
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
    if (!string_body(sink_.text_open())) return false;
    sink_.text_close();
    return true;
  }
  bool bool_value(bool& v) {
    const int c = peek();
    v = c == 't';
    return v ? literal("true") : literal("false");
  }

  // Tells the sink of the keys the row leaves out before `field`; a missing required key stops.
  bool skip_to(int field) {
    for (; next_ < field && next_ < kNone; ++next_) {
      if (next_ != kThought && next_ != kIsError && next_ != kAttachments && next_ != kMarker) return false;
      sink_.absent(next_);
    }
    return true;
  }
  void put_key(int field) {
    sink_.key(field);
    next_ = field + 1;
  }

  bool row() {
    if (get() != '{') return false;
    sink_.row_open();
    next_ = kId;
    ws();
    for (;;) {
      if (!plain_string(key_)) return false;
      const int field = field_of(key_);
      // Keys out of the serialiser's order (or twice) are left to the strict reader.
      if (field == kNone || field < next_ || !skip_to(field)) return false;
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
    if (!skip_to(kNone)) return false;
    sink_.row_close();
    return true;
  }

  bool null_value(int field) {
    if (field != kThought && field != kAttachments && field != kMarker) return false;
    if (!literal("null")) return false;
    // A null thought is kept as null; a null list or marker reads as absent.
    if (field == kThought) {
      put_key(field);
      sink_.null_thought();
    } else {
      sink_.absent(field);
      next_ = field + 1;
    }
    return true;
  }

  bool field_value(int field) {
    if (peek() == 'n') return null_value(field);
    switch (field) {
      case kCreatedAt: {
        if (!plain_string(scratch_)) return false;
        auto t = parse_rfc3339(scratch_);
        if (!t) return false;
        put_key(field);
        sink_.time(*t);
        return true;
      }
      case kIsError: {
        bool v = false;
        if (!bool_value(v)) return false;
        put_key(field);
        sink_.flag(v);
        return true;
      }
      case kAttachments: put_key(field); return array_of([this] { return attachment(); });
      default: put_key(field); return text_value();
    }
  }

  // An array whose items `item` reads.
  template <class Item>
  bool array_of(Item item) {
    if (get() != '[') return false;
    sink_.list_open();
    ws();
    if (peek() == ']') {
      get();
      sink_.list_close();
      return true;
    }
    for (size_t n = 0;; ++n) {
      if (n) sink_.list_sep();
      if (!item()) return false;
      ws();
      const int c = get();
      if (c == ']') break;
      if (c != ',') return false;
      ws();
    }
    sink_.list_close();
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
    sink_.attachment(*path, *name, is_dir.value_or(false));
    return true;
  }

  std::FILE* f_;
  Sink& sink_;
  std::array<char, 64 * 1024> buf_{};
  size_t pos_ = 0, len_ = 0;
  int next_ = kId;
  std::string key_, scratch_;
};

}  // namespace morvet::journal_scan
