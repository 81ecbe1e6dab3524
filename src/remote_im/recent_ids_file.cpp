// The file of recent delivery ids: its reading at first use, its rewriting after each new id.
#include "remote_im/recent_ids_file.hpp"

#include <unistd.h>

#include <cstring>

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/own_notes.hpp"
#include "core/sha256.hpp"
#include "core/store_lock.hpp"
#include "core/whole_file.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

namespace {

constexpr const char* kDeliveryTarget = "morvet_gui_lib::remote_im::inbound";
// The file never grows past what the caps allow; anything larger is not ours to read.
constexpr size_t kMaxDeliveryFileBytes = 4 * 1024 * 1024;

// Marks a journal's horizon line as a signed time, which the build before passes over.
constexpr const char* kSignedMark = "signed";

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
  // What is missing, too large or no file of ours is logged by the reader; the ids start empty.
  const OwnNote text = read_own_note(file_, kMaxDeliveryFileBytes);
  if (!text.read()) return;
  auto parsed = parse_json(text.text);
  const Json* instances = parsed && parsed->is_object() ? field(*parsed, "instances") : nullptr;
  if (instances == nullptr || !instances->is_object()) {
    log::warn(kDeliveryTarget, "remote_im: recent delivery ids unreadable; starting empty");
    return;
  }
  const Json* signed_times = field(*parsed, "signed_times");
  for (const auto& [id, entries] : instances->items()) {
    if (!entries.is_array() || instances_.size() >= kMaxInstances) continue;
    RecentIds& ids = instance(id);
    const Json* signed_of = signed_times != nullptr && signed_times->is_object() ? field(*signed_times, id) : nullptr;
    // [key, seen], its signed time beside it under "signed_times"; or [key, seen, signed], as a build
    // wrote it for a while.
    for (const Json& e : entries) {
      if (!e.is_array() || e.size() < 2 || e.size() > 3 || !e[0].is_string()) continue;
      const std::string& key = e[0].get_ref<const std::string&>();
      std::optional<RecentIds::Clock::time_point> signed_at;
      if (e.size() == 3) {
        if (!(signed_at = stored_time(e[2]))) continue;
      } else if (signed_of != nullptr && signed_of->is_object()) {
        if (const Json* t = field(*signed_of, key)) signed_at = stored_time(*t);
      }
      if (auto seen = stored_time(e[1])) ids.restore(key, *seen, signed_at);
    }
  }
  // "horizons" is left to the build before, which wrote its own there in our clock's time: a signed
  // time must never be compared with one of those.
  if (const Json* horizons = field(*parsed, "signed_horizons"); horizons != nullptr && horizons->is_object()) {
    for (const auto& [id, at] : horizons->items()) {
      if (auto t = stored_time(at); t && instances_.size() < kMaxInstances) instance(id).restore_horizon(*t);
    }
  }
}

// Each line: [instance, key, ms] for an id seen, [instance, key, ms, signed ms] for an id seen with its
// signed time (written before the three-element line of the same id, which is what the build before
// reads), [instance, null, ms, "signed"] for a horizon, [instance, key] for an id forgotten. A
// three-element horizon line is the build before's (in our clock's time) and is passed over, as is a
// line cut by a crash, or anything else.
void DeliveryMemory::load_journal() {
  const OwnNote text = read_own_note(journal_, kMaxDeliveryFileBytes);
  if (!text.read()) return;
  std::string_view rest = text.text;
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
    const Json& key = (*e)[1];
    if (e->size() == 3) {
      if (key.is_string()) instance(id).restore(key.get<std::string>(), *at);
    } else if (key.is_null()) {
      if ((*e)[3] == kSignedMark) instance(id).restore_horizon(*at);
    } else if (const auto signed_at = stored_time((*e)[3]); signed_at && key.is_string()) {
      instance(id).restore(key.get<std::string>(), *at, signed_at);
    }
  }
}

void DeliveryMemory::append(std::string_view line) {
  // A FIFO or a device at the name never holds the bridge (its lock held), and only the app's own file
  // is written to; a last line cut by a crash is passed over at the load, so this one starts on a line of
  // its own, or the two would be one line no later start reads.
  if (auto st = append_own_note(journal_, line); !st) {
    log::warn(kDeliveryTarget, "remote_im: a recent delivery id is not saved in {}: {}", journal_.string(), st.error());
    return;
  }
  ++journal_lines_;
}

void DeliveryMemory::save(RecentIds::Clock::time_point now) {
  Json instances = Json::object();
  Json signed_times = Json::object();
  Json horizons = Json::object();
  for (auto it = instances_.begin(); it != instances_.end();) {
    Json entries = Json::array();
    Json signed_of = Json::object();
    for (const auto& e : it->second.remembered(now)) {
      entries.push_back(Json::array({e.id, unix_ms(e.seen)}));
      if (e.signed_at) signed_of[e.id] = unix_ms(*e.signed_at);
    }
    const auto horizon = it->second.horizon();
    const bool horizon_counts = horizon != RecentIds::Clock::time_point{} && horizon >= now - kWindow;
    if (entries.empty() && !horizon_counts) {
      it = instances_.erase(it);
      continue;
    }
    if (horizon_counts) horizons[it->first] = horizon_ms(horizon);
    if (!signed_of.empty()) signed_times[it->first] = std::move(signed_of);
    instances[it->first] = std::move(entries);
    ++it;
  }
  // The entries keep the shape the build before reads ([key, seen]); what only this build reads lies
  // beside them. The build before also finds the horizons where it looks for its own.
  Json doc{{"instances", std::move(instances)}};
  if (!signed_times.empty()) doc["signed_times"] = std::move(signed_times);
  if (!horizons.empty()) {
    doc["horizons"] = horizons;
    doc["signed_horizons"] = std::move(horizons);
  }
  if (auto st = locked_atomic_write(file_, doc.dump()); !st) {
    log::warn(kDeliveryTarget, "remote_im: saving recent delivery ids failed: {}", st.error());
    return;
  }
  // The snapshot holds everything the journal did: it starts over.
  if (auto st = empty_own_note(journal_); !st)
    log::warn(kDeliveryTarget, "remote_im: the journal of recent delivery ids {} is not emptied: {}", journal_.string(),
              st.error());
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
  std::string line;
  if (sent_at) line = Json::array({std::string(instance_id), key, unix_ms(now), unix_ms(*sent_at)}).dump() + "\n";
  line += Json::array({std::string(instance_id), key, unix_ms(now)}).dump() + "\n";
  if (const auto h = ids.horizon(); h != horizon_before) {
    line += Json::array({std::string(instance_id), nullptr, horizon_ms(h), kSignedMark}).dump() + "\n";
    line += Json::array({std::string(instance_id), nullptr, horizon_ms(h)}).dump() + "\n";
  }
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
