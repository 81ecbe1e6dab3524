// The headless workflow run against a fake agent CLI: argument list, null input, events, reasons, the limit.
#include <gtest/gtest.h>

#include "agent_setup/workflow_run.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;

// Reads back what the fake CLI wrote with `printf '%s\0'`. The NUL after the last argument adds no
// empty element, so "a\0b\0" gives {a, b}; an empty argument in the middle is kept, and a tail
// without its NUL is too.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    // Without a further NUL the count is far too large, and `substr` cuts it to the rest of the
    // string.
    out.push_back(s.substr(start, z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  return out;
}

class WorkflowRun : public test::HomeTest {
 protected:
  // The temporary folder is moved inside the test home, so the folders above the project are outside
  // every built-in root.
  WorkflowRun() : tmp_env_("TMPDIR", (home_.root() / "tmp").string()) {
    // TMPDIR already names this folder through `tmp_env_`, but setting the variable does not
    // create it.
    fs::create_directories(home_.root() / "tmp");
    project_ = home_.root() / "work" / "proj";
    fs::create_directories(project_);
    // The roots are read again only once TMPDIR has changed and the folders exist. After that just
    // `proj` is vouched for, so its parent `work` stays out of scope, which the refusal test
    // relies on.
    refresh_path_scope_roots();
    learn_scope_of(project_, ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}});
  }
  // A CLI that answers --version, records its argv, input and folder, then runs `body`.
  void fake_cli(const std::string& body) {
    // `cat` returns only at end of input, so a run that left standard input open would hang here
    // before reaching `body`.
    fs::path cli = home_.add_program("morvet-fake",
                                     "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                                     "printf '%s\\0' \"$@\" > \"$HOME/argv\"\n"
                                     "cat > \"$HOME/stdin\"\npwd > \"$HOME/cwd\"\n" +
                                         body);
    // The settings are loaded, changed and saved, so a later call in the same test swaps the CLI
    // and keeps the rest.
    AppSettings s = load_settings();
    s.manualCliPath = cli.string();
    s.permissionPolicy = "always_approve";
    ASSERT_TRUE(save_settings(s));
  }
  WorkflowRunResult run(std::optional<std::string> mode = std::nullopt, std::optional<uint64_t> timeout = std::nullopt,
                        std::optional<std::string> project = std::nullopt) {
    // The name is passed with spaces around it on purpose: the tests expect `deploy`. Without a
    // project argument the vouched-for folder is used.
    return run_workflow_headless(events_, " deploy ", project ? project : std::optional(project_.string()), mode,
                                 timeout);
  }
  // Returns the lines of one kind in the order they were emitted, across all runs since the last
  // `clear()`.
  std::vector<std::string> lines(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : events_->named(kWorkflowRunProgressEvent)) {
      if (e.payload["kind"] == kind) out.push_back(e.payload["line"]);
    }
    return out;
  }
  test::ScopedEnv tmp_env_;
  std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
  fs::path project_;
};

TEST_F(WorkflowRun, ArgumentsInputEventsAndTheProjectPolicy) {
  // The body covers a plain line, a blank one, a key to be masked and a line on standard error.
  fake_cli("echo 'step one'\necho ''\necho 'token sk-abcdefghijklmnop'\necho 'warn' >&2\n");
  ASSERT_TRUE(upsert_project_by_path(project_.string(), true));
  // The mode is trimmed and case-folded, and `run` is another word for `launch`.
  WorkflowRunResult r = run(" Run ");
  EXPECT_EQ(r.reason, "ok");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.mode, "launch");
  EXPECT_EQ(r.workflow_name, "deploy");
  // The log holds standard output first and then standard error under its own heading, whatever
  // the order of printing. Unlike the events it keeps the blank line, and the key is masked in
  // both.
  EXPECT_EQ(r.log, "step one\n\ntoken sk-[REDACTED]\n--- stderr ---\nwarn");
  // `always_approve` shows up twice, as the `bypassPermissions` mode and as the separate
  // `--always-approve` flag. A launch gets 8 turns.
  EXPECT_EQ(split_nul(read_file(home_.home() / "argv")),
            (std::vector<std::string>{"-p", workflow_run_prompt("launch", "deploy"), "--permission-mode",
                                      "bypassPermissions", "--always-approve", "--max-turns", "8", "--effort", "low",
                                      "--output-format", "plain"}))
      << "a trusted project without a policy of its own takes the settings' policy";
  EXPECT_EQ(read_file(home_.home() / "stdin"), "");
  // The expected path is made canonical because the temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(read_file(home_.home() / "cwd"), fs::canonical(project_).string() + "\n");
  EXPECT_EQ(lines("stdout"), (std::vector<std::string>{"step one", "token sk-[REDACTED]"})) << "blank lines send nothing";
  EXPECT_EQ(lines("stderr"), (std::vector<std::string>{"warn"}));
  EXPECT_EQ(lines("status"), (std::vector<std::string>{"starting headless workflow tool\xE2\x80\xA6", "finished ok"}));

  // An untrusted project never approves everything, whatever the settings say.
  std::vector<Project> projects = load_projects();
  for (auto& p : projects) p.trusted = false;
  ASSERT_TRUE(save_projects(projects));
  // `check` means validate, which also lowers the turns from 8 to 4.
  ASSERT_EQ(run("check").reason, "ok");
  auto argv = split_nul(read_file(home_.home() / "argv"));
  // The first two arguments, `-p` and the prompt, are skipped; the prompt's text depends on the
  // mode.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--permission-mode", "default", "--max-turns", "4", "--effort", "low",
                                      "--output-format", "plain"}));
}

TEST_F(WorkflowRun, Reasons) {
  // A clean exit is not enough for success: without output the run counts as `empty`, with `ok`
  // false and no log at all.
  fake_cli("exit 0");
  WorkflowRunResult empty = run();
  EXPECT_EQ(empty.reason, "empty");
  EXPECT_FALSE(empty.ok);
  EXPECT_FALSE(empty.log);

  // Status 1 with nothing printed is reported as a failed start; the next case, which prints
  // before exiting with 3, is a nonzero exit and keeps its log.
  fake_cli("exit 1");
  EXPECT_EQ(run().reason, "spawn_failed");

  fake_cli("head -c 5000 /dev/zero | tr '\\0' 'x'\nexit 3");
  WorkflowRunResult longer = run();
  EXPECT_EQ(longer.reason, "nonzero_exit");
  ASSERT_TRUE(longer.log);
  // The cap counts characters, not bytes: 3999 letters and one ellipsis make 4000, though the
  // ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(*longer.log, std::string(3999, 'x') + "\xE2\x80\xA6");
  EXPECT_TRUE(longer.truncated);

  // Events of the earlier runs are dropped so that the last check sees only what the two refusals
  // emit.
  events_->clear();
  EXPECT_EQ(run_workflow_headless(events_, "a/b", std::nullopt, std::nullopt, std::nullopt).reason, "invalid_name");
  // `work` exists but was not vouched for; trust in `proj` does not reach up to its parent.
  EXPECT_EQ(run(std::nullopt, std::nullopt, (home_.root() / "work").string()).reason, "untrusted_project");
  EXPECT_TRUE(events_->events().empty()) << "refusals start nothing";
}

TEST_F(WorkflowRun, KilledAtTheLimit) {
  // The sleep outlasts the 15 second bound below, and `never` would show in the log if the script
  // were left to finish.
  fake_cli("echo started\nsleep 30\necho never");
  // The 1000 ms asked for are raised to 5000, so the run takes at least five seconds. Output
  // printed before the kill is still returned.
  WorkflowRunResult r = run(std::nullopt, 1000);
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(r.log, "started");
  EXPECT_GE(r.duration_ms, 5000u) << "the limit is at least five seconds";
  EXPECT_LT(r.duration_ms, 15000u);
  EXPECT_EQ(lines("status").back(), "timeout \xE2\x80\x94 killed headless process");
}

// A hundred megabytes without a line break is read once, held to the line cap, and the run ends with
// the child rather than at its limit.
TEST_F(WorkflowRun, OutputWithoutLineBreaksIsReadOnce) {
  // The bare `echo` ends the giant line, so `end` arrives as a line of its own and shows that
  // reading went on past the cap.
  fake_cli("head -c 100000000 /dev/zero | tr '\\0' 'x'\necho\necho end\nexit 0");
  WorkflowRunResult r = run(std::nullopt, 30000);
  EXPECT_EQ(r.reason, "ok");
  ASSERT_TRUE(r.log);
  // The ellipsis takes the last place within the cap, hence one letter fewer.
  EXPECT_EQ(*r.log, std::string(kWorkflowLogMaxChars - 1, 'x') + "\xE2\x80\xA6");
  const std::vector<std::string> out = lines("stdout");
  ASSERT_EQ(out.size(), 2u);
  // An event line is cut without an ellipsis, and the surplus is dropped instead of being sent as
  // further events.
  EXPECT_EQ(out[0], std::string(kWorkflowEventLineMaxChars, 'x'));
  EXPECT_EQ(out[1], "end");
}

TEST(WorkflowRunRules, ModesLimitsAndPrompts) {
  EXPECT_EQ(normalize_workflow_run_mode(std::nullopt), "validate");
  // `start` joins `run` as a word for launch; a missing mode falls to validate, the one that only
  // checks.
  EXPECT_EQ(normalize_workflow_run_mode(" START "), "launch");
  EXPECT_EQ(normalize_workflow_run_mode("check"), "validate");
  struct Case {
    std::string mode;
    // Without a value the limit is 90 seconds for validate and 180 for launch. A given one is held
    // between 5 and 300 seconds, so 1000 becomes 5000 and 600000 becomes 300000. Zero counts as
    // given: it becomes 5000, not the default.
    std::optional<uint64_t> given;
    uint64_t want;
  } cases[] = {{"validate", std::nullopt, 90000}, {"launch", std::nullopt, 180000}, {"validate", 1000, 5000},
               {"validate", 600000, 300000},      {"launch", 0, 5000},              {"launch", 7000, 7000}};
  for (const auto& c : cases) EXPECT_EQ(workflow_run_timeout_ms(c.mode, c.given), c.want) << c.mode;
  const std::string v = workflow_run_prompt("validate", "x");
  // Counting line breaks catches a line added to or lost from the prompt without repeating its
  // full text here.
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 6);
  EXPECT_NE(v.find("- name: \"x\"\n- validate_only: true\n- agent_budget: 1\n"), std::string::npos);
  const std::string l = workflow_run_prompt("launch", "x");
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 4);
  // Four breaks and none at the end make the launch prompt five lines.
  EXPECT_FALSE(l.ends_with("\n"));
}

}  // namespace
}  // namespace morvet
