// Pull-request creation with a fake gh on PATH and the push of a branch to a local bare repository.
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "support/temp_home.hpp"
#include "worktrees/pull_requests.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;
using namespace std::string_literals;

// What these tests run reaches the application home: each has a home of its own.
using PullRequestRules = test::HomeTest;

// The last two path segments form the slug in the scp-like, https and ssh forms, with a trailing
// slash and ".git" removed. "git@host/tool" has a single segment after the host and so gives none.
TEST_F(PullRequestRules, SlugsFromRemotes) {
  struct Case {
    const char* url;
    std::optional<std::string> slug;
  } cases[] = {{"git@github.com:acme/tool.git", "acme/tool"},
               {"https://github.com/acme/tool.git/", "acme/tool"},
               {"https://github.com/acme/tool/", "acme/tool"},
               {"ssh://git@host:22/acme/tool", "acme/tool"},
               {"  ", std::nullopt},
               {"tool", std::nullopt},
               {"git@host/tool", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(repo_slug_from_remote(c.url), c.slug) << c.url;
}

TEST_F(PullRequestRules, ArgumentChecks) {
  EXPECT_EQ(check_repo_arg("-x").error(), "repo must not start with '-'");
  // 201 characters is over the length limit, which is reported before the missing owner/name form.
  EXPECT_EQ(check_repo_arg(std::string(201, 'a')).error(), "repo too long");
  EXPECT_EQ(check_repo_arg("a/b/c").error(), "repo must be owner/name");
  EXPECT_EQ(check_repo_arg(" acme/tool ").value(), "acme/tool");
  // "@" and "HEAD" name whatever is checked out and not a branch, so they count as no branch
  // given: a success without a value.
  for (const char* same_as_absent : {"@", "HEAD", "   "}) EXPECT_FALSE(check_branch_arg(same_as_absent).value());
  EXPECT_EQ(check_branch_arg("a b").error(), "branch contains invalid characters");
  EXPECT_EQ(check_branch_arg("-b").error(), "branch must not start with '-'");
  // Each run of white space, line breaks included, becomes one space, because a title has to fit
  // on a single line.
  EXPECT_EQ(clean_pr_title(" Fix\r\n  the   bug ").value(), "Fix the bug");
  EXPECT_EQ(clean_pr_title(" \n ").error(), "PR title is required");
  EXPECT_TRUE(clean_pr_title(std::string(256, 'x')));
  EXPECT_EQ(clean_pr_title(std::string(257, 'x')).error(), "PR title too long (max 256)");
  // The s suffix keeps the embedded NUL; a plain literal would end there and lose the "d". CRLF
  // and a lone CR both become LF, and the NUL is dropped.
  EXPECT_EQ(normalize_pr_body("a\r\nb\rc\0d"s).value(), "a\nb\ncd");
  EXPECT_EQ(normalize_pr_body(std::nullopt).value(), "");
  // When the branch lives in another repository than the target, the head needs its owner in
  // front; within the same repository the bare branch name is enough.
  EXPECT_EQ(default_pr_head("feat", "me/tool", "acme/tool"), "me:feat");
  EXPECT_EQ(default_pr_head("feat", "acme/tool", "acme/tool"), "feat");
  EXPECT_FALSE(default_pr_head(" ", "me/tool", "acme/tool"));
}

TEST_F(PullRequestRules, AddressesInOutput) {
  // The closing bracket and full stop after the number belong to the sentence and are cut off. An
  // address without a number is not a pull request.
  EXPECT_EQ(find_pr_url("see https://github.com/acme/tool/pull/12)."), "https://github.com/acme/tool/pull/12");
  EXPECT_FALSE(find_pr_url("https://github.com/acme/tool/pull/"));
  EXPECT_FALSE(find_pr_url("https://github.com/acme/tool"));
  // The cut keeps 4000 characters and adds the ellipsis on top, so clipped text is one character
  // longer than the limit.
  const std::string big(5000, 'y');
  const std::string clipped = clip_command_output(big);
  EXPECT_EQ(clipped, std::string(4000, 'y') + "\u2026");
}

// A shell script named gh stands in for the real program. Files in dir_ steer it: out and err hold
// what it prints, code its exit status, and noversion makes its version check fail. It writes its
// arguments to argv and its environment to env, which the tests read back.
class PullRequestTest : public test::GitRepoTest {
 protected:
  // The fake's folder comes first on PATH so that it hides an installed gh; the original entries
  // stay behind it because git must still be found.
  PullRequestTest() : path_("PATH", home_.bin().string() + ":" + test::original_path_env()) {
    put("a.txt", "a");
    commit_all();
    // The work happens on a branch of its own, so the head differs from the base "main" the calls
    // settle on.
    git({"checkout", "-q", "-b", "feature/x"});
    dir_ = home_.root() / "gh";
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // The version check exits before argv is written, so that file exists only once gh was run for
    // something else. Arguments go one to a line, and without a code file the exit status is 0.
    home_.add_program("gh",
                      "if [ \"$1\" = --version ]; then [ -f " + d + "/noversion ] && exit 1; exit 0; fi\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + d + "/argv\n"
                      "env > " + d + "/env\n"
                      "[ -f " + d + "/out ] && /bin/cat " + d + "/out\n"
                      "[ -f " + d + "/err ] && /bin/cat " + d + "/err >&2\n"
                      "exit $(/bin/cat " + d + "/code 2>/dev/null || echo 0)\n");
  }
  // An empty argument was written as an empty line and comes back as "", which is how the empty
  // body shows up in the expected list.
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(dir_ / "argv"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  PrCreateArgs args(std::string title = "Add x") {
    PrCreateArgs a;
    a.project_path = repo_.string();
    a.title = std::move(title);
    return a;
  }
  GhLimits fast{10s, 10};
  test::ScopedEnv path_;
  fs::path dir_;
};

TEST_F(PullRequestTest, ForkOriginProposesToUpstream) {
  // origin is the fork and upstream the project it came from. The request goes to acme/tool, and
  // the head carries the fork's owner, "me".
  git({"remote", "add", "origin", "git@github.com:me/tool.git"});
  git({"remote", "add", "upstream", "https://github.com/acme/tool.git/"});
  write_file(dir_ / "out", "https://github.com/acme/tool/pull/7\n");
  auto r = gh_pr_create(args(), fast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["url"], "https://github.com/acme/tool/pull/7");
  EXPECT_TRUE((*r)["reason"].is_null());
  EXPECT_EQ(argv(), (std::vector<std::string>{"pr", "create", "--title", "Add x", "--body", "", "--repo", "acme/tool",
                                              "--base", "main", "--head", "me:feature/x"}));
  const std::string env = test::read_file(dir_ / "env");
  // Both prompts are switched off so that missing credentials make the command fail at once; there
  // is nobody to answer a question on a terminal.
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
  EXPECT_NE(env.find("GH_PROMPT_DISABLED=1"), std::string::npos);
}

TEST_F(PullRequestTest, ExistingPullRequestIsAFailedResultWithItsAddress) {
  git({"remote", "add", "origin", "https://github.com/acme/tool.git"});
  // The address arrives on stderr with a failing exit status, so the search for it has to cover
  // more than the output of a successful run.
  write_file(dir_ / "err", "a pull request for branch \"feature/x\" already exists:\nhttps://github.com/acme/tool/pull/3\n");
  write_file(dir_ / "code", "1");
  auto a = args();
  // After trimming this is "HEAD", which check_branch_arg treats as no branch given.
  a.base = " HEAD ";
  a.draft = true;
  auto r = gh_pr_create(a, fast);
  ASSERT_TRUE(r) << r.error();
  // available says that gh could be used, ok whether it did the job; here it ran and declined.
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["url"], "https://github.com/acme/tool/pull/3");
  // rfind from position 0 tests that the reason starts with this text.
  EXPECT_EQ((*r)["reason"].get<std::string>().rfind("a pull request for branch", 0), 0u);
  EXPECT_EQ((*r)["repo"], "acme/tool");
  EXPECT_EQ((*r)["head"], "feature/x");
  EXPECT_EQ(argv().back(), "--draft");
}

TEST_F(PullRequestTest, RefusalsBeforeGhRuns) {
  // Bad arguments are errors of the call, while a folder that is no repository or a missing gh is
  // a result with a reason.
  EXPECT_EQ(gh_pr_create(args(std::string(257, 't')), fast).error(), "PR title too long (max 256)");
  auto a = args();
  a.repo = "not-a-slug";
  EXPECT_EQ(gh_pr_create(a, fast).error(), "repo must be owner/name");
  auto not_repo = args();
  not_repo.project_path = home_.home().string();
  EXPECT_EQ((*gh_pr_create(not_repo, fast))["reason"], "not a git repository");
  write_file(dir_ / "noversion", "");
  auto no_gh = gh_pr_create(args(), fast);
  ASSERT_TRUE(no_gh);
  EXPECT_EQ((*no_gh)["available"], false);
  EXPECT_EQ((*no_gh)["reason"], "gh not available");
  // No argv file means that gh was never asked to create anything in the calls above.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

TEST_F(PullRequestTest, PushWithoutOriginIsAResult) {
  auto r = git_push_branch(repo_.string(), fast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["available"], false);
  EXPECT_EQ((*r)["reason"], "no origin remote");
  EXPECT_EQ((*r)["branch"], "feature/x");
  EXPECT_TRUE((*r)["remote"].is_null());
}

TEST_F(PullRequestTest, PushLandsInTheBareOrigin) {
  // A bare repository on disk serves as origin, so a real push runs without a network.
  const fs::path bare = home_.root() / "origin.git";
  Command init("git", {"init", "-q", "--bare", bare.string()});
  ASSERT_TRUE(run_process(init));
  git({"remote", "add", "origin", bare.string()});
  auto r = git_push_branch(repo_.string(), fast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["remote"], bare.string());
  Command check("git", {"-C", bare.string(), "rev-parse", "refs/heads/feature/x"});
  auto landed = run_process(check);
  ASSERT_TRUE(landed);
  EXPECT_TRUE(landed->status.success());
  // Both sides are rev-parse output with its newline, so equal text means that the same commit
  // arrived.
  EXPECT_EQ(landed->stdout_bytes, git({"rev-parse", "HEAD"}));
  // The push also has to set the upstream; without it this rev-parse would fail.
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "feature/x@{upstream}"}), "origin/feature/x\n");
}

TEST_F(PullRequestTest, DetachedCheckoutHasNoHead) {
  git({"remote", "add", "origin", "https://github.com/acme/tool.git"});
  // Detaching leaves the commit checked out but no branch name to propose.
  git({"checkout", "-q", "--detach"});
  write_file(dir_ / "out", "https://github.com/acme/tool/pull/9");
  auto r = gh_pr_create(args(), fast);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["head"].is_null());
  const auto av = argv();
  // The option is left out altogether and not passed with an empty value.
  EXPECT_EQ(std::find(av.begin(), av.end(), "--head"), av.end());
}

}  // namespace
}  // namespace morvet
