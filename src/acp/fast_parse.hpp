// The reader's fast parse of the agent's session-update notifications, without the full JSON parser,
// and its check of a line's UTF-8.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "acp/translate.hpp"

namespace morvet {

// Reads a notification (no "id") whose method is one of the session-update methods and whose params are
// an object with an "update" member, and translates it exactly as translate_session_update does from the
// full parse. Every other line, and any line this reader is not sure about (a key it reads twice, numbers
// the full parser reads differently, very deep nesting, very long lines), gives nothing, and the caller
// takes the full parse, which then decides alone. The text must already be trimmed; one that is not
// well-formed UTF-8 gives nothing (the reader relies on this to check only the lines left to the full parse).
std::optional<SessionUpdateEvents> read_fast_session_update(std::string_view line);

// The same for one reader of a stream of lines, which keeps what it read before: the shape of its last
// chunk line (a stream's chunk lines differ only in their text) and its buffers. One thread at a time.
class FastUpdateReader {
 public:
  FastUpdateReader();
  ~FastUpdateReader();
  FastUpdateReader(const FastUpdateReader&) = delete;
  FastUpdateReader& operator=(const FastUpdateReader&) = delete;

  // The line's events into `out` (emptied first), whose buffers the caller keeps; false where
  // read_fast_session_update gives nothing, and `out` is then unspecified. `utf8_checked`: the caller has
  // already found the line well-formed UTF-8 (the reader checks a whole read of lines at once).
  bool read(std::string_view line, SessionUpdateEvents& out, bool utf8_checked = false);

 private:
  class ChunkShape;
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// Whether a line is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), checked
// many bytes at a time.
bool is_valid_utf8_line(std::string_view line);

}  // namespace morvet
