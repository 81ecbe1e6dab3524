// Deleting agent CLI session folders: the id and folder checks, and links that must never redirect
// the removal (or an import) out of the store.
#include <gtest/gtest.h>

#include "cli_sessions/cli_store_fixture.hpp"
#include "cli_sessions/import.hpp"
#include "core/text_util.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Checks that deleting a session folder accepts only a plain id and a folder really inside the
// store, and that a refused call changes nothing. The first test goes through the error texts with
// two folders sharing one id; the second puts symbolic links at each level and follows every
// refused delete with an import of the same folder, which must be refused too.
class DeleteTest : public CliStoreTest {};

constexpr const char* kOutsideRule = "path not allowed: outside MORVET_HOME/sessions or id mismatch";

TEST_F(DeleteTest, IdAndFolderErrors) {
  const fs::path a = add_cli_session("/a", "two", summary("t", "u"));
  const fs::path b = add_cli_session("/b", "two", summary("t", "u"));
  add_cli_session("/a", "other", summary("t", "u"));
  struct Case {
    std::string id;
    std::optional<std::string> dir;
    std::string error;
  };
  // A blank id counts as empty and a blank dir as not given, so "two" stays ambiguous. The folder
  // ending in "other" exists inside the store but does not match the id. The explicit length 3
  // keeps the zero byte inside the string.
  const Case cases[] = {
      {"  ", std::nullopt, "empty agent_session_id"},
      {".", std::nullopt, "invalid agent_session_id"},
      {"a/b", std::nullopt, "invalid agent_session_id"},
      {"x..y", std::nullopt, "invalid agent_session_id"},
      {"two", std::nullopt, "ambiguous CLI session dir for two; pass dir from list"},
      {"two", std::string("  "), "ambiguous CLI session dir for two; pass dir from list"},
      {"none", std::nullopt, "CLI session dir not found for none"},
      {"two", path_text(sessions_root() / percent_encode_component("/a") / "other"), kOutsideRule},
      {"two", std::string("a\0b", 3), "invalid session dir"},
  };
  for (const Case& c : cases) {
    auto r = delete_cli_session(c.id, c.dir, kMode);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
  // Passing the folder settles which "two" is meant, and its twin under /a stays.
  ASSERT_TRUE(delete_cli_session("two", path_text(b), kMode).has_value());
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(DeleteTest, LinksOutAreRefusedAndLinksInsideRemovedAsLinks) {
  TempDir outside;
  // The outside folder is itself named s1, so the id matches and only its location can cause the
  // refusal.
  const fs::path victim = outside.path() / "cwd" / "s1";
  write_file(victim / "keep.txt", "precious");
  write_file(victim / "chat_history.jsonl", user("stolen") + "\n");
  // A session folder that is a link out, and a cwd folder that is a link out.
  fs::create_directories(sessions_root() / "cwdA");
  fs::create_directory_symlink(victim, sessions_root() / "cwdA" / "s1");
  auto refused = [&](const std::optional<std::string>& dir) {
    auto r = delete_cli_session("s1", dir, kMode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kOutsideRule);
    auto imported = import_cli_session(sessions_, nullptr, "s1", dir, std::nullopt, kMode);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), kOutsideRule);
  };
  refused(path_text(sessions_root() / "cwdA" / "s1"));
  // Without a dir the search by id comes upon the link itself, and that route has to refuse it as
  // well.
  refused(std::nullopt);
  fs::remove(sessions_root() / "cwdA" / "s1");
  // Now the link is one level higher and s1 below it is a real folder, so looking at the last path
  // part alone would miss it.
  fs::create_directory_symlink(outside.path() / "cwd", sessions_root() / "cwdB");
  refused(std::nullopt);
  refused(path_text(sessions_root() / "cwdB" / "s1"));
  fs::remove(sessions_root() / "cwdB");
  EXPECT_TRUE(load_sessions_index().empty());
  EXPECT_EQ(read_file(victim / "keep.txt"), "precious");

  // Inside a real session folder, links to outside folders and files go; their targets stay.
  const fs::path real = add_cli_session("/c", "s2", summary("t", "u"));
  write_file(real / "nested" / "deep" / "f.txt", "x");
  fs::create_directory_symlink(victim, real / "nested" / "dirlink");
  fs::create_symlink(victim / "keep.txt", real / "filelink");
  ASSERT_TRUE(delete_cli_session("s2", std::nullopt, kMode).has_value());
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(real)));
  EXPECT_EQ(read_file(victim / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(victim / "chat_history.jsonl"));
}

}  // namespace
}  // namespace morvet
