// Finding the agent CLI: candidates, probing, scoring, the resolution record and the program lookup.
#include <gtest/gtest.h>

#include "agent_env/cli_probe.hpp"
#include "agent_env/helpers.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::make_cli;
using test::make_exe;
using test::ScopedEnv;
namespace fs = std::filesystem;

// The version run's time limit where every candidate answers: far above a script's start on a loaded
// machine, and so never what decides a case.
constexpr auto kPatience = 10s;

// Follows the search for the agent CLI from the list of candidate paths to the record that
// describes the chosen one. Scripts in a temporary home stand for installed programs:
// resolve_agent_cli lists the paths, runs the executable ones for a version line, ranks them and
// reports the winner with its source and version gates. The fixture unsets the two npm prefix
// variables, since a set prefix adds candidates and shifts the indices checked here. Other tests
// take the steps singly: the version run, version parsing, scoring, file checks, path expansion
// and program lookup.
class CliProbe : public test::HomeTest {
 protected:
  ScopedEnv npm_{"NPM_CONFIG_PREFIX", std::nullopt};
  ScopedEnv prefix_{"PREFIX", std::nullopt};
  fs::path h(const std::string& rel = "") const { return rel.empty() ? home_.home() : home_.home() / rel; }
};

TEST_F(CliProbe, NothingInstalledGivesTheNotFoundRecord) {
  const AgentCliResolution r = resolve_agent_cli(std::nullopt, kPatience);
  const Json j = r;
  EXPECT_EQ(j["found"], false);
  EXPECT_EQ(j["source"], "not_found");
  EXPECT_EQ(j["minVersion"], "0.2.112");
  EXPECT_EQ(j["recommendedVersion"], "11.0.0");
  for (const char* k : {"path", "version", "versionSupported", "meetsRecommended", "agentPath", "agentVersion"})
    EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(j["agentBinarySkew"], false);
  std::vector<std::string> keys;
  // Walks the record in the order it is written out, so a field that is moved, renamed or added
  // fails here even when its value is right.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "path", "version", "source", "candidatesTried", "cliAuthPresent",
                                            "versionSupported", "minVersion", "recommendedVersion", "meetsRecommended",
                                            "agentPath", "agentVersion", "agentBinarySkew"}));
  // Ten folders of three product names each, then the two ~/.zivo/bin paths.
  ASSERT_EQ(r.candidatesTried.size(), 32u);
  EXPECT_EQ(r.candidatesTried.front(), h(".morvet/bin/morvet-v1").string());
  EXPECT_EQ(r.candidatesTried[29], "/usr/bin/morvet");
  EXPECT_EQ(r.candidatesTried[30], h(".zivo/bin/agent").string());
  EXPECT_EQ(r.candidatesTried[31], h(".zivo/bin/zivo").string());
}

TEST_F(CliProbe, NpmPrefixTakesItsPlaceInTheFolderOrder) {
  ScopedEnv prefix("PREFIX", "/pfx");
  const auto r = resolve_agent_cli(std::nullopt, kPatience);
  // The prefix adds one folder with three names to the usual 32. It comes fifth, after 4 * 3 = 12
  // paths, so it starts at 12 and pushes ~/.local/bin to 15.
  ASSERT_EQ(r.candidatesTried.size(), 35u);
  EXPECT_EQ(r.candidatesTried[12], "/pfx/bin/morvet-v1");
  EXPECT_EQ(r.candidatesTried[15], h(".local/bin/morvet-v1").string());
}

TEST_F(CliProbe, ManualPathIsTrimmedExpandedFirstAndWinsWithItsBonus) {
  make_cli(h("tools/morvet"), "morvet 0.2.112");
  // This one is far newer and sits in the product's own folder, so only the manual bonus can
  // explain the older file winning.
  make_cli(h(".morvet/bin/morvet-v1"), "morvet-v1 11.2.0");
  const auto r = resolve_agent_cli("  ~/tools/morvet \n", kPatience);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.candidatesTried.front(), h("tools/morvet").string());
  EXPECT_EQ(r.path, h("tools/morvet").string());
  EXPECT_EQ(r.source, "manual");
  EXPECT_EQ(r.version, "morvet 0.2.112");
  EXPECT_EQ(r.versionSupported, true);
  EXPECT_EQ(r.meetsRecommended, false);
}

TEST_F(CliProbe, ManualPathsOfTheOutsideAgentGetNoBonus) {
  make_cli(h(".zivo/bin/zivo"), "zivo 0.2.112");
  // The capitals and the .EXE ending check that the outside agent's name is recognised in other
  // spellings too.
  const fs::path odd = home_.root() / "opt/tools/Agent.EXE";
  make_cli(odd, "agent 0.3.0");
  auto a = resolve_agent_cli("~/.zivo/bin/zivo", kPatience);
  EXPECT_EQ(std::count(a.candidatesTried.begin(), a.candidatesTried.end(), h(".zivo/bin/zivo").string()), 1);
  // A manual path under ~/.zivo/bin is not moved to the front; it stays once in its usual place.
  // The agent path below is in none of the usual folders and is added at the end.
  EXPECT_NE(a.candidatesTried.front(), h(".zivo/bin/zivo").string());
  EXPECT_EQ(a.source, "legacy_zivo");
  auto b = resolve_agent_cli(odd.string(), kPatience);
  EXPECT_EQ(b.candidatesTried.back(), odd.string());
  EXPECT_EQ(b.path, odd.string());  // agent 0.3.0 outscores zivo (500 + 3 against -9898)
  EXPECT_EQ(b.source, "path");
}

TEST_F(CliProbe, AVersionLineBeatsAnyScoreAndATimedOutManualLoses) {
  make_exe(h("tools/morvet-v1"), "/bin/sleep 60\n");
  make_cli(h(".zivo/bin/zivo"), "zivo 0.2.112");
  // This run fails with a message that holds no version, so the candidate stays in the ranking
  // without a version line.
  make_exe(h(".local/bin/morvet"), "echo not a version line >&2; exit 1\n");
  const auto start = std::chrono::steady_clock::now();
  // The manual path's run is cut at the limit, long before its sleep would end; the others answer within it.
  const auto r = resolve_agent_cli(h("tools/morvet-v1").string(), 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // zivo has by far the lowest score, yet it alone gave a version line, and that is compared
  // before the score and the manual bonus.
  EXPECT_EQ(r.path, h(".zivo/bin/zivo").string());
  EXPECT_EQ(r.source, "legacy_zivo");
}

TEST_F(CliProbe, WithoutVersionLinesTheBestScoreAndThenTheEarlierWins) {
  make_exe(h(".local/bin/morvet"), "exit 1\n");
  make_exe(h(".cargo/bin/morvet"), "exit 1\n");
  make_exe(h(".local/bin/zevodov"), "exit 0\n");
  fs::create_directories(h(".morvet/bin"));
  // By folder and name this would rank high, but without the execute bit it is not considered at
  // all.
  test::write_file(h(".morvet/bin/morvet-v1"), "not executable");
  auto r = resolve_agent_cli(std::nullopt, kPatience);
  EXPECT_EQ(r.path, h(".local/bin/zevodov").string());
  EXPECT_EQ(r.version, std::nullopt);
  EXPECT_EQ(r.versionSupported, std::nullopt);
  // What remains is the same name in two folders, both without a version; the tie goes to
  // ~/.local/bin, which is listed before ~/.cargo/bin.
  fs::remove(h(".local/bin/zevodov"));
  r = resolve_agent_cli(std::nullopt, kPatience);
  EXPECT_EQ(r.path, h(".local/bin/morvet").string());
}

TEST_F(CliProbe, OneExecutableReachedTwiceIsListedAndRunOnce) {
  // Each run of the script appends one line here, so the file's content is the number of runs.
  const fs::path counter = home_.root() / "runs";
  make_exe(h(".local/bin/morvet"), "echo x >> " + counter.string() + "\necho 'morvet 1.0.0'\n");
  // The folder is already one of the fixed ones; naming it in PATH as well makes the same file
  // reachable by two routes.
  ScopedEnv path("PATH", h(".local/bin").string());
  const auto r = resolve_agent_cli(std::nullopt, kPatience);
  EXPECT_EQ(std::count(r.candidatesTried.begin(), r.candidatesTried.end(), h(".local/bin/morvet").string()), 1);
  EXPECT_EQ(test::read_file(counter), "x\n");
  EXPECT_EQ(r.source, "path");
}

TEST_F(CliProbe, DownloadsFolderEntriesAreFiltered) {
  // Only the first name passes: unfinished downloads, marked by .part or .tmp, are dropped, and
  // the prefix must be in lower case. The files are not executable, which shows that the tried
  // list also holds paths that cannot be run.
  for (const char* n : {"zivo-1.2.3", "zivo-1.2.3.part", "zivo-1.2.4.tmp-x", "Zivo-1.2.5"})
    test::write_file(h(".zivo/downloads") / n, "");
  const auto r = resolve_agent_cli(std::nullopt, kPatience);
  ASSERT_EQ(r.candidatesTried.size(), 33u);
  EXPECT_EQ(r.candidatesTried.back(), h(".zivo/downloads/zivo-1.2.3").string());
}

TEST_F(CliProbe, CompanionAgentAndVersionSkew) {
  make_cli(h(".morvet/bin/morvet-v1"), "morvet-v1 0.2.112");
  const fs::path agent = h(".morvet/bin/agent");
  struct Case {
    std::string agent_line;
    bool skew;
  } cases[] = {{"agent 0.2.113", true}, {"agent 0.2.112", false}, {"no version here", false}};
  // The skew needs a version number on both sides. The last companion still has its line reported,
  // but with no number to compare the flag stays false.
  for (const auto& c : cases) {
    make_cli(agent, c.agent_line);
    const auto r = resolve_agent_cli(std::nullopt, kPatience);
    EXPECT_EQ(r.path, h(".morvet/bin/morvet-v1").string());
    EXPECT_EQ(r.source, "morvet_home");
    EXPECT_EQ(r.agentPath, agent.string());
    EXPECT_EQ(r.agentVersion, c.agent_line);
    EXPECT_EQ(r.agentBinarySkew, c.skew) << c.agent_line;
  }
}

TEST_F(CliProbe, VersionProbeReadsTheFirstLine) {
  // Only the first line counts, so an empty one gives nothing even with v1.0 below it. After a
  // failed exit, stderr is accepted when its line names the product or holds a version, but not
  // for a plain error. Bytes that are not UTF-8 and a run ended by a signal give nothing.
  struct Case {
    std::string body;
    std::optional<std::string> line;
  } cases[] = {
      {"echo 'zivo 0.2.112 (abc)'\n", "zivo 0.2.112 (abc)"},
      {"printf '  morvet 1.0\\r\\nmore\\n'\n", "morvet 1.0"},
      {"exit 0\n", std::nullopt},
      {"printf '\\nv1.0\\n'\n", std::nullopt},
      {"echo 'error: something broke' >&2; exit 1\n", std::nullopt},
      {"echo 'Morvet is unhappy' >&2; exit 1\n", "Morvet is unhappy"},
      {"echo 'v0.3.1' >&2; exit 1\n", "v0.3.1"},
      {"printf '\\377\\376 1.0\\n'\n", std::nullopt},
      {"kill -9 $$\n", std::nullopt},
      // Far past the page that is read: the first line is clipped there and the exit still seen.
      {"head -c 8000000 /dev/zero | tr '\\0' v\n", std::string(64 * 1024, 'v')},
  };
  for (const auto& c : cases) {
    const fs::path p = make_exe(home_.root() / "probe", c.body);
    EXPECT_EQ(probe_cli_version(p.string(), 2s), c.line) << c.body;
  }
  // Capturing starts after the loop, so the check for silence covers just the two paths below that
  // cannot be started.
  test::LogCapture logs;
  EXPECT_EQ(probe_cli_version((home_.root() / "missing").string()), std::nullopt);
  // The content is a working script, but the file is not executable, so it is the missing
  // permission that gives no version.
  test::write_file(home_.root() / "plain", "#!/bin/sh\necho 1.0\n");
  EXPECT_EQ(probe_cli_version((home_.root() / "plain").string()), std::nullopt);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(CliProbe, HangingVersionRunIsKilledAfterThreeSeconds) {
  const fs::path pid_file = home_.root() / "sleeper.pid";
  // exec lets sleep take over the shell's process, so the number written to the file belongs to
  // the very process that must be killed.
  const fs::path p = make_exe(home_.root() / "sleeper", "echo $$ > " + pid_file.string() + "\nexec /bin/sleep 60\n");
  test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_cli_version(p.string()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bound lies a little under the default limit of three seconds to leave room for timer
  // differences.
  EXPECT_GE(took, 2900ms);
  // Cut at its limit, long before its sleep would end, however slow the machine.
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(logs.contains("cli --version timed out after 3s — killing path=" + p.string()));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  // Signal 0 only asks whether the process exists; one that was killed but not yet reaped would
  // still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(CliVersion, TokensAndTriples) {
  // A token needs a digit after its dot, so "1." and "1.x" give none, and the v1 in a program's
  // name is passed over. A leading v is dropped, a suffix such as rc1 stays, and a no-break space
  // separates words like a normal one.
  struct TokenCase {
    std::string text;
    std::optional<std::string> token;
  } tokens[] = {{"zivo version v0.2.112, build (x)", "0.2.112"},
                {"morvet-v1 11.3.0", "11.3.0"},
                {"release 1.", std::nullopt},
                {"1.x", std::nullopt},
                {"V2.5rc1", "2.5rc1"},
                {"tool(1.2.3-beta)", "1.2.3-beta"},
                {"x\u00a01.4", "1.4"}};
  for (const auto& c : tokens) EXPECT_EQ(extract_version_token(c.text), c.token) << c.text;
  // Missing parts count as zero, and a suffix or a fourth part is ignored. A number one above the
  // 64-bit maximum is refused instead of wrapping round to 0.
  struct TripleCase {
    std::string text;
    std::optional<VersionTriple> triple;
  } triples[] = {{"1.2.3", VersionTriple{1, 2, 3}},
                 {"v2", VersionTriple{2, 0, 0}},
                 {"1.2", VersionTriple{1, 2, 0}},
                 {"11.0.0-beta", VersionTriple{11, 0, 0}},
                 {"1.2.3.4", VersionTriple{1, 2, 3}},
                 {"v1.2.3-beta+5", VersionTriple{1, 2, 3}},
                 {"18446744073709551615", VersionTriple{UINT64_MAX, 0, 0}},
                 {"18446744073709551616", std::nullopt},
                 {"1..2", std::nullopt},
                 {"1.x", std::nullopt},
                 {"", std::nullopt},
                 {"-1", std::nullopt}};
  for (const auto& c : triples) EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;
}

TEST_F(CliProbe, VersionGatesOfTheChosenCli) {
  // The limits are 0.2.112 and 11.0.0, both inclusive. Parts are compared as numbers, so v0.3 is
  // above 0.2.112, and 11.0.0-beta counts as 11.0.0. Without a number both answers stay empty,
  // which is different from false.
  struct Case {
    std::string line;
    std::optional<bool> supported;
    std::optional<bool> recommended;
  } cases[] = {{"zivo 0.2.111", false, false},
               {"zivo 0.2.112", true, false},
               {"morvet v0.3", true, false},
               {"morvet 1.0", true, false},
               {"morvet 11.0.0-beta", true, true},
               {"morvet 10.9.9", true, false},
               {"morvet no number", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    make_cli(h(".morvet/bin/morvet"), c.line);
    const auto r = resolve_agent_cli(std::nullopt, kPatience);
    EXPECT_EQ(r.versionSupported, c.supported) << c.line;
    EXPECT_EQ(r.meetsRecommended, c.recommended) << c.line;
  }
}

TEST_F(CliProbe, ScoresOfTheDocumentedExamples) {
  EXPECT_EQ(score_cli_candidate(h(".morvet/bin/morvet-v1"), "morvet-v1 11.2.0"), 23112);
  // The negative score puts the outside agent below even a morvet in a downloads folder that gave
  // no version, which has 2000.
  EXPECT_EQ(score_cli_candidate(h(".zivo/bin/zivo"), "zivo 0.2.112"), -9898);
  EXPECT_EQ(score_cli_candidate("/x/downloads/morvet", std::nullopt), 2000);
  EXPECT_EQ(score_cli_candidate("/x/node_modules/zevodov/bin/zevodov", std::nullopt), 13500);
  EXPECT_EQ(score_cli_candidate("/usr/bin/other", "v200.300"), 1089);
}

TEST_F(CliProbe, ExecutableFilesAndLoginFiles) {
  const fs::path d = home_.root();
  // One execute bit is enough: 0744 grants it to the owner alone, and 0701 leaves out the group.
  struct Case {
    std::string name;
    int mode;
    bool exec;
  } cases[] = {{"a", 0644, false}, {"b", 0744, true}, {"c", 0701, true}};
  for (const auto& c : cases) {
    make_exe(d / c.name, "", c.mode);
    EXPECT_EQ(is_executable_file(d / c.name), c.exec) << c.name;
  }
  fs::create_directories(d / "dir");
  // A folder with all bits set is still refused, so the check looks at the file type as well as
  // the mode.
  fs::permissions(d / "dir", fs::perms::all);
  EXPECT_FALSE(is_executable_file(d / "dir"));
  fs::create_symlink(d / "b", d / "link");
  EXPECT_TRUE(is_executable_file(d / "link"));
  EXPECT_FALSE(is_executable_file(d / "missing"));

  // The three login files under the user's home, each alone; a folder in a file's place is none, and
  // MORVET_HOME names none of them.
  test::ScopedEnv mh("MORVET_HOME", (d / "cli").string());
  test::write_file(d / "cli" / "auth.json", "{}");
  EXPECT_FALSE(cli_auth_file_exists());
  for (const char* name : {".morvet/auth.json", ".morvet/.morvet.json", ".zivo/auth.json"}) {
    fs::create_directories(h(name));
    EXPECT_FALSE(cli_auth_file_exists()) << name << " as a folder";
    // Only the empty last folder is removed, which frees the name for the real file written next.
    fs::remove(h(name));
    test::write_file(h(name), "{}");
    EXPECT_TRUE(cli_auth_file_exists()) << name;
    fs::remove(h(name));
  }
}

TEST_F(CliProbe, ExpandHomePath) {
  // An unset variable and an empty one differ: %APPDATA% stays as typed, while %LocalAppData% is
  // replaced by nothing. Names match without case, and only the first %HOME% in a path is
  // expanded.
  ScopedEnv up("USERPROFILE", "/users/me");
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", "");
  const std::string home = h().string();
  struct Case {
    std::string typed;
    std::string expect;
  } cases[] = {{"~", home},
               {"  ~/tools/morvet ", home + "/tools/morvet"},
               {"%userprofile%/bin", "/users/me/bin"},
               {"%APPDATA%/x", "%APPDATA%/x"},
               {"%HOME%/a/%HOME%", home + "/a/%HOME%"},
               {"%LocalAppData%x", "x"},
               {"  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(expand_home_path(c.typed).string(), c.expect) << c.typed;
}

TEST(CliNames, ZivoHomeAndProductNames) {
  // .zivo must be a folder above the file, so "/h/.zivo" itself does not count; both kinds of
  // slash and any case do. A product name must match whole apart from a Windows ending, which
  // rules out morvet2.
  struct Case {
    std::string path;
    bool zivo_home;
    bool product;
  } cases[] = {{"/h/.zivo/bin/agent", true, false},
               {"C:\\Users\\me\\.zivo\\bin\\agent.exe", true, false},
               {"/h/.zivo", false, false},
               {"/h/zivo/bin/agent", false, false},
               {"/h/.ZIVO/bin/morvet", true, true},
               {"/x/Morvet-V1.CMD", false, true},
               {"/x/zevodov.bat", false, true},
               {"/x/morvet2", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_zivo_home_binary(c.path), c.zivo_home) << c.path;
    EXPECT_EQ(is_morvet_cli_name(c.path), c.product) << c.path;
  }
}

TEST_F(CliProbe, ProgramLookup) {
  const fs::path d = home_.root();
  make_exe(d / "tools/tool", "");
  make_exe(d / "cwd/tool", "");
  // A file of the right name without the execute bit must not end the search; the next folder is
  // still tried.
  make_exe(d / "plain/tool", "", 0644);
  EXPECT_EQ(find_in_search_path("tool", (d / "plain").string() + ":" + (d / "tools").string(), d),
            d / "tools/tool");
  // The .. is kept in the result, as paths are compared here by their text and not by the file
  // they reach.
  EXPECT_EQ(find_in_search_path("tool", "~/../tools", d), h() / ".." / "tools" / "tool");
  make_exe(h("bin/tool"), "");
  EXPECT_EQ(find_in_search_path("tool", "/none:~/bin", d), h("bin/tool"));
  // A name with a slash skips the search path and is resolved against the given folder, so an
  // empty search path does not matter.
  EXPECT_EQ(find_in_search_path("./tool", "", d / "cwd"), d / "cwd/tool");
  EXPECT_EQ(find_in_search_path("./tool", "", d / "plain"), std::nullopt);
  EXPECT_EQ(find_in_search_path((d / "tools/tool").string(), "", "/"), d / "tools/tool");

  // Without PATH a bare name finds nothing, while ./tool is still looked up from the current
  // folder of the process.
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(find_in_path("tool"), std::nullopt);
  const fs::path old = fs::current_path();
  fs::current_path(d / "cwd");
  EXPECT_EQ(find_in_path("./tool"), d / "cwd/tool");
  // The current folder belongs to the whole process, so it is put back for the tests that run
  // afterwards.
  fs::current_path(old);
}

}  // namespace
}  // namespace morvet
