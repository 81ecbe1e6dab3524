// The record of a run's groups and pipes: the shape the build before reads, and each shape read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "agent_runs/agent_groups.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// The pipes the build before keeps of a record, by its own rule: the bare numbers under "pipes" of a record
// written in its boot, every other entry passed over.
std::set<unsigned long> pipes_the_build_before_keeps(const std::string& text, const std::string& boot) {
  std::set<unsigned long> out;
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.value("bootId", "") != boot || boot.empty()) return out;
  const auto pipes = doc.find("pipes");
  if (pipes == doc.end() || !pipes->is_array()) return out;
  for (const auto& p : *pipes) {
    if (p.is_number_unsigned() && p.get<uint64_t>() > 0) out.insert(static_cast<unsigned long>(p.get<uint64_t>()));
  }
  return out;
}

// A pipe this run records is one the build before still finds (and so ends its holders after a kill), and
// this build reads it back with the time it was recorded; this build reads the build before's bare
// numbers, the objects a build wrote for a while, and its own shape.
TEST(AgentGroupsRecord, ThePipesThisBuildRecordsKeepTheShapeTheBuildBeforeReads) {
  test::TempHome home;
  std::filesystem::create_directories(app_home_dir());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[0], &st), 0);
  const auto inode = static_cast<unsigned long>(st.st_ino);
  record_run_pipes({inode});
  const std::string text = test::read_file(agent_groups_path());
  const std::string boot = Json::parse(text, nullptr, false).value("bootId", "");
  EXPECT_EQ(pipes_the_build_before_keeps(text, boot), std::set<unsigned long>{inode});
  const auto read = recorded_pipes_of(text, boot);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].inode, inode);
  EXPECT_NE(read[0].since, kSinceUnknown);
  ::close(fds[0]);
  ::close(fds[1]);

  struct Shape {
    const char* what;
    const char* text;
    std::vector<RecordedPipe> read;
  };
  const Shape shapes[] = {
      {"the build before", R"({"bootId":"b","pipes":[11,12]})", {{11}, {12}}},
      {"objects", R"({"bootId":"b","pipes":[{"inode":11,"since":5},{"inode":12}]})", {{11, 5}, {12}}},
      {"this build", R"({"bootId":"b","pipes":[11,12],"pipesSince":[{"inode":11,"since":5}]})", {{11, 5}, {12}}},
      {"another boot's", R"({"bootId":"c","pipes":[11],"pipesSince":[{"inode":11,"since":5}]})", {}},
  };
  for (const auto& s : shapes) EXPECT_EQ(recorded_pipes_of(s.text, "b"), s.read) << s.what;
  EXPECT_EQ(pipes_the_build_before_keeps(shapes[2].text, "b"), (std::set<unsigned long>{11, 12}));
}

}  // namespace
}  // namespace morvet
