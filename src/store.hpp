// List stores (JSON arrays of records): loading with quarantine of corrupt files, locked updates.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "store_lock.hpp"

namespace morvet {

namespace fs = std::filesystem;

// What reading a list store found: the records' JSON, or nullopt after the file was quarantined.
// A missing or blank file gives an empty array.
Json load_store_array(const fs::path& path);

// Parses store text; the error text names the fault (line and column for parse errors).
Result<Json> parse_store_array(std::string_view text);

// Logs the corrupt file, moves it to "<stem>.corrupt-YYYYMMDD-HHMMSS.json" and sets the notice.
void quarantine_store_file(const fs::path& path, const std::string& error);

// The quarantined path, once; JSON null when nothing was quarantined since the last call.
Json store_take_quarantine();

// "<stem>.corrupt-<stamp>.json" beside `path`, with the given UTC stamp.
fs::path quarantine_path_for(const fs::path& path, const std::string& stamp);

// The stores' pretty form: two-space indentation, no final line feed; "[]" for an empty list.
std::string serialize_store(const Json& value);

template <class T>
std::vector<T> records_from_json(const fs::path& path, const Json& array) {
  std::vector<T> out;
  out.reserve(array.size());
  try {
    for (const auto& item : array) out.push_back(item.get<T>());
  } catch (const std::exception& e) {
    quarantine_store_file(path, e.what());
    return {};
  }
  return out;
}

template <class T>
Json records_to_json(const std::vector<T>& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(Json(r));
  return arr;
}

// Reads a list store of records of type T (from_json next to T); never fails.
template <class T>
std::vector<T> load_store_file(const fs::path& path) {
  return records_from_json<T>(path, load_store_array(path));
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
        if (current.has_value()) {
          auto parsed = parse_store_array(*current);
          if (parsed) {
            records = records_from_json<T>(path, *parsed);
          } else {
            quarantine_store_file(path, parsed.error());
          }
        }
        auto changed = edit(records);
        if (!changed) return fail(changed.error());
        if (!*changed) return std::optional<std::string>{};
        return std::optional<std::string>(serialize_store(records_to_json(records)));
      },
      options);
}

}  // namespace morvet
