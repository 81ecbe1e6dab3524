// The journal's last rows read from its end backwards, for a reader that needs only the newest few.
#pragma once
#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "stores/message_row.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The journal's last rows in file order (the file opened as read_journal_rows opens it), read back from the file's end
// only as far as it takes to hold `count` rows `wanted` takes (or to the file's start): what the whole read's last rows
// are. Nullopt where that cannot be shown without the whole read: the file is missing, does not begin and end as the
// serialiser writes a journal (a cut file, a compact one), or a row read is one the strict reader refuses.
std::optional<std::vector<ChatMessageStored>> read_journal_tail_rows(
    int folder_fd, const fs::path& path, size_t count, const std::function<bool(const ChatMessageStored&)>& wanted);

}  // namespace morvet
