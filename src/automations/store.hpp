// The in-app automations of automations.json: the record, its strict reading and the locked changes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"

namespace morvet {

struct Automation {
  std::string id;
  std::string title;
  std::string prompt;
  bool enabled = true;
  std::optional<std::string> projectId;
  std::optional<std::string> modelId;
  std::optional<std::string> effort;
  std::string frequency = "daily";
  std::string time = "09:00";
  std::vector<uint8_t> weekdays;
  std::string notify = "all";
  UtcTime createdAt{};
  UtcTime updatedAt{};
  std::optional<UtcTime> lastRunAt;
  std::optional<UtcTime> nextRunAt;
};
// All fifteen keys in order, nulls written, times in UTC with "Z".
void to_json(Json& j, const Automation& a);
// Strict: the three texts and both creation times required, exact types; throws JsonReadError.
void from_json(const Json& j, Automation& a);

// <app home>/automations.json.
std::filesystem::path automations_path();

// Newest `updatedAt` first (stable). A file that does not parse is set aside and reads as empty.
std::vector<Automation> load_automations();
Status save_automations(const std::vector<Automation>& list);

// One read-modify-write under the store lock, on the list in load order. The callback returns false
// to write nothing, or an error that is returned unchanged.
Status update_automations(const std::function<Result<bool>(std::vector<Automation>&)>& edit);

// Sets lastRunAt, nextRunAt (none clears it) and updatedAt of the first record with that id.
Result<Automation> mark_automation_run(const std::string& id, UtcTime ran_at, std::optional<UtcTime> next_run_at);
Result<Automation> set_automation_enabled(const std::string& id, bool enabled);
// The end of a "once" run in one write: the run recorded, nextRunAt cleared and the record switched off.
Result<Automation> finish_once_automation(const std::string& id, UtcTime ran_at);

// A due slot taken in the store before its run starts, so that no later pass (after a restart too)
// finds it due again: the record as it was, and as the claim wrote it.
struct SlotClaim {
  Automation before;
  Automation claimed;
};
// Moves the record of `due` on to `claimed_next` (a one-time automation is switched off instead) when
// it is still enabled with the nextRunAt `due` has; nothing when the slot was taken meanwhile.
// `before_write` sees the claim under the store lock before it is written; its error writes nothing.
Result<std::optional<SlotClaim>> claim_automation_slot(
    const Automation& due, std::optional<UtcTime> claimed_next, bool once,
    const std::function<Status(const SlotClaim&)>& before_write = {});
// After a failed run: the record gets back what the claim changed, unless it was changed since (false then).
Result<bool> release_automation_slot(const SlotClaim& claim);

}  // namespace morvet
