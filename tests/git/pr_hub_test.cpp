// The pull-request hub with a fake gh on PATH (canned answers per subcommand, argv recorded) on a real
// repository: preflight, the timed runner, records and check states, list, view, checks, comments, posting.
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "git/pr_hub.hpp"
#include "git/pr_post.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

// The log is compared as text, so the order of these names matters as much as the names
// themselves.
constexpr const char* kListFields =
    "number,title,author,url,mergeable,state,headRefName,baseRefName,isDraft,statusCheckRollup,createdAt,updatedAt";

// Drives the hub functions on a real repository while a shell script plays gh. A test writes files
// into dir_, and the script picks its output, error text and exit code from them by subcommand.
// The marker files noversion and sleep make it fail its version check or hang. Calls are appended
// to one argv file, so a test can check what was passed, in order, across several calls.
class PrHubTest : public test::GitRepoTest {
 protected:
  // The fake bin folder comes first so that its gh is found before an installed one, and the
  // start-up PATH follows so that the real git still works.
  PrHubTest() : gh_path_("PATH", home_.bin().string() + ":" + test::original_path_env()) {
    dir_ = home_.root() / "gh";
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // The version check exits before anything is logged, so preflight leaves no trace in argv.
    // Each argument is written with a trailing "|", one line per call. For "pr comment 12 --body
    // text" the body is $5. Without a code file the exit status is 0.
    script_ = "if [ \"$1\" = --version ]; then [ -f " + d + "/noversion ] && exit 1; exit 0; fi\n"
              "for a in \"$@\"; do printf '%s|' \"$a\"; done >> " + d + "/argv; echo >> " + d + "/argv\n"
              "[ \"$2\" = comment ] && printf '%s' \"$5\" > " + d + "/body\n"
              "[ -f " + d + "/sleep ] && /bin/sleep 30\n"
              "[ -f " + d + "/$2.out ] && /bin/cat " + d + "/$2.out\n"
              "[ -f " + d + "/$2.err ] && /bin/cat " + d + "/$2.err >&2\n"
              "exit $(/bin/cat " + d + "/$2.code 2>/dev/null || echo 0)\n";
    home_.add_program("gh", script_);
  }
  // All three files are rewritten on each call, so an exit code or error text from an earlier
  // answer cannot leak into the next.
  void answer(const std::string& sub, const std::string& out, int code = 0, const std::string& err = "") {
    write_file(dir_ / (sub + ".out"), out);
    write_file(dir_ / (sub + ".code"), std::to_string(code));
    write_file(dir_ / (sub + ".err"), err);
  }
  // An empty result means that gh was not called with a subcommand, since the file appears on the
  // first logged call.
  std::string argv() { return fs::exists(dir_ / "argv") ? test::read_file(dir_ / "argv") : ""; }
  std::string project() { return repo_.string(); }
  // Generous for the quick fakes on a loaded machine; the hung fake is killed at it all the same.
  GhLimits fast{3s, 45};
  test::ScopedEnv gh_path_;
  fs::path dir_;
  std::string script_;
};

// The first two paths are refused before git is tried, hence git_found is false; the last one is a
// real folder that git itself rejects.
TEST_F(PrHubTest, PreflightTable) {
  put("f.txt", "x");
  struct Case {
    std::string path;
    const char* reason;
    bool git_found;
  } cases[] = {{"   ", "empty path", false},
               {(repo_ / "f.txt").string(), "project not a directory", false},
               {home_.root().string(), "not a git repository", true}};
  for (const auto& c : cases) {
    auto r = gh_preflight(c.path, fast);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().git_found, c.git_found);
  }
  // Surrounding blanks and trailing slashes are removed, so both spellings give the plain
  // repository path.
  EXPECT_EQ(*gh_preflight("  " + repo_.string() + "/ ", fast), repo_.string());
  EXPECT_EQ(*gh_preflight(repo_.string() + "//", fast), repo_.string());
  write_file(dir_ / "noversion", "");
  EXPECT_EQ(gh_preflight(project(), fast).error().reason, "gh not available");
  EXPECT_TRUE(gh_preflight(project(), fast).error().git_found);
  // The same failure reaches the front end as a JSON object with an empty list, not as an error.
  auto list = git_pr_list(project(), std::nullopt, std::nullopt, fast);
  EXPECT_EQ(list.dump(), R"({"available":false,"prs":[],"reason":"gh not available","ghFound":false,"gitFound":true})");
}

// The process is killed after 3s, while the 45 in the text comes from the second value in fast.
// The 20s bound is below the fake's 30s sleep. Preflight still passes, because the version check
// returns before the sleep.
TEST_F(PrHubTest, HungGhIsKilledWithTheFixedText) {
  write_file(dir_ / "sleep", "");
  const auto start = std::chrono::steady_clock::now();
  auto r = git_pr_view(project(), 3, fast);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r["reason"], "gh timed out after 45s");
  EXPECT_EQ(r["ghFound"], true);
}

// A known bucket wins over the conclusion, so "fail" beats SUCCESS; an unknown one such as "weird"
// is passed over. A conclusion in turn decides before the state: SUCCESS with the conclusion
// QUEUED is unknown. WAITING means pending as a status but unknown as a state.
TEST(PrCheckStates, BucketsAndOverall) {
  struct Case {
    std::optional<std::string_view> bucket;
    std::string_view state;
    std::optional<std::string_view> conclusion, status;
    const char* word;
  } cases[] = {{" Pass ", "", {}, {}, "pass"},          {"weird", "", "NEUTRAL", {}, "pass"},
               {"fail", "", "SUCCESS", {}, "fail"},     {{}, "", "action_required", {}, "fail"},
               {{}, "", "STALE", {}, "skipping"},       {{}, "CANCELED", {}, {}, "cancel"},
               {{}, "", {}, "IN_PROGRESS", "pending"},  {{}, "WAITING", {}, {}, "unknown"},
               {{}, "", {}, "WAITING", "pending"},      {{}, "", {}, "ODD", "unknown"},
               {{}, "", {}, {}, "pending"},             {{}, "SUCCESS", "QUEUED", {}, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(classify_check_bucket(c.bucket, c.state, c.conclusion, c.status), c.word) << c.state << c.word;
  }
  using Words = std::vector<std::string>;
  // Skipped checks do not spoil a pass, unknown words count as pending, and one failure outweighs
  // anything pending. No checks at all give "none", not "pass".
  EXPECT_EQ(summarize_check_buckets(Words{"pass", "PASS", "skipping"}).overall, "pass");
  EXPECT_EQ(summarize_check_buckets(Words{"skipping", "cancel"}).overall, "mixed");
  EXPECT_EQ(summarize_check_buckets(Words{"pass", "unknown"}).pending, 1u);
  EXPECT_EQ(summarize_check_buckets(Words{"fail", "pending"}).overall, "fail");
  EXPECT_EQ(check_summary_json(summarize_check_buckets({})).dump(),
            R"({"pass":0,"fail":0,"pending":0,"skipping":0,"cancel":0,"total":0,"overall":"none"})");
  // The bare string is dropped, so four entries give three words. Keys are case-sensitive:
  // "Conclusion" is not read, and that entry counts as pending.
  auto words = rollup_check_buckets(Json::parse(R"(["x",{"conclusion":"SUCCESS"},{"state":"PENDING"},{"Conclusion":"FAILURE"}])"));
  EXPECT_EQ(words, (Words{"pass", "pending", "pending"}));
}

TEST(PrRecords, InfoAuthorsNumbersAndExcerpts) {
  // The number may be text with a plus sign, a mergeable that is not text gives way to
  // mergeableState, and a blank login gives way to the name. The null rollup leaves the record
  // without checks, although a "checks" list is present.
  auto pr = parse_pr_info(Json::parse(R"({"number":"+42","isDraft":"true","draft":true,"mergeable":false,
      "mergeableState":"clean","statusCheckRollup":null,"checks":[{"conclusion":"FAILURE"}],"author":{"login":" ","name":"Ann"}})"));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->dump(), R"({"number":42,"title":"","url":"","author":"Ann","authorLogin":"Ann","isDraft":true,"mergeable":"clean"})");
  EXPECT_FALSE(parse_pr_info(Json::parse(R"({"number":0})")));
  EXPECT_FALSE(parse_pr_info(Json::parse("[]")));
  // A zero does not count as a number, so the search goes on to the next key.
  EXPECT_EQ(json_pr_number(Json::parse(R"({"number":"0","Number":7})")), 7u);
  EXPECT_FALSE(json_pr_number(Json::parse(R"({"number":3.5})")));
  Json id_only = Json::parse(R"({"id":5})");
  EXPECT_FALSE(json_author(&id_only).login);
  EXPECT_EQ(make_excerpt("a\r\n  b\tc\n"), "a b c");
  const std::string long_text(250, 'x');
  // The ellipsis is part of the limit: 199 characters plus one make 200.
  EXPECT_EQ(make_excerpt(long_text), std::string(199, 'x') + "…");
  // Text before the JSON is skipped, but text after it is an error, as the "[1] words" case shows.
  EXPECT_EQ(extract_json_value("warning: x\n{\"a\":1}")->dump(), R"({"a":1})");
  EXPECT_EQ(extract_json_value("no json").error(), "no JSON object/array");
  EXPECT_EQ(extract_json_value("  ").error(), "empty JSON");
  EXPECT_EQ(extract_json_value("[1] words").error().rfind("invalid JSON: ", 0), 0u);
}

TEST_F(PrHubTest, ListArgvLimitsStatesAndReading) {
  answer("list", R"([{"number":1,"title":"a","state":"OPEN"},{"number":0},{"number":2}])");
  git_pr_list(project(), std::nullopt, std::nullopt, fast);
  git_pr_list(project(), 0, std::string(" Merged "), fast);
  auto r = git_pr_list(project(), 500, std::string("ALL"), fast);
  // The limit defaults to 30 and is held between 1 and 100, so 0 becomes 1 and 500 becomes 100.
  // The state defaults to open and is trimmed and lowercased.
  EXPECT_EQ(argv(), std::string("pr|list|--state|open|--limit|30|--json|") + kListFields + "|\n" +
                        "pr|list|--state|merged|--limit|1|--json|" + kListFields + "|\n" +
                        "pr|list|--state|all|--limit|100|--json|" + kListFields + "|\n");
  // Of the three records, the one numbered 0 is dropped.
  EXPECT_EQ(r["prs"].size(), 2u);
  EXPECT_EQ(r["gitFound"], true);
  // pullRequests is present but is not a list, and the reader does not go on to "data", so the
  // result is empty.
  answer("list", R"({"pullRequests":"x","data":[{"number":3}]})");
  EXPECT_TRUE(git_pr_list(project(), {}, {}, fast)["prs"].empty());
  answer("list", "not json");
  EXPECT_EQ(git_pr_list(project(), {}, {}, fast)["available"], true);
  // With a failing exit and nothing on stderr, the trimmed stdout becomes the reason.
  answer("list", " explains the problem \n", 1);
  EXPECT_EQ(git_pr_list(project(), {}, {}, fast)["reason"], "explains the problem");
}

TEST_F(PrHubTest, ViewReadsFirstPullRequest) {
  // Number 0 is refused before gh is looked for, hence ghFound is false and the log stays empty.
  EXPECT_EQ(git_pr_view(project(), 0, fast).dump(), R"({"available":false,"reason":"invalid PR number","ghFound":false})");
  EXPECT_EQ(argv(), "");
  answer("view", "  \n");
  EXPECT_EQ(git_pr_view(project(), 4, fast)["reason"], "PR not found");
  // Only the first element of a list is considered; the valid record behind it is not used.
  answer("view", R"(["s",{"number":9}])");
  EXPECT_EQ(git_pr_view(project(), 4, fast)["reason"], "PR not found");
  // The leading "warn" line is skipped, and the 30000-character body is cut to 20000.
  answer("view", "warn\n" + std::string(R"({"number":9,"statusCheckRollup":[{"conclusion":"FAILURE"}],"body":")") +
                     std::string(30000, 'b') + "\"}");
  auto r = git_pr_view(project(), 4, fast);
  ASSERT_EQ(r["available"], true) << r.dump();
  EXPECT_EQ(r["pr"]["checks"]["overall"], "fail");
  EXPECT_EQ(r["pr"]["body"].get<std::string>().size(), 20000u);
  answer("view", "", 1);
  EXPECT_EQ(git_pr_view(project(), 4, fast)["reason"], "gh pr view failed");
}

TEST_F(PrHubTest, ChecksFromStderrAndFailingExit) {
  // The reason is taken from stderr and cut to 240 characters.
  answer("checks", "", 1, std::string(300, 'e'));
  EXPECT_EQ(git_pr_checks(project(), 5, fast)["reason"], std::string(240, 'e'));
  // JSON on stderr is accepted although stdout holds plain text and the exit code is 1. The second
  // check takes its name from context and its link from detailsUrl, and the one with a blank name
  // is dropped.
  answer("checks", "plain text\n", 1, R"([{"name":"ci","state":"SUCCESS","bucket":"fail"},{"context":"lint","detailsUrl":"u"},{"name":" "}])");
  auto r = git_pr_checks(project(), 5, fast);
  ASSERT_EQ(r["available"], true) << r.dump();
  ASSERT_EQ(r["checks"].size(), 2u);
  EXPECT_EQ(r["checks"][0].dump(), R"({"name":"ci","state":"SUCCESS","bucket":"fail"})");
  EXPECT_EQ(r["checks"][1].dump(), R"({"name":"lint","state":"pending","bucket":"pending","link":"u"})");
  EXPECT_EQ(r["prNumber"], 5);
  // The list is cut to 200 before the summary is made, so the summary counts 200 passes, not 250.
  std::string many = "[";
  for (int i = 0; i < 250; ++i) many += std::string(i ? "," : "") + R"({"name":"c)" + std::to_string(i) + R"(","bucket":"pass"})";
  answer("checks", many + "]", 1);
  r = git_pr_checks(project(), 5, fast);
  EXPECT_EQ(r["checks"].size(), 200u);
  EXPECT_EQ(r["summary"]["pass"], 200);
  answer("checks", "");
  EXPECT_EQ(git_pr_checks(project(), 5, fast)["summary"]["overall"], "none");
}

TEST_F(PrHubTest, CommentsMergedDedupedNewestFirstAndCut) {
  Json comments = Json::array();
  // Two neighbouring comments share a second: c78 and c79 both get 10 + 39 = 49, which tests how
  // ties are ordered.
  for (int i = 0; i < 80; ++i) {
    comments.push_back({{"id", "c" + std::to_string(i)}, {"author", {{"login", "u"}}},
                        {"body", i == 79 ? std::string(250, 'w') : "hi"},
                        {"createdAt", "2026-01-01T00:00:" + std::to_string(10 + i / 2)}});
  }
  comments.push_back({{"author", "nodate"}, {"body", "late"}});
  // The first review repeats the id c79, so it is dropped in spite of its later date, and the
  // comment keeps its place.
  Json reviews = Json::array({Json{{"id", "c79"}, {"state", "APPROVED"}, {"submittedAt", "2099"}},
                              Json{{"id", "r1"}, {"state", "APPROVED"}, {"submittedAt", "2026-01-01T00:00:49"}},
                              Json{{"state", "pending"}, {"author", "x"}}});
  answer("view", Json{{"number", 12}, {"url", "https://x/pr/12"}, {"comments", comments}, {"reviews", reviews}}.dump());
  auto r = git_pr_comments(project(), 11, fast);
  ASSERT_EQ(r["available"], true) << r.dump().substr(0, 400);
  EXPECT_EQ(r["prNumber"], 12);
  EXPECT_EQ(r["url"], "https://x/pr/12");
  ASSERT_EQ(r["comments"].size(), 50u);
  // c78, c79 and r1 share the newest second and stay in input order, comments before reviews.
  EXPECT_EQ(r["comments"][0]["id"], "c78");
  EXPECT_EQ(r["comments"][1]["id"], "c79");
  EXPECT_EQ(r["comments"][1]["kind"], "comment");
  EXPECT_EQ(r["comments"][1]["excerpt"], std::string(199, 'w') + "…");
  EXPECT_EQ(r["comments"][2]["id"], "r1");
  EXPECT_EQ(r["comments"][2]["excerpt"], "APPROVED");
  // Three entries hold second 49 and each earlier second holds two, so index 49 falls on 48 - 23 =
  // 25. Undated entries sort last and are cut off.
  EXPECT_EQ(r["comments"][49]["createdAt"], "2026-01-01T00:00:25");
  EXPECT_EQ(argv(), "pr|view|11|--json|number,url,comments,reviews|\n");
  EXPECT_EQ(git_pr_comments(project(), 0, fast).dump(),
            R"({"available":false,"comments":[],"reason":"invalid PR number","ghFound":false})");
}

TEST_F(PrHubTest, PostingCutsBodyAddsFooterAndPassesItAsOneArgument) {
  // The same script also goes into ~/.local/bin, so a lookup that prefers that folder still meets
  // the fake. Here the shebang line and the execute permission have to be set by hand.
  fs::create_directories(home_.home() / ".local/bin");
  write_file(home_.home() / ".local/bin/gh", "#!/bin/sh\n" + script_);
  fs::permissions(home_.home() / ".local/bin/gh", fs::perms::owner_all);
  answer("view", "", 1);
  // The blank text is not reported yet, because the pull request is looked up before the comment
  // is checked.
  EXPECT_EQ(post_pr_comment(project(), "  ", fast).error(), "no pull request for this branch");
  answer("view", R"({"number":12})");
  EXPECT_EQ(post_pr_comment(project(), "  ", fast).error(), "empty comment");
  // 2 + 12287 characters is one over the limit of 12288, and the leading dash checks that the body
  // is passed as a value, not read as an option.
  const std::string body = "-x" + std::string(12287, 'b');
  auto r = post_pr_comment(project(), "  " + body + "\n", fast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"number":12,"url":null})");
  // The body is trimmed, then cut, and the footer follows the cut, so the footer survives even for
  // a long comment.
  EXPECT_EQ(test::read_file(dir_ / "body"),
            body.substr(0, 12288) + "\n…[truncated]\n\n\xE2\x80\x94 posted by Morvet GUI");
  const std::string log = argv();
  // No number is given to view here, so gh picks the pull request of the current branch.
  EXPECT_NE(log.find("pr|view|--json|url,number|\n"), std::string::npos);
  EXPECT_NE(log.find("pr|comment|12|--body|-xbbb"), std::string::npos);
  answer("comment", "", 1, std::string(500, 'z'));
  EXPECT_EQ(post_pr_comment(project(), "hi", fast).error(), std::string(240, 'z'));
  EXPECT_EQ(post_pr_comment(" /no/dir ", "hi", fast).error(), "project path is not a directory: /no/dir");
}

}  // namespace
}  // namespace morvet
