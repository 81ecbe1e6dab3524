// Always-on automation files inside a project (.morvet/automations and .tavo/automations): the front
// matter format, the profile one file yields, the folder listing and the run prompt.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/schedule.hpp"
#include "core/json.hpp"

namespace morvet {

struct Project;

struct AlwaysOnProfile {
  std::string slug;
  std::string name;
  std::string scheduleText;
  std::optional<std::string> scheduleSummary;
  std::optional<std::string> preset;
  bool enabled = true;
  std::optional<int64_t> budgetMinutes;
  std::string prompt;
  std::string path;
  std::string owner;
  std::optional<ProfileSchedule> schedule;  // not part of the JSON form
};
Json profile_to_json(const AlwaysOnProfile& profile);

// Lower-case ASCII letters and digits, every other run of characters one "-", at most 64 characters.
std::string automation_slug(std::string_view text);
// None when the text has no front matter or the file name gives an empty slug.
std::optional<AlwaysOnProfile> parse_profile(std::string_view text, const std::filesystem::path& path,
                                             std::string_view owner);
std::vector<AlwaysOnProfile> scan_profile_folder(const std::filesystem::path& folder, std::string_view owner);
// The "morvet" folder's profiles, then the "tavo" folder's, each ordered by slug.
std::vector<AlwaysOnProfile> list_project_profiles(const std::filesystem::path& root);
bool is_runnable_profile(const AlwaysOnProfile& profile);
// The prompt, a blank line and the trailer line naming the automation, its schedule, the due text and budget.
std::string profile_run_prompt(const AlwaysOnProfile& profile, std::string_view due);
// The id of the first project whose normalised folder is `root`.
std::optional<std::string> find_project_id_by_root(const std::vector<Project>& projects, std::string_view root);

}  // namespace morvet
