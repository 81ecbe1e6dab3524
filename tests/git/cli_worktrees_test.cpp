// The agent CLI's worktree commands with a fake CLI: timed runs, the unsupported-subcommand tests, the
// readers of statistics, paths and listings, and the four commands' answers.
#include <gtest/gtest.h>

#include "agent_env/helpers.hpp"
#include "git/cli_worktree_list.hpp"
#include "git/cli_worktrees.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins a scripted CLI to the commands under test. A test writes a script with cli(), passes
// runner() to a command, and reads the arguments that arrived with runs().
class CliWorktreeTest : public test::HomeTest {
 protected:
  CliWorktreeTest() { log_ = home_.root() / "cli.log"; }
  // The fake records each run's arguments, one line per run, then runs `body`.
  void cli(const std::string& body) {
    // Each call replaces the script but keeps the log, so runs() also shows the runs of earlier
    // scripts until the log is removed.
    cli_ = test::make_cli(home_.root() / "fake/morvet", "morvet 11.0.0",
                          "echo \"$*\" >> '" + log_.string() + "'\n" + body);
  }
  CliCaptured runner() {
    // The lambda reads cli_ and wait_ when it is called, so a later change of either takes effect;
    // it holds `this` and must not outlive the fixture. An empty cli_ stands for a machine without
    // the CLI. The command's own limit is passed as `secs`, while wait_ lets a test use a shorter
    // real wait.
    return [this](const std::vector<std::string>& args, uint64_t secs) {
      return run_agent_cli_with_timeout_using(cli_.empty() ? std::nullopt : std::optional<std::string>(cli_.string()),
                                              args, secs, wait_);
    };
  }
  std::string runs() { return fs::exists(log_) ? test::read_file(log_) : ""; }
  std::string home() { return home_.home().string(); }
  fs::path cli_, log_;
  std::chrono::milliseconds wait_ = 5s;  // quick fakes on a loaded machine
};

TEST(CliWorktreeText, UnsupportedAndFlagTests) {
  EXPECT_TRUE(is_worktree_db_unsupported("error: unrecognized subcommand 'db'", ""));
  // Only a refusal of the worktree or db word counts; an unknown "foo" says nothing about support
  // for the database commands.
  EXPECT_FALSE(is_worktree_db_unsupported("error: unrecognized subcommand 'foo'", ""));
  // The message may stand in either of the two texts, and letter case does not matter.
  EXPECT_TRUE(is_worktree_db_unsupported("", "Command 'worktree' wasn't recognized"));
  EXPECT_TRUE(is_worktree_db_unsupported("error: too many arguments", ""));
  EXPECT_TRUE(is_cli_flag_unsupported("error: unexpected argument '--json' found", ""));
  EXPECT_TRUE(is_cli_flag_unsupported("Unknown option --json", ""));
  EXPECT_FALSE(is_cli_flag_unsupported("", "error: unknown option"));  // no "--json": not a refused flag
  EXPECT_FALSE(is_cli_flag_unsupported("error: unrecognized subcommand 'foo'", ""));
}

TEST(CliWorktreeText, KeyValueLinesAndIntegers) {
  using KV = std::optional<std::pair<std::string, std::string>>;
  // The bullet is dropped, and the key becomes lower case with blanks for underscores, so
  // differently styled labels meet in one spelling.
  EXPECT_EQ(parse_key_value_line("  - Total_Records:  12"), KV({"total records", "12"}));
  EXPECT_EQ(parse_key_value_line("\xE2\x80\xA2 DB  size: 1.5 MiB (on disk)"), KV({"db size", "1.5 MiB (on disk)"}));
  // The first colon splits the line; a further one belongs to the value.
  EXPECT_EQ(parse_key_value_line("Total:: 3"), KV({"total", ": 3"}));
  // A line needs both a key and a value, otherwise it is no pair.
  EXPECT_FALSE(parse_key_value_line("alive:"));
  EXPECT_FALSE(parse_key_value_line(": x"));
  EXPECT_FALSE(parse_key_value_line("***"));
  // Reading stops at the first character that is no digit, so "1,234" gives 1. A minus sign is
  // skipped like other text.
  EXPECT_EQ(first_integer("about 1,234 rows"), 1u);
  EXPECT_EQ(first_integer("-3"), 3u);
  // The number is larger than 64 bits can hold and gives no value instead of a wrapped one.
  EXPECT_FALSE(first_integer("99999999999999999999"));
  EXPECT_FALSE(first_integer("none"));
}

TEST(CliWorktreeStats, SizesAndReaders) {
  // Units are powers of 1024 and the result is rounded: 3.2G is 3435973836.8 and becomes
  // 3435973837, and half a byte becomes 1. Commas are ignored, and so is a second dot, which makes
  // 1.2.3 MB read as 1.23 MB. TB is not known, and 20000000000 GB exceeds 64 bits, so both give
  // nothing.
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } sizes[] = {{"1048576", 1048576}, {"+42", 42},        {"1.5 MiB", 1572864},   {"48 KB", 49152},
               {"3.2G", 3435973837}, {"1.4 k", 1434},    {"0.5 b", 1},           {"12,345 bytes", 12345},
               {"2 TB", std::nullopt}, {"1.2.3 MB", 1289748}, {"unknown", std::nullopt},
               {"20000000000 GB", std::nullopt}};
  for (const auto& c : sizes) EXPECT_EQ(parse_size_bytes(c.text), c.bytes) << c.text;

  auto s = read_stats_json(R"({"stats":{"total":12,"alive":10,"dead":2,"db_size":"1.5 MiB"}})");
  ASSERT_TRUE(s);
  // The size text is kept as it came and also converted: 1.5 * 1048576 = 1572864.
  EXPECT_EQ(stats_to_json(*s).dump(), R"({"total":12,"alive":10,"dead":2,"dbSize":"1.5 MiB","dbSizeBytes":1572864})");
  EXPECT_EQ(format_stats_summary(*s), "12 total \xC2\xB7 10 alive \xC2\xB7 2 dead \xC2\xB7 1.5 MiB");
  // When both names are given, "count" goes before "total".
  EXPECT_EQ(read_stats_json(R"({"total":5,"count":3})")->total, 3u);
  // A "stats" key that is present is used even when it is null, so the total beside it is not
  // read.
  EXPECT_TRUE(read_stats_json(R"({"stats":null,"total":4})")->empty());
  // A size given as a number fills only the byte count and leaves the text form unset.
  EXPECT_EQ(read_stats_json(R"({"dbSize":1048576})")->db_size_bytes, 1048576u);
  EXPECT_FALSE(read_stats_json(R"({"dbSize":1048576})")->db_size);
  EXPECT_EQ(read_stats_json(R"({"alive":7.5})")->alive, 7u);
  EXPECT_FALSE(read_stats_json(R"({"total":-4})")->total) << "a negative count is not a count";
  EXPECT_FALSE(read_stats_json("{\"total\":1"));
  // "Total: none" holds no number and leaves the field open, so the Count line can fill it.
  // "Stale" is another word for dead.
  auto t = read_stats_text("Total: none\r\nCount: 4\n* Alive records: 9\nStale: 1\nSize: 48 KB\n");
  EXPECT_EQ(t.total, 4u);
  EXPECT_EQ(t.alive, 9u);
  EXPECT_EQ(t.dead, 1u);
  EXPECT_EQ(t.db_size_bytes, 49152u);
  EXPECT_FALSE(format_stats_summary(WorktreeDbStats{}));
}

TEST_F(CliWorktreeTest, NoCliHangAndUnsupported) {
  auto r = cli_worktree_db_rebuild(runner());
  EXPECT_EQ(r.dump(), R"({"ok":false,"available":false,"reason":"Morvet CLI not found","cliFound":false,"unsupported":false})");
  cli("exec /bin/sleep 30\n");
  // Cuts the wait so that the hanging script ends the test quickly. The message below still names
  // the command's own 45 seconds and not this value.
  wait_ = 300ms;
  const auto start = std::chrono::steady_clock::now();
  r = cli_worktree_db_stats(runner());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r["reason"], "zivo command timed out after 45s");
  EXPECT_EQ(r["cliFound"], true);
  // Back to the long wait, as the next script must be able to finish on a slow machine.
  wait_ = 5s;
  cli("echo \"error: unrecognized subcommand 'db'\" >&2; exit 2\n");
  r = cli_worktree_db_path(runner(), home());
  EXPECT_EQ(r["unsupported"], true);
  EXPECT_EQ(r["cliFound"], true);
  EXPECT_EQ(r["available"], false);
}

TEST_F(CliWorktreeTest, RebuildCountsAndFailures) {
  // The first "registered" line wins, so 3 stays and the later 7 is ignored. Labels match in
  // either case, and the carriage returns do not get in the way of the numbers.
  cli("printf 'Discovered: 5\\r\\nRegistered: 3\\nregistered: 7\\nAlready tracked: 2\\n'\n");
  auto r = cli_worktree_db_rebuild(runner());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["discovered"], 5);
  EXPECT_EQ(r["registered"], 3);
  EXPECT_EQ(r["alreadyTracked"], 2);
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_EQ(runs(), "worktree db rebuild\n");
  cli("echo boom >&2; exit 1\n");
  r = cli_worktree_db_rebuild(runner());
  // A CLI that ran and failed still counts as available; only the reason tells of the failure,
  // taken from standard error.
  EXPECT_EQ(r.dump(), R"({"ok":false,"available":true,"message":"boom","reason":"boom","cliFound":true,"unsupported":false})");
  cli("exit 1\n");
  // A silent failure gets a reason built from the command's name, so the field is never left empty
  // here.
  EXPECT_EQ(cli_worktree_db_rebuild(runner())["reason"], "morvet worktree db rebuild failed");
}

TEST_F(CliWorktreeTest, StatsSources) {
  // Readable figures count more than the exit status: the script ends with 1 and the answer still
  // carries no reason.
  cli("echo '{\"stats\":{\"total\":12,\"alive\":10,\"dead\":2,\"db_size\":\"1.5 MiB\"}}'; exit 1\n");
  auto r = cli_worktree_db_stats(runner());
  EXPECT_EQ(r["source"], "json");
  EXPECT_EQ(r["summary"], "12 total \xC2\xB7 10 alive \xC2\xB7 2 dead \xC2\xB7 1.5 MiB");
  EXPECT_FALSE(r.contains("reason"));
  // Valid JSON without a known figure is no statistic. The raw output then serves as the summary,
  // so the user still sees something.
  cli("echo '{\"version\":3}'\n");
  r = cli_worktree_db_stats(runner());
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["reason"], "could not parse worktree DB stats");
  EXPECT_EQ(r["raw"], "{\"version\":3}");
  EXPECT_EQ(r["summary"], r["raw"]);
  cli("printf 'Total: 7\\nStale: 1\\n'\n");
  EXPECT_EQ(cli_worktree_db_stats(runner())["source"], "text");
}

TEST_F(CliWorktreeTest, DbPathReading) {
  fs::create_directories(home_.home() / ".zivo");
  test::write_file(home_.home() / ".zivo/worktrees.db", "");
  // The usage line and the bare word "path" are passed over, the label is cut off, and the tilde
  // becomes the home folder. The file was created above, which makes pathOk true.
  cli("echo 'Usage: x'; echo 'path'; echo 'Worktree DB path: ~/.zivo/worktrees.db'\n");
  auto r = cli_worktree_db_path(runner(), home());
  EXPECT_EQ(r["path"], home() + "/.zivo/worktrees.db");
  EXPECT_EQ(r["pathOk"], true);
  // Backslashes become slashes, and the path is taken although the script exits with 3. Nothing
  // exists there, so pathOk is false.
  cli("echo 'C:\\Users\\me\\db.sqlite'; exit 3\n");
  r = cli_worktree_db_path(runner(), home());
  EXPECT_EQ(r["path"], "C:/Users/me/db.sqlite");
  EXPECT_EQ(r["pathOk"], false);
  // A relative path is handed back as it is, not joined to the home folder.
  cli("echo 'data/worktrees.db'\n");
  EXPECT_EQ(cli_worktree_db_path(runner(), home())["path"], "data/worktrees.db");
  cli("exit 0\n");
  EXPECT_EQ(cli_worktree_db_path(runner(), home())["reason"], "could not parse worktree DB path");
  EXPECT_EQ(normalize_cli_path(" ~\\name ", "/h"), "/h/name");
}

TEST_F(CliWorktreeTest, ListFallsBackToTextAndRefusesBadFilters) {
  // The blank in the folder name, like the one in "5m ago", shows that single blanks do not split
  // columns; the script puts two between them.
  const fs::path wt = home_.root() / "wt one";
  fs::create_directories(wt);
  // This script refuses each run that has --json and prints a table otherwise. The heading and the
  // closing count are not worktrees and must not show up as entries.
  cli("case \"$*\" in *--json*) echo \"error: unexpected argument '--json' found\" >&2; exit 2;; esac\n"
      "echo 'ID  TYPE  BRANCH  AGE  PATH'\necho 'abc  agent  feat/x  5m ago  " + wt.string() + "'\necho '1 worktrees'\n");
  auto r = cli_worktrees_list(true, std::string(" repo "), runner(), home());
  EXPECT_EQ(r["source"], "text");
  ASSERT_EQ(r["worktrees"].size(), 1u) << r.dump();
  EXPECT_EQ(r["worktrees"][0].dump(),
            R"({"id":"abc","name":"wt one","path":")" + wt.string() + R"(","branch":"feat/x","kind":"agent","pathOk":true})");
  // Two runs, the second without --json but with the same other arguments; the filter arrives
  // without its outer blanks.
  EXPECT_EQ(runs(), "worktree list --json --all --repo repo\nworktree list --all --repo repo\n");

  // Starts with an empty log, so that the check after the loop proves that no refused filter
  // started the CLI.
  fs::remove(log_);
  const std::string ok256(256, 'r');
  // A leading dash could be read as an option, 257 characters are one too many, and the third
  // holds a zero byte. Its length is given because the literal would otherwise end at "a".
  for (const std::string& bad : {std::string("-x"), std::string(257, 'r'), std::string("a\0b", 3)}) {
    auto refused = cli_worktrees_list(false, bad, runner(), home());
    EXPECT_EQ(refused["reason"], "invalid repo filter");
    EXPECT_EQ(refused["cliFound"], true);
  }
  EXPECT_EQ(runs(), "");
  cli("echo '[]'\n");
  r = cli_worktrees_list(false, ok256, runner(), home());
  EXPECT_EQ(r["source"], "json");
  EXPECT_EQ(r["available"], true);
  // Output that looks like JSON but does not parse is reported as an error and not read as a
  // table.
  cli("echo '{broken'\n");
  EXPECT_EQ(cli_worktrees_list(false, std::nullopt, runner(), home())["reason"].get<std::string>().rfind(
                "invalid cli worktree list JSON: ", 0),
            0u);
}

TEST(CliWorktreeReaders, JsonShapes) {
  // The text before the array is skipped, and the entries "s" and {"id":7} are dropped because
  // neither is an object with a text id. The commit is cut to 12 characters, and a slash at the
  // end of a path does not empty the name.
  auto two = parse_cli_worktree_json(
      R"(log line
[{"worktree_id":"a","worktree_path":"~/w/a","head_commit":"0123456789abcdef0123"},{"id":"b","path":"/x/b/"},"s",{"id":7}])",
      "/h");
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->size(), 2u);
  EXPECT_EQ((**two)[0].path, "/h/w/a");
  EXPECT_EQ((**two)[0].head, "0123456789ab");
  EXPECT_EQ((**two)[1].name, "b");
  // A "worktrees" key that is present decides even as null, so "items" is not looked at and the
  // list is empty.
  auto wrapped = parse_cli_worktree_json(R"({"worktrees":null,"items":[{"id":"z"}]})", "/h");
  ASSERT_TRUE(wrapped && *wrapped);
  EXPECT_TRUE((*wrapped)->empty());
  // The result has two levels: the outer one is unset for broken JSON, the inner one when the text
  // holds no JSON at all. The caller needs the difference to choose between an error and the text
  // reader.
  auto none = parse_cli_worktree_json("no json here", "/h");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(parse_cli_worktree_json("[] trailing", "/h"));
  std::string many = "[";
  for (int i = 0; i < 250; ++i) many += std::string(i ? "," : "") + R"({"id":"w)" + std::to_string(i) + "\"}";
  // Of 250 entries the first layer of reading keeps 200, which bounds the size of an answer.
  EXPECT_EQ((*parse_cli_worktree_json(many + "]", "/h"))->size(), 200u);
  EXPECT_EQ(worktree_display_name("label", "/"), "label");
  // Long names are cut to 40 characters, with an ellipsis after them.
  EXPECT_EQ(worktree_display_name(std::string(60, 'x'), ""), std::string(40, 'x') + "…");
  EXPECT_TRUE(is_time_token("12mo"));
  // A number without a unit is no age.
  EXPECT_FALSE(is_time_token("12"));
}

}  // namespace
}  // namespace morvet
