// The MCP doctor: reading its report, and its run against the sessions' agent home.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <fstream>

#include "core/paths.hpp"
#include "extensions/mcp_doctor.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// What these tests run reaches the application home: each has a home of its own.
using McpDoctorReport = test::HomeTest;

TEST_F(McpDoctorReport, ReadsTheObjectAfterALogLine) {
  const std::string text = "log line\n" + Json::parse(R"({"servers":[
      {"name":" fs ","healthy":true,"transport":"stdio","target":"","checks":[{"passed":true,"detail":"  "},{"label":"","hint":" h "}]},
      {"name":"  ","healthy":true},
      {"name":"web","healthy":"yes","checks":"none"}],
    "sources":[{"path":"a","status":"ok"},{"path":"b","status":{"status":"loaded","server_count":3}},{"path":"c"},{"path":""}]})")
                                                   .dump() +
                           "\ntrailing words";
  EXPECT_EQ(parse_mcp_doctor_output(text, std::nullopt).dump(),
            R"({"ok":false,"summary":{"total":2,"healthy":1,"unhealthy":1},"servers":[)"
            R"({"name":"fs","transport":"stdio","target":"","healthy":true,"checks":[{"label":"check","passed":true},{"label":"","passed":false,"hint":"h"}]},)"
            R"({"name":"web","healthy":false,"checks":[]}],)"
            R"("sources":[{"path":"a","status":"ok"},{"path":"b","status":"loaded","serverCount":3},{"path":"c","status":"unknown"}]})");
  EXPECT_EQ(parse_mcp_doctor_output("{}", std::nullopt).dump(),
            R"({"ok":true,"summary":{"total":0,"healthy":0,"unhealthy":0},"servers":[],"sources":[]})");
}

TEST_F(McpDoctorReport, UnreadableAndNotFoundOutputs) {
  const std::string usage = "usage: " + std::string(1000, 'u');
  Json raw = parse_mcp_doctor_output(usage, std::nullopt);
  EXPECT_EQ(raw["ok"], false);
  EXPECT_EQ(raw["summary"]["total"], 0);
  EXPECT_EQ(raw["rawText"], usage.substr(0, 800));
  EXPECT_FALSE(parse_mcp_doctor_output("{} then {", std::nullopt).contains("rawText"));
  EXPECT_TRUE(parse_mcp_doctor_output("{} and {}", std::nullopt).contains("rawText"));  // a later group extends the span

  Json nf = parse_mcp_doctor_output("Error: MCP Server 'x' NOT FOUND", std::string("x"));
  EXPECT_EQ(nf["summary"].dump(), R"({"total":1,"healthy":0,"unhealthy":1})");
  ASSERT_EQ(nf["servers"].size(), 1u);
  EXPECT_EQ(nf["servers"][0]["source"], "agent-home");
  EXPECT_EQ(nf["servers"][0]["checks"][0]["label"], "server present");
  EXPECT_EQ(nf["rawText"], "Error: MCP Server 'x' NOT FOUND");
  EXPECT_TRUE(parse_mcp_doctor_output("mcp server not found", std::nullopt)["servers"].empty());
}

class McpDoctorRun : public HomeTest {
 protected:
  void use_cli(const Json& cli) {
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 11.0.0"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  std::unique_ptr<FakeAgent> fake_;
};

TEST_F(McpDoctorRun, FailuresBeforeAndAfterTheRun) {
  EXPECT_EQ(run_mcp_doctor(std::nullopt).error(), "Morvet CLI not found");
  use_cli({{"mcp doctor --json", {{"exit", 1}}}, {"mcp doctor --json slow", {{"hang", true}}}});
  EXPECT_EQ(run_mcp_doctor(std::nullopt).error(), "mcp doctor returned no output");
  for (const char* bad : {"-x", "a/b", "a\\b"}) EXPECT_EQ(run_mcp_doctor(std::string(bad)).error(), "invalid MCP server name");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  EXPECT_EQ(run_mcp_doctor(std::string("slow"), 1500ms).error(), "morvet mcp doctor timed out after 90s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The report that a CLI on PATH writes first, then 100 MB past the cap; a report within the cap; one
// exactly at the cap.
constexpr const char* kHealthy = R"({"servers":[{"name":"fs","healthy":true}]})";
constexpr const char* kFloodingCli = R"(#!/bin/sh
[ "$1" = --version ] && { echo 'morvet 11.0.0'; exit 0; }
case "$4" in
  flood) printf '%s ' 'Authorization: Bearer abcdefgh12345678' "$REPORT"; /usr/bin/head -c 100000000 /dev/zero | /usr/bin/tr '\0' a ;;
  report) printf '%s' "$REPORT" ;;
  full) /usr/bin/head -c 1048576 /dev/zero | /usr/bin/tr '\0' a ;;
  gone) printf '%s ' "Error: MCP server '$4' not found"; /usr/bin/head -c 2000000 /dev/zero | /usr/bin/tr '\0' a ;;
esac
)";

// An output cut at the cap holds no readable report, healthy as its kept part reads: it is answered with
// no rows and the masked text's first 800 characters, and the cut is logged with all that was dropped,
// so no more than the cap was kept. Within the cap, and at it, the output is read as it is.
TEST_F(McpDoctorRun, AnOutputPastTheCapIsTextThatHoldsNoReport) {
  home_.add_program("morvet", kFloodingCli);
  ScopedEnv report("REPORT", kHealthy);
  LogCapture logs;
  auto cut = run_mcp_doctor(std::string("flood"), 60s);
  ASSERT_TRUE(cut) << cut.error();
  const std::string head = std::string("Authorization: Bearer [REDACTED] ") + kHealthy + " ";
  EXPECT_EQ(cut->dump(), Json({{"ok", false},
                               {"summary", {{"total", 0}, {"healthy", 0}, {"unhealthy", 0}}},
                               {"servers", Json::array()},
                               {"sources", Json::array()},
                               {"rawText", head + std::string(800 - head.size(), 'a')}})
                             .dump());
  const size_t written =
      std::string("Authorization: Bearer abcdefgh12345678 ").size() + std::strlen(kHealthy) + 1 + 100000000;
  EXPECT_TRUE(
      logs.contains(fmt::format("morvet mcp doctor wrote more than 1048576 bytes on its standard output: "
                                "the rest was read and dropped ({} bytes)",
                                written - kMcpDoctorOutputBytes)))
      << fmt::format("{}", fmt::join(logs.messages(), "\n"));

  LogCapture later;
  auto within = run_mcp_doctor(std::string("report"));
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->dump(), R"({"ok":true,"summary":{"total":1,"healthy":1,"unhealthy":0},"servers":[)"
                            R"({"name":"fs","healthy":true,"checks":[]}],"sources":[]})");
  auto full = run_mcp_doctor(std::string("full"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["ok"], false);
  EXPECT_EQ((*full)["rawText"], std::string(800, 'a'));
  EXPECT_FALSE(later.contains("morvet mcp doctor wrote more than"));
}

// A CLI that says at once it knows no such server, then writes on past the cap: its kept head is answered
// as that server's guiding row, as the same words within the cap are.
TEST_F(McpDoctorRun, ACutOutputThatSaysTheServerIsUnknownIsAnsweredAsNotFound) {
  home_.add_program("morvet", kFloodingCli);
  auto r = run_mcp_doctor(std::string("gone"), 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["summary"].dump(), R"({"total":1,"healthy":0,"unhealthy":1})");
  ASSERT_EQ((*r)["servers"].size(), 1u) << r->dump();
  EXPECT_EQ((*r)["servers"][0]["name"], "gone");
  EXPECT_EQ((*r)["servers"][0]["checks"][0]["label"], "server present");
  const std::string head = "Error: MCP server 'gone' not found ";
  EXPECT_EQ((*r)["rawText"], head + std::string(400 - head.size(), 'a') + "\u2026");
}

TEST_F(McpDoctorRun, RunsWithTheAgentHomeAndReadsStandardError) {
  use_cli({{"mcp doctor --json my server", {{"stderr", R"({"servers":[{"name":"my server","healthy":true}]})"}, {"exit", 2}}}});
  auto r = run_mcp_doctor(std::string(" my server "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  Json start;
  std::ifstream in(fake_->record_path());
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == "mcp") start = j;
  }
  EXPECT_EQ(start["argv"].dump(), R"(["mcp","doctor","--json","my server"])");
  EXPECT_EQ(start["env"]["MORVET_HOME"], agent_home_dir("independent").string());
}

}  // namespace
}  // namespace morvet
