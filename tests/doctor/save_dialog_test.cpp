// The private export file and its placement through the Save dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

TEST(SaveDialog, FailedCopyKeepsThePreparedFile) {
  TempDir dir, cfg;
  platform::Shell shell(cfg.path());
  auto prepared = write_private_export(dir.path(), "a.jsonl", "x\n");
  ASSERT_TRUE(prepared);
  shell.queue_dialog_answer(std::vector<std::string>{(dir.path() / "missing" / "a.jsonl").string()});
  auto r = pick_save_path(&shell, *prepared, "T", "a.jsonl", "JSONL", {"jsonl"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("copy archive: ")) << r.error();
  EXPECT_TRUE(fs::exists(*prepared));
}

}  // namespace
}  // namespace morvet
