// The delivery ids each channel instance saw lately, kept in two small files of the app home, so that a
// platform's redelivery after a bridge reload, a stop and start or a restart of the app runs once: a
// snapshot, and a journal that each new id is appended to (and synced) until the next snapshot.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote_im/recent_ids.hpp"

namespace morvet {

class DeliveryMemory {
 public:
  // Per instance, so one busy instance never pushes out another's ids. One pushed out inside its
  // window leaves its signed time behind as the horizon (see RecentIds): a call signed no later than it
  // is refused.
  static constexpr std::size_t kIdsPerInstance = 4096;
  // Journal lines after which the next new id writes a snapshot and empties the journal.
  static constexpr std::size_t kJournalLines = 2048;
  // Longer than any platform's redelivery or replay window that is checked (the signed webhooks
  // refuse calls older than that), so an id is known for as long as its call could be taken.
  static constexpr std::chrono::minutes kWindow{30};
  static constexpr std::size_t kMaxInstances = 256;

  // Reads what `file` and its journal (`file` with ".log" added) hold; a missing or unreadable file
  // starts empty.
  explicit DeliveryMemory(std::filesystem::path file, std::size_t ids_per_instance = kIdsPerInstance);
  DeliveryMemory(const DeliveryMemory&) = delete;
  DeliveryMemory& operator=(const DeliveryMemory&) = delete;

  // Records the delivery; Seen when the instance saw it lately (in this run or an earlier one),
  // BeforeHorizon when `sent_at` (the platform's signed time) is no later than the instance's horizon. A
  // new id is appended to the journal, with its signed time, and synced before New is returned. An
  // empty id is always new.
  DeliveryCheck first_time(std::string_view instance_id, std::string_view delivery_id,
                           RecentIds::Clock::time_point now = RecentIds::Clock::now(),
                           std::optional<RecentIds::Clock::time_point> sent_at = std::nullopt);
  // Takes back a delivery recorded by first_time whose message never reached the bridge, so that the
  // platform's redelivery of it passes.
  void forget(std::string_view instance_id, std::string_view delivery_id);

 private:
  void load();
  void load_journal();
  void append(std::string_view line);
  void save(RecentIds::Clock::time_point now);
  RecentIds& instance(std::string_view instance_id);

  const std::filesystem::path file_;
  const std::filesystem::path journal_;
  const std::size_t ids_per_instance_;
  std::size_t journal_lines_ = 0;
  std::mutex mu_;
  std::map<std::string, RecentIds, std::less<>> instances_;
};

// The memory of the current app home ("remote/recent-deliveries.json"), read when first asked for and
// again when the app home changed.
std::shared_ptr<DeliveryMemory> delivery_memory();
// Drops what this process has read, so that the next call reads the file afresh, as the next start of
// the app does.
void reload_delivery_memory();

}  // namespace morvet
