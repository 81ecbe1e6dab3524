// The private export file and its placement through the Save dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "doctor/private_export.hpp"
#include "doctor/save_dialog.hpp"
#include "platform/shell.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

TEST(SaveDialog, PrivateExportNeverReusesAnotherFile) {
  TempDir dir;
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "x.jsonl");
  auto a = write_private_export(dir.path(), "x.jsonl", "one\n");
  auto b = write_private_export(dir.path(), "x.jsonl", "two\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "x-1.jsonl");
  EXPECT_EQ(b->filename(), "x-2.jsonl");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(*b), "two\n");
}

class SaveCopy : public ::testing::Test {
 protected:
  fs::path prepare(const std::string& name = "a.jsonl") { return *write_private_export(dir_.path(), name, "x\n"); }
  Result<Json> save(const fs::path& prepared) {
    return pick_save_path(&shell_, prepared, "T", "fallback.jsonl", "JSONL", {"jsonl"});
  }
  TempDir dir_, cfg_;
  // Built from the path of cfg_, so it has to stay declared after it.
  platform::Shell shell_{cfg_.path()};
};

TEST_F(SaveCopy, CancelKeepsThePreparedFile) {
  const fs::path prepared = prepare();
  auto r = save(prepared);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}, {"path", prepared.string()}, {"sizeBytes", 2}}));
  EXPECT_TRUE(fs::exists(prepared));
  // Without a shell there is no dialog to show, and the prepared path comes back as after a
  // cancel.
  auto headless = pick_save_path(nullptr, prepared, "T", "f", "F", {"x"});
  ASSERT_TRUE(headless);
  EXPECT_EQ((*headless)["path"], prepared.string());
}

TEST_F(SaveCopy, ChosenPlaceGetsTheFileOverAnOldOne) {
  const fs::path prepared = prepare();
  const fs::path target = dir_.path() / "kept.jsonl";
  // Longer than the new text, so leftovers of the old content would show in the read below.
  write_file(target, "older and longer\n");
  shell_.queue_dialog_answer(std::vector<std::string>{target.string()});
  auto r = save(prepared);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}, {"path", target.string()}, {"sizeBytes", 2}}));
  EXPECT_EQ(read_file(target), "x\n");
  EXPECT_FALSE(fs::exists(prepared));
  bool proposed_own_name = false;
  for (const auto& op : shell_.operations()) proposed_own_name = proposed_own_name || op.find("(a.jsonl)") != std::string::npos;
  EXPECT_TRUE(proposed_own_name);
}

TEST_F(SaveCopy, TheOldFileStaysWholeUntilTheNewOneIsComplete) {
  const fs::path prepared = prepare();
  const fs::path target = dir_.path() / "kept.jsonl";
  const fs::path witness = dir_.path() / "witness";
  write_file(target, "older and longer\n");
  // The hard link keeps the old file's data reachable. Writing into target in place would change
  // witness too; putting a new file over the name leaves it alone.
  fs::create_hard_link(target, witness);
  shell_.queue_dialog_answer(std::vector<std::string>{target.string()});
  ASSERT_TRUE(save(prepared));
  EXPECT_EQ(read_file(target), "x\n");
  EXPECT_EQ(read_file(witness), "older and longer\n") << "the copy went beside the old file, then over it";
}

TEST_F(SaveCopy, FailedCopyAndSavingOntoItselfKeepThePreparedFile) {
  const fs::path prepared = prepare();
  shell_.queue_dialog_answer(std::vector<std::string>{(dir_.path() / "missing" / "a.jsonl").string()});
  auto r = save(prepared);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("copy archive: ")) << r.error();
  EXPECT_TRUE(fs::exists(prepared));

  // The second path names the same file with an extra "." in it, so comparing the strings would
  // not notice. Removing the prepared file after such a save would lose the export.
  for (const fs::path& same : {prepared, dir_.path() / "." / prepared.filename()}) {
    shell_.queue_dialog_answer(std::vector<std::string>{same.string()});
    auto onto = save(prepared);
    ASSERT_FALSE(onto);
    EXPECT_TRUE(onto.error().starts_with("copy archive: ")) << onto.error();
    EXPECT_EQ(read_file(prepared), "x\n");
  }
}

}  // namespace
}  // namespace morvet
