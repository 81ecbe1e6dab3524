// Shared set-up of the MCP tests: a temporary home, short CLI waits, a settable clock, and the files
// the MCP code reads and writes.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "core/json.hpp"
#include "mcp/inject.hpp"
#include "mcp/server_list.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

class McpTest : public HomeTest {
 protected:
  void SetUp() override {
    set_mcp_list_timings({std::chrono::milliseconds(1500), std::chrono::seconds(300)});
    invalidate_mcp_server_cache();
    steady_offset_s = 0;
    unix_now = 1000000;
    set_mcp_clock({[this] { return base_ + std::chrono::seconds(steady_offset_s.load()); },
                   [this] { return unix_now.load(); }});
    set_mcp_inject_hooks({});
  }
  void TearDown() override {
    // A refresh worker started by an AuthRequired report reads this fixture's clock and files.
    EXPECT_TRUE(wait_mcp_auth_workers_idle(std::chrono::seconds(30)));
    set_mcp_clock({});
    set_mcp_inject_hooks({});
    set_mcp_list_timings({});
    invalidate_mcp_server_cache();
  }

  fs::path agent_config() const { return home_.app_home() / "agent-home" / "config.toml"; }
  fs::path user_config() const { return home_.home() / ".zivo" / "config.toml"; }
  fs::path agent_credentials() const { return home_.app_home() / "agent-home" / "mcp_credentials.json"; }
  fs::path user_credentials() const { return home_.home() / ".zivo" / "mcp_credentials.json"; }

  // The fake agent as the agent CLI, answering headless runs by `cli` (see fake_agent.hpp).
  void use_cli(const Json& cli) {
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  // The start records of the runs whose arguments begin with `first`.
  std::vector<Json> cli_runs(const std::string& first) const {
    std::vector<Json> out;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == first) out.push_back(j);
    }
    return out;
  }

  std::atomic<int64_t> steady_offset_s{0};
  std::atomic<uint64_t> unix_now{1000000};
  std::unique_ptr<FakeAgent> fake_;

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

}  // namespace morvet::test
