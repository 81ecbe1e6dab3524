// A mirror client's text frame read as a request, with the memory its JSON tree may take bounded by
// the frame's size.
#pragma once
#include <cstddef>
#include <string>

#include "core/json.hpp"

namespace morvet {

// The tree's bookkeeping (values, containers, keys; not the text of strings, which the frame already
// bounds) may cost this much or a quarter of the frame's size, whichever is more. Past it the frame is
// refused: no request the mirror serves has that much structure.
inline constexpr size_t kMirrorRequestTreeFloor = 4u << 20;

struct MirrorWsRequest {
  enum Kind {
    Request,     // a request object: id, method and params are set
    NotRequest,  // JSON, but not an object whose `type` is "req": ignored
    Invalid,     // not JSON: `error` holds the parser's message
    TooLarge,    // a request whose tree would be over its budget: only a plain `id` is kept
  } kind = NotRequest;
  Json id;             // null when absent
  std::string method;  // empty when absent or not a text
  Json params;         // an empty object when absent
  std::string error;
};

// Reads `text` in one pass; the tree is built only while it stays within its budget.
MirrorWsRequest read_mirror_ws_request(std::string text);

}  // namespace morvet
