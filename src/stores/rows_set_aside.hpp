// A journal's rows read one at a time where the file as a whole is not the app's: a row it cannot take is
// set aside in a file of its own beside the journal, and every other row stays readable.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/store_lock.hpp"
#include "stores/message_row.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The rows of the journal text `text` read from `path` in the chat's folder open as `folder_fd`, through
// which alone the rows set aside, the rewrite and a quarantine reach it. A text that is one JSON array whose rows each
// read gives them; one that is a JSON array holding rows the app cannot take (a required key missing, a key given
// twice, a value of the wrong type) gives every other row, and with `lock` (the journal's, held by the caller
// while the text was read) those rows are first kept in "<stem>.set-aside-<stamp>.json" beside the journal
// and the journal written again without them (the log names each one). Any other text is the store's corrupt
// file: quarantined whole, the last flushed version read in its place (core/store).
std::vector<ChatMessageStored> journal_rows_of_text(int folder_fd, const fs::path& path, std::string_view text,
                                                    const StoreLock* lock);

// "<stem>.set-aside-<stamp>.json" beside `path`.
fs::path rows_aside_path_for(const fs::path& path, const std::string& stamp);

}  // namespace morvet
