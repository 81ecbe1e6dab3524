// The always-on tick: due occurrences, proposal cards, the fire state and the heartbeat.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1  // the Debian build of date-tz reads the system's zone files
#endif
#include "automations/tick.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include <date/tz.h>

#include "automations/profiles.hpp"
#include "automations/proposed_action.hpp"
#include "automations/state_files.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

using namespace std::chrono;

constexpr const char* kCardAction =
    "Approve to run it now as one Agent turn, defer to be asked again, or dismiss this occurrence.\n\n";

// The zone, or null for UTC when it cannot be found (no zone files).
const date::time_zone* tick_zone(std::string_view zone) {
  try {
    return zone.empty() ? date::current_zone() : date::locate_zone(zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::local_time<nanoseconds> to_local(const date::time_zone* tz, UtcTime t) {
  if (tz == nullptr) return date::local_time<nanoseconds>{t.time_since_epoch()};
  return tz->to_local(t);
}

// 1 (Sunday) to 7 (Saturday) of the local date.
uint32_t local_day_number(const date::time_zone* tz, UtcTime t) {
  return date::weekday{floor<date::days>(to_local(tz, t))}.c_encoding() + 1;
}

UtcTime local_clock_time(const date::time_zone* tz, UtcTime instant, uint32_t hour, uint32_t minute) {
  if (hour >= 24 || minute >= 60) return instant;
  const date::local_seconds candidate = floor<date::days>(to_local(tz, instant)) + hours{hour} + minutes{minute};
  if (tz == nullptr) return UtcTime{candidate.time_since_epoch()};
  const auto info = tz->get_info(candidate);
  if (info.result != date::local_info::unique) return instant;
  return UtcTime{candidate.time_since_epoch() - info.first.offset};
}

// last + n seconds, none past what the nanosecond clock holds (a few centuries).
std::optional<UtcTime> plus_seconds(UtcTime last, int64_t n) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  const int64_t base = floor<seconds>(last).time_since_epoch().count();
  if (n > kMaxSeconds - base || n < -kMaxSeconds - base) return std::nullopt;
  return last + seconds{n};
}

std::optional<UtcTime> next_due(const date::time_zone* tz, const ProfileSchedule& schedule, UtcTime last) {
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) return plus_seconds(last, every->seconds);
  if (const auto* daily = std::get_if<ScheduleDaily>(&schedule)) {
    const UtcTime c = local_clock_time(tz, last, daily->hour, daily->minute);
    if (c > last) return c;
    auto next_day = plus_seconds(last, 86400);
    if (!next_day) return std::nullopt;
    return local_clock_time(tz, *next_day, daily->hour, daily->minute);
  }
  const auto& weekly = std::get<ScheduleWeekly>(schedule);
  for (int64_t i = 0; i <= 7; ++i) {
    auto t = plus_seconds(last, i * 86400);
    if (!t) return std::nullopt;
    if (!weekly.days.contains(local_day_number(tz, *t))) continue;
    const UtcTime c = local_clock_time(tz, *t, weekly.hour, weekly.minute);
    if (c > last) return c;
  }
  return plus_seconds(last, 604800);
}

std::string local_hh_mm(const date::time_zone* tz, UtcTime t) {
  const auto local = floor<minutes>(to_local(tz, t));
  const date::hh_mm_ss<minutes> tod{local - floor<date::days>(local)};
  return fmt::format("{:02}:{:02}", tod.hours().count(), tod.minutes().count());
}

// An exclusive lock on automations/tick.lock for the life of the object: ticks of this process and of
// the daemon would otherwise read the same fire state and both propose what came due.
class TickLock {
 public:
  static Result<TickLock> acquire(const std::filesystem::path& dir, milliseconds wait) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    const int fd = ::open((dir / "tick.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    const auto until = steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if ((err != EWOULDBLOCK && err != EINTR) || steady_clock::now() >= until) {
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) return fail(errno_text(err));
        return fail(fmt::format("another always-on tick did not finish within {}ms", wait.count()));
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return TickLock(fd);
  }
  TickLock(TickLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TickLock& operator=(TickLock&&) = delete;
  ~TickLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit TickLock(int fd) : fd_(fd) {}
  int fd_;
};

struct DueAutomation {
  AlwaysOnProfile profile;
  std::string root;
  std::string workspaceID;
  UtcTime due;
};

ProposedAction due_card(const DueAutomation& d, const date::time_zone* tz, const std::string& created_at) {
  ProposedAction card;
  card.schema = kProposedActionSchema;
  card.id = make_uuid_v4();
  card.kind = "automation_due";
  card.title = fmt::format("Automation due: {}", d.profile.name);
  card.why = fmt::format("Scheduled {} \u00b7 came due at {} while Morvet was not watching.",
                         describe_schedule(*d.profile.schedule), local_hh_mm(tz, d.due));
  card.action = kCardAction + utf8_first_chars(d.profile.prompt, 400);
  card.status = "open";
  card.source = "morvet-guid.schedule";
  card.workspaceID = d.workspaceID;
  card.sourceKey = fmt::format("automation#{}#{}", d.profile.slug, format_rfc3339_millis(d.due));
  card.createdAt = created_at;
  card.root = d.root;
  return card;
}

}  // namespace

UtcTime at_local_time(UtcTime instant, uint32_t hour, uint32_t minute, std::string_view zone) {
  return local_clock_time(tick_zone(zone), instant, hour, minute);
}

std::optional<UtcTime> next_due_after(const ProfileSchedule& schedule, UtcTime last, std::string_view zone) {
  return next_due(tick_zone(zone), schedule, last);
}

Result<size_t> collect_due_automations(UtcTime now, std::string_view zone, milliseconds lock_wait) {
  const auto dir = automations_dir();
  auto lock = TickLock::acquire(dir, lock_wait);
  if (!lock) return fail(lock.error());
  const date::time_zone* tz = tick_zone(zone);
  const std::string now_text = format_rfc3339_millis(now);

  const Registry registry = load_workspace_registry();
  FireState state = read_fire_state();
  std::vector<DueAutomation> due;
  uint64_t runnable = 0;
  for (const auto& entry : registry.workspaces) {
    for (auto& profile : list_project_profiles(entry.root)) {
      if (!is_runnable_profile(profile)) continue;
      const std::string key = fmt::format("{}|{}", entry.root, profile.slug);
      ++runnable;
      auto member = state.lastFired.find(key);
      if (member == state.lastFired.end()) {
        state.lastFired.emplace(key, now_text);  // a first sighting only sets the baseline
        continue;
      }
      auto last = parse_rfc3339(member->second);
      auto next = next_due(tz, *profile.schedule, last ? *last : now);
      if (!next || *next > now) continue;
      member->second = now_text;
      due.push_back({std::move(profile), entry.root, entry.workspaceID, *next});
    }
  }

  const auto spool = dir / "spool";
  std::error_code ec;
  std::filesystem::create_directories(spool, ec);
  if (ec) return fail(ec.message());
  for (const auto& d : due) {
    const ProposedAction card = due_card(d, tz, now_text);
    if (auto st = write_json_atomic(spool / (card.id + ".json"), proposed_action_to_json(card)); !st)
      return fail(st.error());
  }
  if (auto st = write_json_atomic(dir / "state.json", fire_state_to_json(state)); !st) return fail(st.error());
  Heartbeat beat;
  beat.pid = static_cast<uint32_t>(::getpid());
  beat.lastTickAt = now_text;
  beat.registeredWorkspaces = registry.workspaces.size();
  beat.runnableAutomations = runnable;
  if (auto st = write_json_atomic(dir / "heartbeat.json", heartbeat_to_json(beat)); !st) return fail(st.error());
  return due.size();
}

}  // namespace morvet
