// List stores (JSON arrays of records): loading with quarantine of corrupt files, locked updates.
#pragma once
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/store_lock.hpp"

namespace morvet {

namespace fs = std::filesystem;

// A list store's array, read strictly (no key twice, no byte-order mark): a missing file or one of blank
// lines gives an empty array; one that is empty (0 bytes), cannot be read, is not UTF-8 or does not parse
// as an array is quarantined and gives the last flushed version when an unflushed write kept one aside,
// else an empty array. `cap` is the most the store's file can be (see core/whole_file). With `folder_fd`
// (the folder of `path` as its caller opened and judged it; AT_FDCWD: `path` as it stands) the file, its
// lock, the quarantine and the restored version are all reached through that descriptor, so a link put at
// the folder's name meanwhile leads nowhere; `path` then only names the store in the log and the notice.
Json load_store_array(const fs::path& path, size_t cap = kStoreFileCap, int folder_fd = AT_FDCWD);

// The name `path` has in the folder open as `folder_fd`: the path itself for AT_FDCWD, else its last part.
fs::path name_in(int folder_fd, const fs::path& path);

// The same for text already read from `path` (quarantining `path` on a fault).
Json store_array_from_text(const fs::path& path, std::string_view text, size_t cap = kStoreFileCap,
                           int folder_fd = AT_FDCWD);

// Logs the corrupt file, moves it to "<stem>.corrupt-YYYYMMDD-HHMMSS.json" (with "-2", "-3", ... after
// the stamp when that name is taken, so no earlier copy is overwritten) and sets the notice; inside
// `folder_fd` where one is given (see load_store_array).
void quarantine_store_file(const fs::path& path, const std::string& error, int folder_fd = AT_FDCWD);

// The quarantined path, once; JSON null when nothing was quarantined since the last call.
Json store_take_quarantine();

// "<stem>.corrupt-<stamp>.json" beside `path`, with the given UTC stamp.
fs::path quarantine_path_for(const fs::path& path, const std::string& stamp);

// What tells one version of a store file from another: this process's writes of it counted, and for other
// writers the device, inode, size and modification time (zero for a missing file). A change by another
// process that keeps the inode and the size within one tick of the file clock goes unseen.
struct FileStamp {
  uint64_t writes = 0;
  bool exists = false;
  FileIdentity id;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const fs::path& path);

// The stores' pretty form: two-space indentation, no final line feed; "[]" for an empty list.
std::string serialize_store(const Json& value);
// serialize_store, with a text that is not UTF-8 reported as an error instead of thrown.
Result<std::string> serialize_store_checked(const Json& value);

// The mend of a store whose array parses but holds a record `readable` refuses (its error text, nullopt for
// a readable array): as for a file that does not parse, under the store's lock the file is read again, and
// when it still holds such a record it is quarantined and the last flushed version read in its place.
Json mend_store_array_records(const fs::path& path, const std::string& error,
                              const std::function<std::optional<std::string>(const Json&)>& readable,
                              size_t cap = kStoreFileCap, int folder_fd = AT_FDCWD);

template <class T>
std::optional<std::string> records_of_array(const Json& array, std::vector<T>& out) {
  out.clear();
  out.reserve(array.size());
  try {
    for (const auto& item : array) out.push_back(item.get<T>());
  } catch (const std::exception& e) {
    out.clear();
    return std::string(e.what());
  }
  return std::nullopt;
}

// The same taking the array's items apart as they are read: each item is let go once its record is
// made, so the document and the records are never both held whole (a chat's long journal).
template <class T>
std::optional<std::string> records_of_array_taken(Json&& array, std::vector<T>& out) {
  out.clear();
  out.reserve(array.size());
  try {
    for (auto& item : array) {
      out.push_back(item.get<T>());
      item = nullptr;
    }
  } catch (const std::exception& e) {
    out.clear();
    return std::string(e.what());
  }
  return std::nullopt;
}

template <class T>
std::vector<T> records_from_json(const fs::path& path, const Json& array, size_t cap = kStoreFileCap,
                                 int folder_fd = AT_FDCWD) {
  std::vector<T> out;
  const auto error = records_of_array(array, out);
  if (!error) return out;
  const Json mended = mend_store_array_records(
      path, *error, [&](const Json& a) { return records_of_array(a, out); }, cap, folder_fd);
  if (records_of_array(mended, out)) return {};
  return out;
}

// records_from_json for an array the caller gives up: read as records_of_array_taken reads it.
template <class T>
std::vector<T> records_from_json(const fs::path& path, Json&& array, size_t cap = kStoreFileCap,
                                 int folder_fd = AT_FDCWD) {
  std::vector<T> out;
  auto error = records_of_array_taken(std::move(array), out);
  if (!error) return out;
  Json mended = mend_store_array_records(
      path, *error, [&](const Json& a) { return records_of_array(a, out); }, cap, folder_fd);
  if (records_of_array_taken(std::move(mended), out)) return {};
  return out;
}

template <class T>
Json records_to_json(const std::vector<T>& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(Json(r));
  return arr;
}

// The items of a list store's text handed to `take` one at a time as each is read, under the checks of
// load_store_array (UTF-8, one array, no key twice, the depth limit; blank lines are an empty list). An
// error at any fault, the text left to load_store_array's reading and mend.
Status store_items_of_text(std::string_view text, const std::function<void(Json&&)>& take);

// The records of a list store's text, each made as its item is read, so the text's values are never held
// whole beside the records; a text with any fault (one that does not parse, a record that does not read) is
// read and mended as load_store_array and records_from_json do.
template <class T>
std::vector<T> records_from_store_text(const fs::path& path, std::string_view text, size_t cap = kStoreFileCap,
                                       int folder_fd = AT_FDCWD) {
  std::vector<T> out;
  if (store_items_of_text(text, [&](Json&& item) { out.push_back(item.get<T>()); })) return out;
  out.clear();
  return records_from_json<T>(path, store_array_from_text(path, text, cap, folder_fd), cap, folder_fd);
}

// A store's text read whole, through `folder_fd` where one is given (see load_store_array).
Result<std::string> read_store_file_in(int folder_fd, const fs::path& path, size_t cap);

// Reads a list store of records of type T (from_json next to T); never fails.
template <class T>
std::vector<T> load_store_file(const fs::path& path, size_t cap = kStoreFileCap, int folder_fd = AT_FDCWD) {
  if (auto text = read_store_file_in(folder_fd, path, cap))
    return records_from_store_text<T>(path, *text, cap, folder_fd);
  return records_from_json<T>(path, load_store_array(path, cap, folder_fd), cap, folder_fd);
}

// Read-modify-write of a list store under its lock. The callback edits the records in place and
// returns false to leave the file untouched. A corrupt file is quarantined and edited as empty.
template <class T>
Status update_list_store(const fs::path& path, const std::function<Result<bool>(std::vector<T>&)>& edit,
                         const StoreWriteOptions& options = {}) {
  return update_store_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        std::vector<T> records;
        if (current) records = records_from_store_text<T>(path, *current, options.read_cap);
        auto changed = edit(records);
        if (!changed) return fail(changed.error());
        if (!*changed) return std::optional<std::string>{};
        auto text = serialize_store_checked(records_to_json(records));
        if (!text) return fail(text.error());
        return std::optional<std::string>(std::move(*text));
      },
      options);
}

}  // namespace morvet
