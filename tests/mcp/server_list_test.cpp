// The merged server list: the agent CLI's listing first, then the config files, then the inspection
// report, behind a cache keyed by the two config.toml modification times.
#include <signal.h>

#include <thread>

#include "mcp/fixture.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

std::vector<std::string> names(const std::vector<McpServerConfig>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

class McpList : public McpTest {
 protected:
  void write_files() {
    write_file(user_config(), "[mcp_servers.same]\ncommand = \"user\"\n[mcp_servers.u]\nurl = \"https://u/\"\n");
    write_file(agent_config(), "[mcp_servers.same]\ncommand = \"agent\"\n");
    write_file(home_.home() / ".morvet" / ".morvet.json",
               R"({"mcpServers":{"j":{"type":"sse","url":"https://j/","env":{"A":null,"B":5}},"u":{"command":"json"}}})");
  }
};

TEST_F(McpList, CliListingHidesTheFilesAndIsCached) {
  write_files();
  const Json server{{"name", " cli "}, {"url", "https://c/"}, {"env", {{"K", true}}}};
  const Json listing{{"servers", Json::array({server})}};
  use_cli(Json{{"mcp list --json", Json{{"stdout", listing}}}});
  auto first = list_mcp_servers("/tmp");
  ASSERT_EQ(names(first), std::vector<std::string>{"cli"});
  EXPECT_EQ(first[0].transport, "http");
  EXPECT_EQ(first[0].env, (StringMap{{"K", "true"}}));
  EXPECT_EQ(list_mcp_servers("/other"), first);  // another folder, same files: the cached list
  ASSERT_EQ(cli_runs("mcp").size(), 1u);
  EXPECT_EQ(cli_runs("mcp")[0]["cwd"], "/tmp");

  // A new modification time of the agent's config.toml reruns the CLI; so does an invalidation.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(agent_config(), "[mcp_servers.same]\ncommand = \"agent2\"\n");
  (void)list_mcp_servers();
  EXPECT_EQ(cli_runs("mcp").size(), 2u);
  invalidate_mcp_server_cache();
  (void)list_mcp_servers();
  EXPECT_EQ(cli_runs("mcp").size(), 3u);
}

TEST_F(McpList, EmptyListingFallsThroughToTheMergedFiles) {
  write_files();
  use_cli({{"mcp list --json", {{"stdout", "[]"}}}});
  auto list = list_mcp_servers();
  ASSERT_EQ(names(list), (std::vector<std::string>{"j", "same", "u"}));
  EXPECT_EQ(list[0].transport, "sse");
  EXPECT_EQ(list[0].scope, "user");
  EXPECT_EQ(list[0].env, (StringMap{{"B", "5"}}));
  EXPECT_EQ(list[1].command, "agent");                 // the agent home's file wins
  EXPECT_EQ(list[2].url, "https://u/");                // a TOML file wins over .morvet.json
  EXPECT_FALSE(list[2].scope.has_value());
  EXPECT_TRUE(cli_runs("inspect").empty());
}

// A listing cut at its cap is no listing, however its kept part reads: the files answer, and the cut
// is logged.
TEST_F(McpList, ListingPastTheCapIsNoListing) {
  write_files();
  const std::string listing = Json{{"servers", Json::array({Json{{"name", "cli"}, {"url", "https://c/"}}})}}.dump();
  use_cli({{"mcp list --json", {{"stdout_fill", {{"first", listing}, {"bytes", 100000000}, {"char", " "}}}}}});
  // Time to read all 100 MB on a loaded machine.
  set_mcp_list_timings({std::chrono::seconds(30), std::chrono::seconds(300)});
  LogCapture logs;
  EXPECT_EQ(names(list_mcp_servers()), (std::vector<std::string>{"j", "same", "u"}));
  EXPECT_TRUE(
      logs.contains("mcp list wrote more than 1048576 bytes on its standard output: the rest was read and "
                    "dropped (" +
                    std::to_string(listing.size() + 100000000 - (size_t{1} << 20)) + " bytes)"));
}

TEST_F(McpList, HangingListingIsKilledAndTheFilesAnswer) {
  write_files();
  use_cli({{"mcp list --json", {{"hang", true}}}});
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  set_mcp_list_timings({std::chrono::milliseconds(1500), std::chrono::seconds(300)});
  const auto start = std::chrono::steady_clock::now();
  auto list = list_mcp_servers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the long limit was used";
  EXPECT_EQ(names(list), (std::vector<std::string>{"j", "same", "u"}));
  auto runs = cli_runs("mcp");
  ASSERT_EQ(runs.size(), 1u);
  const int pid = runs[0]["pid"].get<int>();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the hung CLI outlived its deadline";
}

TEST_F(McpList, InspectionReportWhenNothingElseAnswers) {
  use_cli({{"mcp list --json", {{"exit", 2}}},
           {"inspect --json",
            {{"stdout", Json{{"mcp", Json::array({Json{{"name", "h"}, {"transport", "HTTP"}, {"target", " https://h/ "}},
                                                  Json{{"name", "s"}, {"transport", "stdio"}, {"target", "https://s/"}},
                                                  Json{{"name", "c"}, {"transport", "stdio"}, {"target", "run-me"}}})}}}}}});
  auto list = list_mcp_servers();
  ASSERT_EQ(names(list), (std::vector<std::string>{"h", "s", "c"}));
  EXPECT_EQ(list[0].url, "https://h/");
  EXPECT_EQ(list[0].transport, "http");
  EXPECT_EQ(list[1].url, "https://s/");
  EXPECT_EQ(list[2].command, "run-me");
}

}  // namespace
}  // namespace morvet
