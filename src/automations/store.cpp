// The automation store: automations.json read strictly, every change one locked read-modify-write.
#include "automations/store.hpp"

#include <algorithm>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"

namespace morvet {

namespace {

// An absent key and an explicit null both mean no time; to_json writes the null form. Other values
// go to read_time, so a malformed time is not quietly taken as none.
std::optional<UtcTime> read_opt_time(const Json* v, std::string_view name) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return read_time(v, name);
}

// The fallback stands in for an absent key only; a JSON null is handed to read_string like other
// values.
std::string read_string_or(const Json* v, std::string_view name, const char* fallback) {
  if (v == nullptr) return fallback;
  return read_string(v, name);
}

// The sort is stable, so records with the same updatedAt keep the order they came in.
void sort_newest_first(std::vector<Automation>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Automation& a, const Automation& b) { return a.updatedAt > b.updatedAt; });
}

// Changes the first record with this id in newest-first order. The stamp comes after the change
// and the copy after the stamp, so the caller gets the record with its new updatedAt. The edit
// either fills `changed` or fails, which is why it is dereferenced once the error check has
// passed.
Result<Automation> change_first(const std::string& id, const std::function<void(Automation&)>& change) {
  std::optional<Automation> changed;
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    for (auto& a : list) {
      if (a.id != id) continue;
      change(a);
      a.updatedAt = utc_now();
      changed = a;
      return true;
    }
    return fail("automation not found");
  });
  if (!written) return fail(written.error());
  return *changed;
}

}  // namespace

// release_automation_slot compares records through this form, so a field left out here would also
// go unnoticed in that comparison.
void to_json(Json& j, const Automation& a) {
  Json days = Json::array();
  for (uint8_t d : a.weekdays) days.push_back(d);
  auto time_or_null = [](const std::optional<UtcTime>& t) { return t ? Json(format_rfc3339_utc(*t)) : Json(nullptr); };
  j = Json{{"id", a.id},
           {"title", a.title},
           {"prompt", a.prompt},
           {"enabled", a.enabled},
           {"projectId", json_or_null(a.projectId)},
           {"modelId", json_or_null(a.modelId)},
           {"effort", json_or_null(a.effort)},
           {"frequency", a.frequency},
           {"time", a.time},
           {"weekdays", std::move(days)},
           {"notify", a.notify},
           {"createdAt", format_rfc3339_utc(a.createdAt)},
           {"updatedAt", format_rfc3339_utc(a.updatedAt)},
           {"lastRunAt", time_or_null(a.lastRunAt)},
           {"nextRunAt", time_or_null(a.nextRunAt)}};
}

void from_json(const Json& j, Automation& a) {
  if (!j.is_object()) throw JsonReadError("invalid type: expected an automation object");
  a.id = read_string(field(j, "id"), "id");
  a.title = read_string(field(j, "title"), "title");
  a.prompt = read_string(field(j, "prompt"), "prompt");
  a.enabled = read_bool_or(field(j, "enabled"), "enabled", true);
  a.projectId = read_opt_string(field(j, "projectId"), "projectId");
  a.modelId = read_opt_string(field(j, "modelId"), "modelId");
  a.effort = read_opt_string(field(j, "effort"), "effort");
  a.frequency = read_string_or(field(j, "frequency"), "frequency", "daily");
  a.time = read_string_or(field(j, "time"), "time", "09:00");
  // The target may already hold days, and the loop below only appends. With no weekdays key the
  // list stays empty.
  a.weekdays.clear();
  if (const Json* days = field(j, "weekdays")) {
    if (!days->is_array()) throw JsonReadError("invalid type for `weekdays`: expected a sequence");
    for (const auto& d : *days) {
      const uint32_t n = read_u32(&d, "weekdays");
      // Checked before the narrowing cast, which would turn 256 into 0, a Sunday. Values from 7 to
      // 255 pass here.
      if (n > 255) throw JsonReadError(fmt::format("invalid value for `weekdays`: {} is not a u8", n));
      a.weekdays.push_back(static_cast<uint8_t>(n));
    }
  }
  a.notify = read_string_or(field(j, "notify"), "notify", "all");
  a.createdAt = read_time(field(j, "createdAt"), "createdAt");
  a.updatedAt = read_time(field(j, "updatedAt"), "updatedAt");
  a.lastRunAt = read_opt_time(field(j, "lastRunAt"), "lastRunAt");
  a.nextRunAt = read_opt_time(field(j, "nextRunAt"), "nextRunAt");
}

std::filesystem::path automations_path() { return app_home_dir() / "automations.json"; }

// The scheduler walks this list from the front, so among several due automations the most recently
// updated is tried first. The list is a snapshot, and claim_automation_slot checks it against the
// store again.
std::vector<Automation> load_automations() {
  (void)ensure_app_home();
  auto list = load_store_file<Automation>(automations_path());
  sort_newest_first(list);
  return list;
}

// Replaces the whole file with `list`, including whatever was written since that list was loaded.
// A change that depends on the stored records belongs in update_automations.
Status save_automations(const std::vector<Automation>& list) {
  (void)ensure_app_home();
  auto text = serialize_store_checked(records_to_json(list));
  if (!text) return fail(text.error());
  return locked_atomic_write(automations_path(), *text);
}

Status update_automations(const std::function<Result<bool>(std::vector<Automation>&)>& edit) {
  (void)ensure_app_home();
  return update_list_store<Automation>(automations_path(), [&](std::vector<Automation>& list) -> Result<bool> {
    // Gives the edit the same order as load_automations, so the first match for an id is the same
    // record in both.
    sort_newest_first(list);
    return edit(list);
  });
}

// An empty next_run_at clears the stored slot; is_due then works from the schedule text and
// accepts a slot less than 90 seconds old.
Result<Automation> mark_automation_run(const std::string& id, UtcTime ran_at, std::optional<UtcTime> next_run_at) {
  return change_first(id, [&](Automation& a) {
    a.lastRunAt = ran_at;
    a.nextRunAt = next_run_at;
  });
}

Result<Automation> set_automation_enabled(const std::string& id, bool enabled) {
  return change_first(id, [&](Automation& a) { a.enabled = enabled; });
}

// Gives an error when the update fails, an empty claim when the record is gone, switched off or
// moved to another slot, and otherwise the record before and after the claim.
Result<std::optional<SlotClaim>> claim_automation_slot(const Automation& due, std::optional<UtcTime> claimed_next,
                                                       bool once,
                                                       const std::function<Status(const SlotClaim&)>& before_write) {
  std::optional<SlotClaim> claim;
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    for (auto& a : list) {
      if (a.id != due.id) continue;
      // `due` comes from an earlier load. If it says 09:00 today and another process has since
      // moved the record to 09:00 tomorrow, the times differ and nothing is claimed. Two absent
      // times compare equal, so a record without a next run can be claimed too.
      if (!a.enabled || a.nextRunAt != due.nextRunAt) return false;
      claim = SlotClaim{a, a};
      if (once) {
        claim->claimed.nextRunAt.reset();
        claim->claimed.enabled = false;
      } else {
        claim->claimed.nextRunAt = claimed_next;
      }
      claim->claimed.updatedAt = utc_now();
      // Runs while the stored record is still unchanged, so a failure here ends the update with
      // the slot untaken.
      if (before_write) {
        if (auto st = before_write(*claim); !st) {
          claim.reset();
          return fail(st.error());
        }
      }
      a = claim->claimed;
      return true;
    }
    return false;
  });
  // The write can still fail after before_write has succeeded. The caller then has to undo what
  // the callback recorded, as run_automation_scheduler does with forget_claimed_run.
  if (!written) return fail(written.error());
  return claim;
}

Result<bool> release_automation_slot(const SlotClaim& claim) {
  // Compared as JSON, so times are matched in the text form the file holds and not as in-memory
  // values.
  const Json claimed = claim.claimed;
  bool released = false;
  auto written = update_automations([&](std::vector<Automation>& list) -> Result<bool> {
    for (auto& a : list) {
      if (a.id != claim.before.id) continue;
      // A difference in one field is enough: if the record was edited during the run, the edit
      // stays and the result is false.
      if (Json(a) != claimed) return false;
      // Puts back the three fields the claim changed. With the old updatedAt the record also
      // returns to its former place in the newest-first order.
      a.nextRunAt = claim.before.nextRunAt;
      a.enabled = claim.before.enabled;
      a.updatedAt = claim.before.updatedAt;
      released = true;
      return true;
    }
    return false;
  });
  if (!written) return fail(written.error());
  return released;
}

// A once claim has already cleared the next run and switched the record off. Setting both again
// means a record switched back on during the run still ends up off.
Result<Automation> finish_once_automation(const std::string& id, UtcTime ran_at) {
  return change_first(id, [&](Automation& a) {
    a.lastRunAt = ran_at;
    a.nextRunAt.reset();
    a.enabled = false;
  });
}

}  // namespace morvet
