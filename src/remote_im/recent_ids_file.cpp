// The file of recent delivery ids: its reading at first use, its rewriting after each new id.
#include "remote_im/recent_ids_file.hpp"

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/sha256.hpp"
#include "core/store_lock.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

namespace {

constexpr const char* kDeliveryTarget = "morvet_gui_lib::remote_im::inbound";
// The file never grows past what the caps allow; anything larger is not ours to read.
constexpr size_t kMaxDeliveryFileBytes = 4 * 1024 * 1024;

// No time this file holds lies beyond the year 2100; a larger one would overflow the clock.
constexpr uint64_t kLatestDeliveryMs = 4102444800000;

// The file keeps a digest of each id, never the platform's own text: every entry has one small size.
std::string delivery_key(std::string_view delivery_id) { return sha256_hex(delivery_id).substr(0, 32); }

int64_t unix_ms(RecentIds::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::mutex g_memory_mu;
std::shared_ptr<DeliveryMemory> g_memory;
std::filesystem::path g_memory_file;

}  // namespace

DeliveryMemory::DeliveryMemory(std::filesystem::path file) : file_(std::move(file)) { load(); }

void DeliveryMemory::load() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return;
  if (size > kMaxDeliveryFileBytes) {
    log::warn(kDeliveryTarget, "remote_im: recent delivery ids file too large ({} bytes); starting empty", size);
    return;
  }
  auto text = read_whole_file(file_);
  if (!text) {
    log::warn(kDeliveryTarget, "remote_im: recent delivery ids unreadable ({}); starting empty", text.error());
    return;
  }
  auto parsed = parse_json(*text);
  const Json* instances = parsed && parsed->is_object() ? field(*parsed, "instances") : nullptr;
  if (instances == nullptr || !instances->is_object()) {
    log::warn(kDeliveryTarget, "remote_im: recent delivery ids unreadable; starting empty");
    return;
  }
  for (const auto& [instance, entries] : instances->items()) {
    if (!entries.is_array() || instances_.size() >= kMaxInstances) continue;
    RecentIds& ids = instances_.try_emplace(instance, kIdsPerInstance, kWindow).first->second;
    for (const Json& e : entries) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number_unsigned()) continue;
      const uint64_t ms = e[1].get<uint64_t>();
      if (ms > kLatestDeliveryMs) continue;
      ids.restore(e[0].get<std::string>(),
                  RecentIds::Clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(ms))));
    }
  }
}

void DeliveryMemory::save(RecentIds::Clock::time_point now) {
  Json instances = Json::object();
  for (auto it = instances_.begin(); it != instances_.end();) {
    Json entries = Json::array();
    for (const auto& [key, seen] : it->second.remembered(now)) entries.push_back(Json::array({key, unix_ms(seen)}));
    if (entries.empty()) {
      it = instances_.erase(it);
      continue;
    }
    instances[it->first] = std::move(entries);
    ++it;
  }
  if (auto st = locked_atomic_write(file_, Json{{"instances", std::move(instances)}}.dump()); !st)
    log::warn(kDeliveryTarget, "remote_im: saving recent delivery ids failed: {}", st.error());
}

bool DeliveryMemory::first_time(std::string_view instance_id, std::string_view delivery_id,
                                RecentIds::Clock::time_point now) {
  if (delivery_id.empty()) return true;
  std::lock_guard<std::mutex> g(mu_);
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) {
    if (instances_.size() >= kMaxInstances) instances_.erase(instances_.begin());
    it = instances_.try_emplace(std::string(instance_id), kIdsPerInstance, kWindow).first;
  }
  if (!it->second.first_time(delivery_key(delivery_id), now)) return false;
  save(now);
  return true;
}

std::shared_ptr<DeliveryMemory> delivery_memory() {
  const std::filesystem::path file = remote_im_dir() / "recent-deliveries.json";
  std::lock_guard<std::mutex> g(g_memory_mu);
  if (!g_memory || g_memory_file != file) {
    g_memory = std::make_shared<DeliveryMemory>(file);
    g_memory_file = file;
  }
  return g_memory;
}

void reload_delivery_memory() {
  std::lock_guard<std::mutex> g(g_memory_mu);
  g_memory.reset();
}

}  // namespace morvet
