// The delivery ids each channel instance saw lately, kept in a small file of the app home, so that a
// platform's redelivery after a bridge reload, a stop and start or a restart of the app runs once.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "remote_im/recent_ids.hpp"

namespace morvet {

class DeliveryMemory {
 public:
  // Per instance, so one busy instance never pushes out another's ids.
  static constexpr std::size_t kIdsPerInstance = 512;
  // Longer than any platform's redelivery or replay window that is checked (the signed webhooks
  // refuse calls older than that), so an id is known for as long as its call could be taken.
  static constexpr std::chrono::minutes kWindow{30};
  static constexpr std::size_t kMaxInstances = 256;

  // Reads what `file` holds; a missing or unreadable file starts empty.
  explicit DeliveryMemory(std::filesystem::path file);

  // Records the delivery; false when the instance saw it lately (in this run or an earlier one). A new
  // id is written to the file before true is returned. An empty id is always new.
  bool first_time(std::string_view instance_id, std::string_view delivery_id,
                  RecentIds::Clock::time_point now = RecentIds::Clock::now());

 private:
  void load();
  void save(RecentIds::Clock::time_point now);

  const std::filesystem::path file_;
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
