// The journal's rows read straight from the file's stream, without the JSON document in between.
#pragma once
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "stores/message_row.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The rows of the journal at `path`, opened in the chat's folder open as `folder_fd` (AT_FDCWD: `path` as it
// stands), as the strict reader would give them, or nullopt when the file is
// missing or is not exactly what the serialiser writes (then the caller reads it the slow way, which
// also quarantines a corrupt file). Holds one copy of the texts, where the document held several.
std::optional<std::vector<ChatMessageStored>> read_journal_rows(int folder_fd, const fs::path& path);

}  // namespace morvet
