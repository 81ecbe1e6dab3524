// A temporary home with one project folder registered for the always-on daemon, and readers of what
// the tick leaves in the spool.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automations/state_files.hpp"
#include "core/json_strict.hpp"
#include "core/time_format.hpp"
#include "stores/projects.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
inline UtcTime utc_at(const char* text) { return *parse_rfc3339(text); }

class AlwaysOnTest : public HomeTest {
 protected:
  // Set from the base class's temporary home, and declared before `root_`, which is built from it.
  // The folder itself is not created here.
  fs::path project_ = home_.root() / "work" / "app";
  std::string root_ = project_.string();

  // .morvet/automations/<slug>.md (or the owner's folder) with the schedule and the prompt.
  void add_automation(const std::string& slug, const std::string& schedule, const std::string& prompt = "Do the thing.",
                      const std::string& extra = "", const char* owner_folder = ".morvet") {
    // `extra` lands right before the closing fence, so it must be whole lines, each ending in a
    // line break. The schedule is written in double quotes.
    write_file(project_ / owner_folder / "automations" / (slug + ".md"),
               "---\nname: " + slug + " job\nschedule: \"" + schedule + "\"\n" + extra + "---\n" + prompt + "\n");
  }
  // Replaces the whole registry; entries from an earlier call are gone.
  void register_roots(const std::vector<std::pair<std::string, std::string>>& roots) {
    Registry r;
    for (const auto& [root, id] : roots) r.workspaces.push_back({root, id, "2025-06-01T00:00:00.000Z"});
    ASSERT_TRUE(write_json_atomic(automations_dir() / "workspaces.json", registry_to_json(r)));
  }
  void set_member(const std::string& slug, const std::string& value, const std::string& root = {}) {
    // The state is read first so that other automations keep their entries. Keys join root and
    // slug with a bar, and an empty `root` means the fixture's own project.
    FireState s = read_fire_state();
    s.lastFired[(root.empty() ? root_ : root) + "|" + slug] = value;
    ASSERT_TRUE(write_json_atomic(automations_dir() / "state.json", fire_state_to_json(s)));
  }
  void add_project(const std::string& id, const std::string& path, bool trusted) {
    // The folder is made as well, so the stored path points at something real.
    fs::create_directories(path);
    ASSERT_TRUE(update_projects([&](std::vector<Project>& l) -> Result<bool> {
      Project p;
      p.id = id;
      p.name = "Project " + id;
      p.path = path;
      p.trusted = trusted;
      l.push_back(p);
      return true;
    }));
  }
  fs::path spool() const { return automations_dir() / "spool"; }
  std::vector<Json> spool_cards() const {
    std::vector<Json> out;
    // With the error code a missing spool reads as empty instead of throwing. Each file in it must
    // be valid JSON, as the parse result is dereferenced unchecked.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool(), ec)) out.push_back(*parse_json_strict(read_file(e.path())));
    // Directory order is unspecified, so the cards are sorted to give tests a stable order.
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["sourceKey"] < b["sourceKey"]; });
    return out;
  }
};

}  // namespace morvet::test
