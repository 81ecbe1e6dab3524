// The always-on folder's files: readers with empty defaults, the JSON form and the atomic writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automations/state_files.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

// Checks the automation state files from both sides: raw texts are planted for the readers, and
// values are written with write_json_atomic and compared byte by byte. The two sides treat trouble
// differently: a reader hides a missing or invalid file behind an empty value, while the writer
// returns a status with an error text. The paths come from at, which creates nothing itself.
class StateFiles : public test::HomeTest {
 protected:
  fs::path at(const char* name) const { return automations_dir() / name; }
};

TEST_F(StateFiles, ReadersGiveEmptyValuesForMissingOrInvalidFiles) {
  EXPECT_TRUE(load_workspace_registry().workspaces.empty());
  EXPECT_TRUE(read_fire_state().lastFired.empty());
  EXPECT_FALSE(read_heartbeat());
  // This has to come before the files are planted below, as they go into this very folder.
  EXPECT_FALSE(fs::exists(automations_dir())) << "readers create nothing";
  // In turn: an entry without registeredAt, a list that is a number, an array at the top level, a
  // repeated key, and no JSON at all.
  for (const char* bad : {R"({"workspaces":[{"root":"/a","workspaceID":"p"}]})", R"({"workspaces":5})", "[]",
                          R"({"workspaces":[],"workspaces":[]})", "text"}) {
    test::write_file(at("workspaces.json"), bad);
    EXPECT_TRUE(load_workspace_registry().workspaces.empty()) << bad;
  }
  // The last text has the right shape but a number where a time text belongs, and that also leaves
  // the map empty.
  for (const char* bad : {"[]", "plain text", R"({"other":{}})", R"({"lastFired":{"k":5}})"}) {
    test::write_file(at("state.json"), bad);
    EXPECT_TRUE(read_fire_state().lastFired.empty()) << bad;
  }
}

TEST_F(StateFiles, RegistryReadsObjectsArraysAndIgnoresExtraKeys) {
  // An entry may also be an array with its values in the order root, workspaceID, registeredAt.
  // The third entry repeats the first one's root and id and has "x" as its time, yet it is kept:
  // the reader neither merges entries nor checks times.
  test::write_file(at("workspaces.json"), R"({"workspaces":[
      {"root":"/a","workspaceID":"p1","registeredAt":"2025-06-01T00:00:00.000Z","extra":true},
      ["/b","p2","2025-06-01T00:00:00.000Z"], {"root":"/a","workspaceID":"p1","registeredAt":"x"}]})");
  auto r = load_workspace_registry();
  ASSERT_EQ(r.workspaces.size(), 3u);
  EXPECT_EQ(r.workspaces[1].root, "/b");
  EXPECT_EQ(r.workspaces[1].workspaceID, "p2");
  // The state file has an array form as well, with the lastFired map as its first element.
  test::write_file(at("state.json"), R"([{"/a|daily":"2025-06-01T08:30:00.000Z"}])");
  EXPECT_EQ(read_fire_state().lastFired.at("/a|daily"), "2025-06-01T08:30:00.000Z");
}

TEST_F(StateFiles, WritesThePrettyFormAtomically) {
  FireState s;
  s.lastFired["/work/app|daily-report"] = "2025-06-01T08:30:00.000Z";
  ASSERT_TRUE(write_json_atomic(at("state.json"), fire_state_to_json(s)));
  // The exact text matters here: two spaces per level and no newline at the end. An empty map
  // stays on one line as {}.
  EXPECT_EQ(test::read_file(at("state.json")),
            "{\n  \"lastFired\": {\n    \"/work/app|daily-report\": \"2025-06-01T08:30:00.000Z\"\n  }\n}");
  EXPECT_EQ(read_fire_state().lastFired, s.lastFired);
  ASSERT_TRUE(write_json_atomic(at("state.json"), fire_state_to_json({})));
  EXPECT_EQ(test::read_file(at("state.json")), "{\n  \"lastFired\": {}\n}");
  // The last two numbers differ, 2 and 1, so swapping them between writing and reading would be
  // noticed.
  Heartbeat h{4711, "morvet-guid/1", "2025-06-01T08:30:00.000Z", 2, 1};
  ASSERT_TRUE(write_json_atomic(at("heartbeat.json"), heartbeat_to_json(h)));
  auto back = read_heartbeat();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4711u);
  EXPECT_EQ(back->runnableAutomations, 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(automations_dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"heartbeat.json", "state.json"})) << "no temporary file stays";
}

TEST_F(StateFiles, TheTemporaryNameCarriesTheProcessIdAndATakenOneIsLeftAlone) {
  fs::create_directories(automations_dir());
  const std::string tmp = fmt::format("state.tmp-{}", ::getpid());
  // Occupies the name the writer would use for its temporary file in this process. The write must
  // still succeed, so it has to find another name and neither overwrite nor delete this one.
  test::write_file(at(tmp.c_str()), "someone else's write");
  ASSERT_TRUE(write_json_atomic(at("state.json"), fire_state_to_json({})));
  EXPECT_EQ(test::read_file(at(tmp.c_str())), "someone else's write");
  EXPECT_EQ(test::read_file(at("state.json")), "{\n  \"lastFired\": {}\n}");
  // The planted file goes first, so that a ".tmp-" name found by the loop can only be the writer's
  // own leftover.
  fs::remove(at(tmp.c_str()));
  for (const auto& e : fs::directory_iterator(automations_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(StateFiles, AFailedWriteReportsTheSystemTextAlone) {
  // A plain file in the folder's place makes the write fail for any user, root included, with no
  // permission bits involved.
  test::write_file(at("spool"), "a file where the folder should be");
  auto st = write_json_atomic(at("spool") / "card.json", Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().find("write temp"), std::string::npos) << st.error();
  EXPECT_EQ(test::read_file(at("spool")), "a file where the folder should be");
}

TEST_F(StateFiles, AReadOnlyFolderKeepsTheOldFileAndReportsTheSystemText) {
  // Root ignores permission bits, so the read-only folder would not stop the write without giving
  // up those rights.
  test::run_unprivileged(home_.root(), [&] {
    ASSERT_TRUE(write_json_atomic(at("state.json"), fire_state_to_json({})));
    // Taking write permission from the folder leaves state.json itself unchanged but prevents new
    // files beside it, which the atomic write needs.
    fs::permissions(automations_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    FireState s;
    s.lastFired["k"] = "v";
    auto st = write_json_atomic(at("state.json"), fire_state_to_json(s));
    // Restored before the assertions, because a failed ASSERT returns at once and would leave a
    // folder that can't be cleaned up.
    fs::permissions(automations_dir(), fs::perms::owner_all);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Permission denied");
    EXPECT_TRUE(read_fire_state().lastFired.empty());
  });
}

}  // namespace
}  // namespace morvet
