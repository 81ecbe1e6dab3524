// The official home kept prepared while the workbench runs: a new login or key reaches it on the
// refresh's next pass, a home not made yet is left alone, and nothing is written after the stop.
#include "account/aux_home_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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
