// A journal's rows one at a time: the rows the app cannot take kept beside the journal, the others read.
#include "stores/rows_set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/errno_text.hpp"
#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
#include "core/store.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {

constexpr const char* kRowsAsideTarget = "morvet_gui_lib::stores::rows_set_aside";

// One element of the journal's array that does not read as a row: its text as it stands, why not.
struct RowAside {
  size_t index = 0;
  std::string_view text;
  std::string why;
};

struct RowsOneByOne {
  std::vector<ChatMessageStored> rows;
  std::vector<RowAside> aside;
};

// The texts of the elements of the array `text` is, a text known to be one JSON array.
std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = text.find('[') + 1;
  size_t depth = 0, start = std::string_view::npos;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      if (start == std::string_view::npos) start = at;
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      if (start != std::string_view::npos) out.push_back(trim_unicode(text.substr(start, at - start)));
      start = std::string_view::npos;
      if (c == ']') break;
      continue;
    }
    if (start == std::string_view::npos) start = at;
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
  }
  return out;
}

// The rows of `text` one at a time, or nullopt when the text is not one JSON array (it does not parse even
// with a key twice allowed, or it is something else).
std::optional<RowsOneByOne> rows_one_by_one(std::string_view text) {
  if (!is_valid_utf8(text) || trim_unicode(text).empty()) return std::nullopt;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // a byte-order mark, which no store writes
  const Json loose = parse_json_or_discarded(text);
  if (loose.is_discarded() || !loose.is_array()) return std::nullopt;
  const auto elements = array_elements(text);
  if (elements.size() != loose.size()) return std::nullopt;
  RowsOneByOne out;
  for (size_t i = 0; i < elements.size(); ++i) {
    auto strict = parse_json_strict(elements[i]);
    if (!strict) {
      out.aside.push_back({i, elements[i], strict.error()});
      continue;
    }
    try {
      out.rows.push_back(strict->get<ChatMessageStored>());
    } catch (const std::exception& e) {
      out.aside.push_back({i, elements[i], e.what()});
    }
  }
  return out;
}

// Writes the rows set aside, as they stood, into a new file beside the journal (flushed with its name): its
// path, or why it could not be written. Made inside the journal's folder as it was opened, never through its name.
Result<fs::path> keep_rows_aside(int folder_fd, const fs::path& path, const std::vector<RowAside>& aside) {
  std::string text = "[\n";
  for (size_t i = 0; i < aside.size(); ++i) {
    if (i) text += ",\n";
    text += aside[i].text;
  }
  text += "\n]";
  const std::string stamp = utc_name_stamp();
  fs::path side = rows_aside_path_for(path, stamp);
  // A name of its own: never over a file already there (a stamp's second of another set-aside).
  auto taken = [&](const fs::path& p) {
    struct stat st {};
    return ::fstatat(folder_fd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  for (int n = 2; n <= 1000 && taken(side); ++n) side = rows_aside_path_for(path, fmt::format("{}-{}", stamp, n));
  // Committed through the one door, private as the chat's rows it holds are, flushed with its name.
  AtomicReplaceOptions how;
  how.mode = 0600;
  if (auto done = atomic_replace_bytes(folder_fd, side.filename().string(), text, how); !done)
    return fail(done.error().text());
  return side;
}

}  // namespace

fs::path rows_aside_path_for(const fs::path& path, const std::string& stamp) {
  fs::path p = path;
  p.replace_extension("set-aside-" + stamp + ".json");
  return p;
}

std::vector<ChatMessageStored> journal_rows_of_text(int folder_fd, const fs::path& path, std::string_view text,
                                                    const StoreLock* lock) {
  // The strict reading of the whole first: the road of every file written as the app writes it.
  if (auto parsed = parse_json_strict(text); parsed && parsed->is_array()) {
    std::vector<ChatMessageStored> rows;
    if (!records_of_array(*parsed, rows)) return rows;
  }
  auto split = rows_one_by_one(text);
  if (!split) {
    return records_from_json<ChatMessageStored>(path, store_array_from_text(path, text, kStoreFileCap, folder_fd),
                                                kStoreFileCap, folder_fd);
  }
  if (split->aside.empty()) return std::move(split->rows);
  for (const auto& row : split->aside)
    log::warn(kRowsAsideTarget, "journal {}: row {} cannot be read ({})", path.string(), row.index + 1, row.why);
  // Kept aside first, then left out of the journal: a failure on the way leaves the file as it was, read
  // again (and its rows set aside) at the next look.
  if (!lock) return std::move(split->rows);
  auto side = keep_rows_aside(folder_fd, path, split->aside);
  if (!side) {
    log::warn(kRowsAsideTarget, "journal {}: the rows that cannot be read could not be kept aside ({}); left in it",
              path.string(), side.error());
    return std::move(split->rows);
  }
  auto rewritten = serialize_store_checked(records_to_json(split->rows));
  const Status written = rewritten ? lock->write(*rewritten) : Status(fail(rewritten.error()));
  if (!written) {
    log::warn(kRowsAsideTarget, "journal {}: written without its rows kept aside in {} failed: {}", path.string(),
              side->string(), written.error());
    return std::move(split->rows);
  }
  log::warn(kRowsAsideTarget, "journal {}: {} row(s) that cannot be read set aside in {}; the other {} kept",
            path.string(), split->aside.size(), side->string(), split->rows.size());
  return std::move(split->rows);
}

}  // namespace morvet
