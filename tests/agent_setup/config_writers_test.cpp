// Every writer of the agent home's config.toml, whichever folder it is in: the file replaced privately,
// never seen empty by a reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/memory.hpp"
#include "agent_config/prefs.hpp"
#include "agent_config/workflows.hpp"
#include "permissions/rules.hpp"
#include "providers/config_file.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::read_file;
using test::write_file;

// Runs the writers of one config.toml in a temporary home, first singly and then from several
// threads with a reader alongside. The first test compares the file's inode, mode and text before
// and after each writer; the second relies on the same replacement to keep readers from seeing an
// empty file and on edits not losing each other's keys.
class AgentSync : public HomeTest {
 protected:
  fs::path config() const { return home_.app_home() / "agent-home" / "config.toml"; }
};

// Every writer of config.toml: a new file renamed over the old one (an agent reading meanwhile never
// sees it empty), the owner's bits alone, the other lines kept, no temporary file left.
TEST_F(AgentSync, EveryConfigWriterReplacesTheFilePrivately) {
  struct Writer {
    const char* name;
    std::function<bool()> run;
  };
  const fs::path path = config();
  const Writer writers[] = {
      {"top-level switch", [] { return sync_agent_workflows("independent", true).has_value(); }},
      {"table switch", [] { return sync_agent_memory("independent", true).has_value(); }},
      {"permission prefs", [] { return sync_agent_prefs("independent", "auto").has_value(); }},
      {"permission rules", [&] { return save_permission_rules_at(path, "independent", {"Read"}, {}, {}).has_value(); }},
      {"provider edit",
       [&] {
         return edit_config_file(path,
                                 [](const std::string& t) -> Result<std::optional<std::string>> {
                                   // The callback gets the current text and returns the whole new
                                   // text, not just the added line.
                                   return std::optional<std::string>(t + "b = 2\n");
                                 })
             .has_value();
       }},
      {"whole file", [&] { return write_config_file(path, "a = 1\nc = 3\n").has_value(); }},
  };
  for (const auto& w : writers) {
    // Each writer starts from the same line and from mode 0644, so the 0600 expected afterwards
    // has to come from the writer and cannot be left over from the one before.
    write_file(path, "a = 1\n");
    ::chmod(path.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(w.run()) << w.name;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number; an equal one means the file was written in place.
    EXPECT_NE(after.st_ino, before.st_ino) << w.name << ": rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0600u) << w.name;
    // rfind with position 0 is a prefix test: the original line must still come first.
    EXPECT_EQ(read_file(path).rfind("a = 1\n", 0), 0u) << w.name << "\n" << read_file(path);
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      // The trailing dot keeps config.toml itself from matching, so only names with a further
      // suffix count as leftovers.
      EXPECT_EQ(e.path().filename().string().find("config.toml."), std::string::npos) << w.name << " " << e.path();
    }
  }
}

TEST_F(AgentSync, ReadersNeverSeeAnEmptyConfigDuringWrites) {
  write_file(config(), "a = 1\n");
  std::atomic<bool> done{false};
  std::atomic<int> empty_reads{0};
  std::thread reader([&] {
    while (!done) {
      // Only counts here; the check is made once, on the main thread, after the join.
      if (read_config_text(config()).empty()) ++empty_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)edit_config_file(config(), [&](const std::string& text) -> Result<std::optional<std::string>> {
          // Each thread sets a key of its own, k0 to k3, through 0 to 199. An edit built on stale
          // text would put back an older value of another thread's key.
          return std::optional<std::string>(upsert_toml_top_level_key(text, fmt::format("k{}", t), std::to_string(i)));
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader keeps reading until the last edit is
  // done.
  done = true;
  reader.join();
  EXPECT_EQ(empty_reads.load(), 0);
  const std::string text = read_config_text(config());
  // All four keys must hold their thread's last value, 199, which shows that no final edit was
  // overwritten by another thread.
  for (int t = 0; t < 4; ++t) EXPECT_NE(text.find(fmt::format("k{} = 199", t)), std::string::npos) << text;
}

}  // namespace
}  // namespace morvet
