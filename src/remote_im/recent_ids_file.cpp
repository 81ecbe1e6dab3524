// The file of recent delivery ids: its reading at first use, its rewriting after each new id.
#include "remote_im/recent_ids_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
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

// A horizon is kept rounded up: a call of its very millisecond stays refused when read back.
int64_t horizon_ms(RecentIds::Clock::time_point t) {
  return std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::mutex g_memory_mu;
std::shared_ptr<DeliveryMemory> g_memory;
std::filesystem::path g_memory_file;

}  // namespace

DeliveryMemory::DeliveryMemory(std::filesystem::path file, std::size_t ids_per_instance)
    : file_(std::move(file)), journal_(file_.string() + ".log"), ids_per_instance_(ids_per_instance) {
  load();
  load_journal();
}

RecentIds& DeliveryMemory::instance(std::string_view instance_id) {
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) {
    if (instances_.size() >= kMaxInstances) instances_.erase(instances_.begin());
    it = instances_.try_emplace(std::string(instance_id), ids_per_instance_, kWindow).first;
  }
  return it->second;
}

namespace {

std::optional<RecentIds::Clock::time_point> stored_time(const Json& j) {
  if (!j.is_number_unsigned()) return std::nullopt;
  const uint64_t ms = j.get<uint64_t>();
  if (ms > kLatestDeliveryMs) return std::nullopt;
  return RecentIds::Clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

}  // namespace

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
  for (const auto& [id, entries] : instances->items()) {
    if (!entries.is_array() || instances_.size() >= kMaxInstances) continue;
    RecentIds& ids = instance(id);
    // [key, seen] or [key, seen, signed].
    for (const Json& e : entries) {
      if (!e.is_array() || e.size() < 2 || e.size() > 3 || !e[0].is_string()) continue;
      const auto signed_at = e.size() == 3 ? stored_time(e[2]) : std::nullopt;
      if (e.size() == 3 && !signed_at) continue;
      if (auto seen = stored_time(e[1])) ids.restore(e[0].get<std::string>(), *seen, signed_at);
    }
  }
  if (const Json* horizons = field(*parsed, "horizons"); horizons != nullptr && horizons->is_object()) {
    for (const auto& [id, at] : horizons->items()) {
      if (auto t = stored_time(at); t && instances_.size() < kMaxInstances) instance(id).restore_horizon(*t);
    }
  }
}

// Each line: [instance, key, ms] or [instance, key, ms, signed ms] for an id seen, [instance, null, ms]
// for a horizon, [instance, key] for an id forgotten. A line cut by a crash, or anything else, is passed
// over.
void DeliveryMemory::load_journal() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(journal_, ec);
  if (ec || size > kMaxDeliveryFileBytes) return;
  auto text = read_whole_file(journal_);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++journal_lines_;
    auto e = parse_json(line);
    if (!e || !e->is_array() || e->size() < 2 || !(*e)[0].is_string()) continue;
    const std::string id = (*e)[0].get<std::string>();
    if (instances_.size() >= kMaxInstances && !instances_.contains(id)) continue;
    if (e->size() == 2 && (*e)[1].is_string()) {
      instance(id).forget((*e)[1].get<std::string>());
      continue;
    }
    if (e->size() != 3 && e->size() != 4) continue;
    const auto at = stored_time((*e)[2]);
    if (!at) continue;
    const auto signed_at = e->size() == 4 ? stored_time((*e)[3]) : std::nullopt;
    if (e->size() == 4 && (!signed_at || !(*e)[1].is_string())) continue;
    if ((*e)[1].is_null()) instance(id).restore_horizon(*at);
    else if ((*e)[1].is_string()) instance(id).restore((*e)[1].get<std::string>(), *at, signed_at);
  }
}

void DeliveryMemory::append(std::string_view line) {
  ScopedFd fd(::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  int err = fd.fd < 0 ? errno : 0;
  if (err == 0) err = write_all_fd(fd.fd, line);
  if (err == 0 && ::fdatasync(fd.fd) != 0) err = errno;
  if (err != 0) {
    log::warn(kDeliveryTarget, "remote_im: saving a recent delivery id failed: {}", std::strerror(err));
    return;
  }
  ++journal_lines_;
}

void DeliveryMemory::save(RecentIds::Clock::time_point now) {
  Json instances = Json::object();
  Json horizons = Json::object();
  for (auto it = instances_.begin(); it != instances_.end();) {
    Json entries = Json::array();
    for (const auto& e : it->second.remembered(now)) {
      Json entry = Json::array({e.id, unix_ms(e.seen)});
      if (e.signed_at) entry.push_back(unix_ms(*e.signed_at));
      entries.push_back(std::move(entry));
    }
    const auto horizon = it->second.horizon();
    const bool horizon_counts = horizon != RecentIds::Clock::time_point{} && horizon >= now - kWindow;
    if (entries.empty() && !horizon_counts) {
      it = instances_.erase(it);
      continue;
    }
    if (horizon_counts) horizons[it->first] = horizon_ms(horizon);
    instances[it->first] = std::move(entries);
    ++it;
  }
  Json doc{{"instances", std::move(instances)}};
  if (!horizons.empty()) doc["horizons"] = std::move(horizons);
  if (auto st = locked_atomic_write(file_, doc.dump()); !st) {
    log::warn(kDeliveryTarget, "remote_im: saving recent delivery ids failed: {}", st.error());
    return;
  }
  // The snapshot holds everything the journal did: it starts over.
  ScopedFd fd(::open(journal_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd >= 0) ::fdatasync(fd.fd);
  journal_lines_ = 0;
}

DeliveryCheck DeliveryMemory::first_time(std::string_view instance_id, std::string_view delivery_id,
                                         RecentIds::Clock::time_point now,
                                         std::optional<RecentIds::Clock::time_point> sent_at) {
  if (delivery_id.empty()) return {};
  std::lock_guard<std::mutex> g(mu_);
  RecentIds& ids = instance(instance_id);
  const auto horizon_before = ids.horizon();
  const std::string key = delivery_key(delivery_id);
  if (const DeliveryCheck check = ids.first_time(key, now, sent_at); !check) return check;
  if (journal_lines_ >= kJournalLines) {
    save(now);
    return {};
  }
  Json seen = Json::array({std::string(instance_id), key, unix_ms(now)});
  if (sent_at) seen.push_back(unix_ms(*sent_at));
  std::string line = seen.dump() + "\n";
  if (const auto h = ids.horizon(); h != horizon_before)
    line += Json::array({std::string(instance_id), nullptr, horizon_ms(h)}).dump() + "\n";
  append(line);
  return {};
}

void DeliveryMemory::forget(std::string_view instance_id, std::string_view delivery_id) {
  if (delivery_id.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) return;
  const std::string key = delivery_key(delivery_id);
  it->second.forget(key);
  append(Json::array({std::string(instance_id), key}).dump() + "\n");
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
