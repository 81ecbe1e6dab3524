// Saved account profiles: save by e-mail, switch with a corrupt snapshot, rename and remove.
#include <gtest/gtest.h>

#include "account/profiles.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

class Profiles : public test::HomeTest {
 protected:
  fs::path login() const { return home_.home() / ".morvet" / "auth.json"; }
  // The two values are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // login_as("a@x", "t1") writes {"z":{"key":"t1","email":"a@x"}}.
  void login_as(const std::string& email, const std::string& token) {
    write_file(login(), R"({"z":{"key":")" + token + R"(","email":")" + email + R"("}})");
  }
};

TEST_F(Profiles, SameEmailKeepsOneId) {
  EXPECT_EQ(save_account_snapshot(std::nullopt).error(), "No auth.json found. Sign in first.");
  login_as("a@x", "t1");
  auto first = save_account_snapshot("  Work ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->label, "Work");
  // The token changes while the e-mail stays, so the second save must update the first profile
  // rather than add one.
  login_as("a@x", "t2");
  // A label of blanks counts as none given and leaves the saved label "Work" in place.
  auto second = save_account_snapshot("   ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->label, "Work");
  // The snapshot holds the newest login, byte for byte, and no longer the one with t1.
  EXPECT_EQ(read_file(*account_snapshot_path(first->id)), read_file(login()));
  AccountsIndex idx = load_accounts_index();
  ASSERT_EQ(idx.profiles.size(), 1u);
  EXPECT_EQ(idx.activeId, first->id);
  // The file exists, but its one entry holds nothing except an empty refresh token. That counts as
  // signed out and gives a different error from a missing file.
  write_file(login(), R"({"z":{"refresh_token":""}})");
  EXPECT_EQ(save_account_snapshot(std::nullopt).error(), "Not signed in — log in first, then save the account.");
}

TEST_F(Profiles, SwitchRestoresAndRefusesBadIds) {
  login_as("a@x", "ta");
  auto a = save_account_snapshot(std::nullopt);
  login_as("b@x", "tb");
  auto b = save_account_snapshot(std::nullopt);
  ASSERT_TRUE(a && b);
  // Switching trims the id it is given. Renaming does not, as the RenameAndRemove test shows.
  auto p = switch_account_profile("  " + a->id + " ");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->email, "a@x");
  EXPECT_EQ(load_accounts_index().activeId, a->id);
  // A switch writes the login to two places, the CLI's file and the agent's own home, and the two
  // must not differ.
  EXPECT_EQ(read_file(home_.app_home() / "agent-home" / "auth.json"), read_file(login()));
  // An id becomes part of a path, so one that holds a slash or dots is answered like an unknown
  // id.
  for (const char* bad : {"../x", "..", "a/b"}) {
    EXPECT_EQ(switch_account_profile(bad).error(), std::string("account snapshot not found: ") + bad);
  }
  EXPECT_EQ(switch_account_profile(" ").error(), "empty account id");
}

TEST_F(Profiles, CorruptSnapshotLeavesWorkingLogin) {
  login_as("a@x", "ta");
  auto a = save_account_snapshot(std::nullopt);
  ASSERT_TRUE(a);
  write_file(*account_snapshot_path(a->id), "{ broken");
  login_as("b@x", "tb");
  // The login is read after b@x has signed in, because that is the state a failed switch has to
  // leave behind.
  const std::string working = read_file(login());
  auto r = switch_account_profile(a->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Switched auth file but profile still unsigned-in. Snapshot may be corrupt.");
  EXPECT_EQ(read_file(login()), working);
}

TEST_F(Profiles, RenameAndRemove) {
  login_as("a@x", "ta");
  auto a = save_account_snapshot(std::nullopt);
  login_as("b@x", "tb");
  auto b = save_account_snapshot(std::nullopt);
  login_as("c@x", "tc");
  auto c = save_account_snapshot(std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(rename_account_profile(a->id, " ").error(), "label empty");
  // The id is looked up as given, so the error repeats its leading space and shows two spaces
  // after the colon.
  EXPECT_EQ(rename_account_profile(" " + a->id, "x").error(), "account not found:  " + a->id);
  EXPECT_EQ(rename_account_profile(a->id, " Home ")->label, "Home");
  ASSERT_TRUE(remove_account_profile(c->id));  // the active one
  // The active mark passes to a, although b was saved later.
  EXPECT_EQ(load_accounts_index().activeId, a->id);
  // Removal takes the profile's whole folder, not just the snapshot in it.
  EXPECT_FALSE(fs::exists(account_snapshot_path(c->id)->parent_path()));
  EXPECT_EQ(remove_account_profile("nope").error(), "account not found: nope");
  ASSERT_TRUE(remove_account_profile(a->id));
  ASSERT_TRUE(remove_account_profile(b->id));
  // With the last profile gone the index has to drop its active id too, or it would point at
  // nothing.
  EXPECT_FALSE(load_accounts_index().activeId.has_value());
}

TEST_F(Profiles, MalformedIndexReadsEmpty) {
  // Entry b has no label. One bad entry voids the whole index, so the well-formed entry a and the
  // active id are dropped with it.
  write_file(accounts_index_path(),
             R"({"activeId":"x","profiles":[{"id":"a","label":"l","updatedAt":"t"},{"id":"b","updatedAt":"t"}]})");
  EXPECT_TRUE(load_accounts_index().profiles.empty());
  EXPECT_FALSE(load_accounts_index().activeId.has_value());
}

}  // namespace
}  // namespace morvet
