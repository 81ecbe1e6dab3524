// The editors list: one process-wide result kept in memory and in cache/editors-list.json, refreshed by a
// background scan with icons, and merged with a quick detection on every `editors_list`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "files/editors_catalog.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}

inline constexpr const char* kEditorsUpdatedEvent = "editors://updated";
inline constexpr int64_t kEditorsRescanSeconds = 300;

struct EditorsListResult {
  std::vector<DetectedEditor> editors;
  std::optional<std::string> finderIcon;
  std::optional<std::string> systemIcon;
  std::optional<uint64_t> scannedAt;  // milliseconds since 1970
};
void to_json(Json& j, const EditorsListResult& r);
// The whole text must be one valid result; any flaw rejects it all.
std::optional<EditorsListResult> parse_editors_list(std::string_view text);

std::filesystem::path editors_list_cache_path();

// Starts the background scan on its own thread unless one runs or the stored list is under 300 s old.
// With `events`, the finished scan emits `editors://updated`.
void spawn_editors_scan(std::shared_ptr<platform::EventEmitter> events);
// The scan itself: every entry with icons, stored in memory and in the cache file.
void scan_editors(const std::shared_ptr<platform::EventEmitter>& events);

// The command: the quick detection merged with the stored list; starts a scan when the stored one is stale.
EditorsListResult editors_list();

// The detected editors for launching: the stored list's, or a quick detection (not stored) made while
// holding the cache's lock when nothing is stored.
std::vector<DetectedEditor> editors_for_launch();

// Forgets the stored list, so the next use reads the cache file again (tests).
void reset_editors_cache();
// True while a scan decides or runs.
bool editors_scan_in_progress();
// How many scan threads were started in this process (tests).
uint64_t editors_scans_started();

}  // namespace morvet
