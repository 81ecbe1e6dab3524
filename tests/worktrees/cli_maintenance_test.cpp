// The doctor fix through the out-of-process fake agent CLI: the id rules, output clipping, the time limit.
#include <gtest/gtest.h>

#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "worktrees/cli_maintenance.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// Each test scripts a fake agent CLI through use_fake, which also points the settings' manual CLI
// path at it, and then calls cli_doctor_fix and reads the JSON it returns. The scripted reply is
// keyed by the whole argument line, so the key spells out the arguments the call is expected to
// pass.
class DoctorFixTest : public test::HomeTest {
 protected:
  void use_fake(const Json& cli) {
    // Destroy the old fake first: assigning the new pointer directly would build the second fake
    // while the first still exists.
    fake_.reset();
    fake_ = std::make_unique<test::FakeAgent>(Json{{"version", "zivo 1.0.0"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  std::unique_ptr<test::FakeAgent> fake_;
};

TEST(DoctorFixRules, IdTable) {
  EXPECT_EQ(check_doctor_fix_id("  net.dns_1 ").value(), "net.dns_1");
  EXPECT_EQ(check_doctor_fix_id("   ").error(), "doctor fix id required");
  // 128 characters is the longest id accepted; the first entry of the loop below is one longer and
  // fails.
  EXPECT_TRUE(check_doctor_fix_id(std::string(128, 'a')));
  for (const std::string& bad :
       {std::string(129, 'a'), std::string("-x"), std::string(".x"), std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(check_doctor_fix_id(bad).error(), "invalid doctor fix id: " + bad);
  }
}

TEST_F(DoctorFixTest, OutputIsClippedAndAFailedExitHasNoError) {
  // Both streams are over their limits: stdout keeps 2000 of 2100 characters and stderr 800 of
  // 900, each followed by an ellipsis that is not counted in the limit.
  use_fake({{"doctor fix net --yes", {{"stdout", std::string(2100, 'o')}, {"stderr", std::string(900, 'e')}, {"exit", 3}}}});
  auto r = cli_doctor_fix(" net ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], "net");
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["exitOk"], false);
  EXPECT_EQ((*r)["stdout"], std::string(2000, 'o') + "\u2026");
  EXPECT_EQ((*r)["stderr"], std::string(800, 'e') + "\u2026");
  // A command that ran and exited with 3 is told through ok and exitOk; the "error" key is left
  // for cases such as the time-out below.
  EXPECT_FALSE(r->contains("error"));
}

TEST_F(DoctorFixTest, SuccessfulFix) {
  use_fake({{"doctor fix net --yes", {{"stdout", "fixed\n"}}}});
  auto r = cli_doctor_fix("net");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["stdout"], "fixed");
}

TEST_F(DoctorFixTest, HungFixReportsTheTimeOutAsItsError) {
  use_fake({{"doctor fix net --yes", {{"hang", true}}}});
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  auto r = cli_doctor_fix("net", DoctorFixLimits{1500ms, 30});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["stdout"], "");
  // The 30 in the message is the second limit value, not the 1500ms wait, so the test can check
  // the wording without waiting that long.
  EXPECT_NE((*r)["stderr"].get<std::string>().find("zivo command timed out after 30s"), std::string::npos);
  EXPECT_EQ((*r)["error"], (*r)["stderr"]);
}

}  // namespace
}  // namespace morvet
