// The official home kept prepared while the workbench runs: a new login or key reaches it on the
// refresh's next pass, a home not made yet is left alone, and nothing is written after the stop.
#include "account/aux_home_refresh.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "account/aux_home_refresh_seam.hpp"
#include "account/aux_services.hpp"
#include "stores/secrets.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AuxHomeRefresh : public test::HomeTest {
 protected:
  void SetUp() override { clear_secrets_cache(); }
  void TearDown() override {
    stop_official_aux_home_refresh();
    set_aux_refresh_watches_refused_for_tests(false);
    clear_secrets_cache();
  }
  fs::path login() const { return home_.home() / ".zivo" / "auth.json"; }
  std::optional<std::string> home_key() const {
    std::error_code ec;
    if (!fs::exists(official_aux_config_path(), ec)) return std::nullopt;
    return official_table_value(read_file(official_aux_config_path()), "api_key");
  }
  std::string home_login() const {
    std::error_code ec;
    const fs::path copy = official_aux_home_dir() / "auth.json";
    return fs::exists(copy, ec) ? read_file(copy) : std::string();
  }
};

TEST_F(AuxHomeRefresh, ANewLoginAndANewKeyReachThePreparedHome) {
  write_file(login(), R"({"tokens":"first"})");
  ASSERT_TRUE(prepare_official_aux_home());  // a session's own preparation
  start_official_aux_home_refresh(20ms);

  write_file(login(), R"({"tokens":"second login"})");
  EXPECT_TRUE(eventually([&] { return home_login() == R"({"tokens":"second login"})"; })) << home_login();

  SecretsFile with_key;
  with_key.officialApiKey = "sk-new";
  ASSERT_TRUE(save_secrets(with_key));
  EXPECT_TRUE(eventually([&] { return home_key() == "sk-new"; }));

  // The key taken away while the login stays: the agent falls back to the login again.
  ASSERT_TRUE(save_secrets(SecretsFile{}));
  EXPECT_TRUE(eventually([&] { return !home_key(); }));
}

// With no timer to fall back on (a period of an hour), each change of a login file must still reach the
// home while the app rests: made in a folder that did not exist when the refresh started, written in
// place, replaced by a rename, and made again after its folder was removed.
TEST_F(AuxHomeRefresh, EachChangeOfALoginReachesTheHomeWithoutATimer) {
  ASSERT_TRUE(prepare_official_aux_home());
  ASSERT_FALSE(fs::exists(login().parent_path()));
  start_official_aux_home_refresh(std::chrono::hours(1));
  const fs::path beside = login().parent_path() / "auth.json.new";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"made in a new folder", [&] { write_file(login(), R"({"tokens":"made"})"); }, R"({"tokens":"made"})"},
      {"written in place",
       [&] {
         std::ofstream out(login(), std::ios::in | std::ios::out);
         out << R"({"tokens":"edit"})";
       },
       R"({"tokens":"edit"})"},
      {"rewritten in place, the same size, within one tick of the file system's clock",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(login().c_str(), &before), 0);
         {
           std::ofstream out(login(), std::ios::in | std::ios::out);
           out << R"({"tokens":"tick"})";
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, login().c_str(), times, 0), 0);
       },
       R"({"tokens":"tick"})"},
      {"replaced by a rename",
       [&] {
         write_file(beside, R"({"tokens":"renamed over"})");
         fs::rename(beside, login());
       },
       R"({"tokens":"renamed over"})"},
      {"its folder removed, then made again with a new login",
       [&] {
         fs::remove_all(login().parent_path());
         std::this_thread::sleep_for(200ms);
         write_file(login(), R"({"tokens":"after removal"})");
       },
       R"({"tokens":"after removal"})"},
  };
  for (const auto& st : steps) {
    st.change();
    EXPECT_TRUE(eventually([&] { return home_login() == st.want; })) << st.what << ": " << home_login();
  }
}

// Where no folder of the inputs can be watched, the timer looks in the kernel's place: a change of the
// login reaches the home though no event can say so.
TEST_F(AuxHomeRefresh, AFolderThatCannotBeWatchedIsLookedAtOnTheTimer) {
  write_file(login(), R"({"tokens":"first"})");
  ASSERT_TRUE(prepare_official_aux_home());
  set_aux_refresh_watches_refused_for_tests(true);
  start_official_aux_home_refresh(20ms);
  write_file(login(), R"({"tokens":"seen by the timer"})");
  EXPECT_TRUE(eventually([&] { return home_login() == R"({"tokens":"seen by the timer"})"; })) << home_login();
}

// A storm of rewrites of the login (a tool rewriting it in a loop) refreshes the home a few times, as the
// writes settle, not once per write; the last login reaches the home.
TEST_F(AuxHomeRefresh, AStormOfLoginRewritesRefreshesTheHomeAFewTimes) {
  write_file(login(), R"({"tokens":"first"})");
  ASSERT_TRUE(prepare_official_aux_home());
  start_official_aux_home_refresh(std::chrono::hours(1));
  const int before = aux_refresh_preparations_for_tests();
  constexpr int kWrites = 600;
  std::string last;
  for (int i = 0; i < kWrites; ++i) {
    last = fmt::format(R"({{"tokens":"write {}"}})", i);
    write_file(login(), last);
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_TRUE(eventually([&] { return home_login() == last; })) << home_login();
  stop_official_aux_home_refresh();
  const int refreshes = aux_refresh_preparations_for_tests() - before;
  EXPECT_GE(refreshes, 1);
  EXPECT_LE(refreshes, 12) << "of " << kWrites << " writes";
}

TEST_F(AuxHomeRefresh, AHomeNotMadeYetIsLeftToItsFirstPreparation) {
  start_official_aux_home_refresh(20ms);
  write_file(login(), R"({"tokens":"t"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(official_aux_home_dir()));
}

TEST_F(AuxHomeRefresh, NothingIsWrittenAfterTheStop) {
  ASSERT_TRUE(prepare_official_aux_home());
  start_official_aux_home_refresh(20ms);
  stop_official_aux_home_refresh();
  write_file(login(), R"({"tokens":"late"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(home_login(), "");
}

}  // namespace
}  // namespace morvet
