// Plug-in install and validation: the derived name, the CLI runs each asks for and how their output
// becomes the answer.
#include <gtest/gtest.h>

#include <map>

#include "extensions/plugin_install.hpp"

namespace morvet {
namespace {

// Answers runs from a table by their arguments joined with blanks, and records them.
struct ScriptedCli {
  // Keyed by the arguments alone, without the time limit that the recorded calls carry.
  std::map<std::string, Result<CliRunOutput>> answers;
  std::vector<std::string> calls;
  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // in place.
  CliCaptured runner() {
    return [this](const std::vector<std::string>& args, uint64_t secs) -> Result<CliRunOutput> {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      // The time limit is added as " @30", so comparing the calls also checks the seconds, their
      // order and that no extra run took place.
      calls.push_back(joined + " @" + std::to_string(secs));
      auto it = answers.find(joined);
      // A command without a scripted answer succeeds with no output, so a test needs to script
      // only the runs it cares about.
      return it == answers.end() ? Result<CliRunOutput>(CliRunOutput{"", "", true}) : it->second;
    };
  }
};

CliRunOutput ran(std::string out, std::string err = "", bool ok = true) { return {std::move(out), std::move(err), ok}; }

// The name is what a later enable uses, and no name is better than a wrong one: sources such as
// "@mkt", "acme/" and "#a/b" give none.
TEST(PluginInstall, NamesDerivedFromSources) {
  using Name = std::optional<std::string>;
  // ".git" is removed from web and git@ addresses, repeatedly if need be, but kept in local paths
  // and short forms such as "acme/tools.git". A fragment names the plug-in once any query is cut
  // off, unless it holds a slash: "#sub/dir" is ignored and the repository's name "repo" is used.
  const std::pair<std::string, Name> cases[] = {
      {"https://example.com/acme/tools.git/", "tools"},
      {"git@host:acme/tools.git", "tools"},
      {"git@host:tools.git.git", "tools"},
      {"/Users/me/plugins/demo/", "demo"},
      {"~/plugins/demo.git", "demo.git"},
      {"C:\\plugins\\demo\\", "demo"},
      {"acme/tools", "tools"},
      {"acme/tools.git", "tools.git"},
      {"demo@mkt", "demo"},
      {"acme/demo@mkt", "demo"},
      {"@mkt", std::nullopt},
      {"https://example.com/repo.git#demo", "demo"},
      {"https://example.com/repo.git#demo?ref=main", "demo"},
      {"https://example.com/repo.git#sub/dir", "repo"},
      {"#a/b", std::nullopt},
      {"acme/", std::nullopt},
      {"https://example.com/.git", std::nullopt},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(derive_plugin_name(source), name) << source;
}

// A successful install is followed by an enable with its own, shorter limit of 30 seconds against
// 180.
TEST(PluginInstall, InstallThenEnableUnderTheDerivedName) {
  ScriptedCli cli;
  cli.answers["plugin install acme/tools --trust"] = ran("installed tools");
  // This is a run that never gave an output, as opposed to one that ended badly, and its error is
  // put into the message as text.
  cli.answers["plugin enable tools"] = fail("zivo command timed out after 30s");
  auto job = install_plugin_job("acme/tools", "tools", cli.runner());
  EXPECT_EQ(cli.calls, (std::vector<std::string>{"plugin install acme/tools --trust @180", "plugin enable tools @30"}));
  ASSERT_TRUE(job.install);
  // Both parts are kept and joined by a middle dot, written here as its two UTF-8 bytes.
  EXPECT_EQ(plugin_install_message(*job.install, job.enable_outcome),
            "installed tools \xC2\xB7 installed but enable failed: zivo command timed out after 30s");

  // The install prints nothing in these cases, so the message is the enable's part alone. Output
  // is preferred to the stock sentence, standard error to standard output after a failure, and 300
  // characters are cut to 200.
  struct Case {
    Result<CliRunOutput> enable;
    std::string message;
  } cases[] = {
      {ran(""), "enabled tools"},
      {ran("now on"), "now on"},
      {ran("out", "err", false), "err"},
      {ran("", "", false), "installed but failed to enable tools"},
      {ran(std::string(300, 'y')), std::string(200, 'y')},
  };
  for (const auto& c : cases) {
    ScriptedCli quiet;
    quiet.answers["plugin install acme/tools --trust"] = ran("");
    quiet.answers["plugin enable tools"] = c.enable;
    auto j = install_plugin_job("acme/tools", "tools", quiet.runner());
    EXPECT_EQ(plugin_install_message(*j.install, j.enable_outcome), c.message);
  }
}

// Both conditions are tried on one recorder, so the final list must hold two installs and no
// enable.
TEST(PluginInstall, NoEnableWithoutANameOrAfterAFailedInstall) {
  ScriptedCli cli;
  cli.answers["plugin install bad --trust"] = ran("", "nope", false);
  EXPECT_FALSE(install_plugin_job("bad", "bad", cli.runner()).enable_outcome);
  // This install is not scripted and so succeeds, which shows that the missing name alone prevents
  // the enable.
  auto unnamed = install_plugin_job("@mkt", std::nullopt, cli.runner());
  EXPECT_FALSE(unnamed.enable_outcome);
  EXPECT_EQ(cli.calls, (std::vector<std::string>{"plugin install bad --trust @180", "plugin install @mkt --trust @180"}));
  // The install's own text has a limit of 400 characters, twice that of the enable's.
  EXPECT_EQ(plugin_install_message(ran(std::string(500, 'x')), std::nullopt), std::string(400, 'x'));
}

// A path goes straight to validation, while a plain name is first looked up in the installed list.
TEST(PluginValidate, PathsAndNames) {
  for (const char* p : {"/abs/p", "./p", "..\\p", "~", "C:\\p", "a/b"}) EXPECT_TRUE(looks_like_plugin_path(p)) << p;
  // A slash alone does not make a path: git@ and web addresses contain one and are still refused.
  for (const char* p : {"demo", "demo@mkt", "git@host:a/b", "https://x/y"}) EXPECT_FALSE(looks_like_plugin_path(p)) << p;

  // The first "demo" has a blank path and the text entry is no object. Both are skipped, so the
  // lookup reaches the third entry and trims its path to "/p/demo".
  const std::string list = R"([{"name":"demo","path":"  "},"x",{"name":" demo ","path":" /p/demo "},{"name":"other","path":"/o"}])";
  // A blank value counts as none, and validation then runs without a target. A name that is not
  // found, or a list that is not a plain array, leaves the name as given. "@mkt" has nothing
  // before the "@", so the list is not even asked for.
  struct Case {
    std::optional<std::string> value;
    std::string list_stdout;
    std::optional<std::string> target;
    std::vector<std::string> calls;
  } cases[] = {
      {std::nullopt, list, std::nullopt, {"plugin validate @30"}},
      {"   ", list, std::nullopt, {"plugin validate @30"}},
      {" ./here ", list, "./here", {"plugin validate ./here @30"}},
      {"demo@mkt", list, "/p/demo", {"plugin list --json @30", "plugin validate /p/demo @30"}},
      {"missing", list, "missing", {"plugin list --json @30", "plugin validate missing @30"}},
      {"demo", R"({"plugins":[{"name":"demo","path":"/p"}]})", "demo", {"plugin list --json @30", "plugin validate demo @30"}},
      {"demo", "not json", "demo", {"plugin list --json @30", "plugin validate demo @30"}},
      {"@mkt", list, "@mkt", {"plugin validate @mkt @30"}},
  };
  for (const auto& c : cases) {
    ScriptedCli cli;
    cli.answers["plugin list --json"] = ran(c.list_stdout);
    auto v = validate_plugin_job(c.value, cli.runner());
    EXPECT_EQ(v.target, c.target) << c.value.value_or("(none)");
    EXPECT_EQ(cli.calls, c.calls) << c.value.value_or("(none)");
  }
}

// A leading dash could be taken for an option by the CLI. "-x/y" also looks like a path, so the
// refusal has to cover both routes, and it comes before the list lookup as well.
TEST(PluginValidate, ADashTargetNeverReachesTheCli) {
  for (const char* value : {"--help", "-x/y"}) {
    ScriptedCli cli;
    auto answer = plugin_validate_answer(validate_plugin_job(value, cli.runner()));
    EXPECT_TRUE(cli.calls.empty()) << value;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["messages"][0], "plugin path or name must not start with \"-\"");
  }
}

TEST(PluginValidate, AnswersFromTheRun) {
  // Spliced unescaped into the expected JSON below, so it must not contain double quotes or
  // backslashes.
  const std::string too_old =
      "This Morvet CLI does not support `plugin validate`; version 0.2.112 or newer is required. Run `zivo update`, "
      "then fully restart the app.";
  // The words about an unrecognised subcommand count whatever their case, on either stream, and
  // even when the run reports success. An unknown argument means an old CLI only if it is
  // "validate" itself; "--strict" stays an ordinary failure with no reason.
  struct Case {
    Result<CliRunOutput> run;
    std::string answer;
  } cases[] = {
      {fail("Morvet CLI not found"), R"({"messages":["Morvet CLI not found"],"ok":false,"path":"p/q","reason":"cli_missing"})"},
      {fail("zivo command timed out after 30s"),
       R"({"messages":["zivo command timed out after 30s"],"ok":false,"path":"p/q","reason":null})"},
      {ran("", "error: Unrecognized Subcommand 'validate'", true),
       R"({"messages":[")" + too_old + R"("],"ok":false,"path":"p/q","reason":"cli_too_old"})"},
      {ran("unknown argument: validate", "", false),
       R"({"messages":[")" + too_old + R"("],"ok":false,"path":"p/q","reason":"cli_too_old"})"},
      {ran("unknown argument: --strict", "", false),
       R"({"messages":["unknown argument: --strict"],"ok":false,"path":"p/q","reason":null})"},
      {ran(""), R"({"messages":["Plugin manifest is valid."],"ok":true,"path":"p/q","reason":null})"},
      {ran("", "", false), R"({"messages":["Plugin validation failed."],"ok":false,"path":"p/q","reason":null})"},
      {ran("  warn a \r\nok b\n", "warn a\n\n  err c\r\n", false),
       R"({"messages":["warn a","err c","ok b"],"ok":false,"path":"p/q","reason":null})"},
  };
  // In the last case standard error's lines come first, then standard output's, each trimmed, with
  // blanks dropped and the repeated "warn a" kept once: "warn a", "err c", "ok b".
  for (const auto& c : cases) EXPECT_EQ(plugin_validate_answer({"p/q", c.run}).dump(), c.answer);
}

}  // namespace
}  // namespace morvet
