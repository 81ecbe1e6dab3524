// A chat's journal rows as a test writes them.
#pragma once
#include <string>

#include "core/ids.hpp"
#include "core/time_format.hpp"
#include "stores/message_journal.hpp"

namespace morvet::test {

// A row of `role` holding `content`, written now, under `id` (a new one when empty).
inline ChatMessageStored journal_row(const std::string& role, const std::string& content, bool is_error = false,
                                     const std::string& id = {}) {
  ChatMessageStored r;
  r.id = id.empty() ? make_uuid_v4() : id;
  r.role = role;
  r.content = content;
  r.isError = is_error;
  r.createdAt = utc_now();
  return r;
}

}  // namespace morvet::test
