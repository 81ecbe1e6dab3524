// The marketplace commands over the fake agent CLI: list, add, remove by name, update, available plug-ins,
// and the metadata index read from the agent home's cache.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Runs the marketplace command bodies from a private command table and compares their answers,
// error texts and JSON with fixed values. The agent CLI behind them is a fake whose output and
// exit code are scripted per command line by use_cli, which also points the settings at it. call
// runs one body, and runs reads back the plug-in command lines the fake recorded, so a test can
// check both the answer and what reached the CLI. runs reads through the current fake, so use_cli
// has to come first.
void bind_marketplace_commands(CommandBodies& bodies);

namespace {

using namespace morvet::test;

class MarketplaceCommands : public HomeTest {
 protected:
  MarketplaceCommands() { bind_marketplace_commands(bodies_); }
  // Runs the body directly. The lookup result is dereferenced at once, so name must be one that
  // the constructor has bound.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  void use_cli(const Json& cli) {
    // The old fake is destroyed before the new one is built; plain assignment would construct the
    // new one while the old still existed.
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
    // An ASSERT in a helper leaves only the helper: after a failure here the test body still goes
    // on.
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  // Gives the recorded command lines in file order, each as the JSON text of its argv, keeping
  // those whose first argument is "plugin".
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a broken line into a discarded value, which is not an
      // object and so is skipped.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == "plugin") out.push_back(j["argv"].dump());
    }
    return out;
  }
  CommandBodies bodies_;
  AppContext app_;
  std::unique_ptr<FakeAgent> fake_;
};

TEST_F(MarketplaceCommands, WithoutACli) {
  // The two listing commands succeed with an error field and an empty list, while the changing
  // commands below return a failure.
  EXPECT_EQ(call("marketplace_list")->dump(), R"({"error":"Morvet CLI not found","sources":[]})");
  EXPECT_EQ(call("marketplace_available")->dump(), R"({"error":"Morvet CLI not found","plugins":[]})");
  EXPECT_EQ(call("marketplace_add", {{"source", "x"}}).error(), "Morvet CLI not found");
  EXPECT_EQ(call("marketplace_update", Json::object()).error(), "Morvet CLI not found");
}

TEST_F(MarketplaceCommands, ListAndRemoveByName) {
  // One entry has a repo shorthand and one a path. The answer expands acme/plugins to the full
  // GitHub URL and passes the path on as it is, with kind "git" for both.
  const Json list = Json::parse(R"({"marketplaces":[{"name":"Acme","repo":"acme/plugins"},{"name":"loc","path":"/srv/m"}]})");
  use_cli({{"plugin marketplace list --json", {{"stdout", list}}},
           {"plugin marketplace remove https://github.com/acme/plugins.git", {{"stdout", "removed"}}}});
  EXPECT_EQ(call("marketplace_list")->dump(),
            R"({"sources":[{"kind":"git","name":"Acme","url":"https://github.com/acme/plugins.git"},{"kind":"git","name":"loc","path":"/srv/m"}]})");
  // The name is trimmed and matched to "Acme" without regard to case. The reply keeps the caller's
  // spelling, "aCmE", but the CLI is given the listed URL.
  auto removed = call("marketplace_remove", {{"nameOrUrl", "  aCmE "}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->dump(),
            R"({"message":"removed","name":"aCmE","ok":true,"removed":"https://github.com/acme/plugins.git"})");
  EXPECT_EQ(runs().back(), R"(["plugin","marketplace","remove","https://github.com/acme/plugins.git"])");
}

TEST_F(MarketplaceCommands, ChangesCheckTheirArgumentBeforeTheCli) {
  use_cli({{"plugin marketplace list --json", {{"stdout", R"([{"name":"opt","url":"--upload-pack=evil"}])"}}},
           {"plugin marketplace update", {{"exit", 1}}},
           {"plugin marketplace add o/r", {{"stdout", std::string(450, 'x')}}},
           {"plugin marketplace remove gone", {{"exit", 2}}}});
  EXPECT_EQ(call("marketplace_add", {{"source", "  "}}).error(), "marketplace source required");
  EXPECT_EQ(call("marketplace_remove", {{"nameOrUrl", ""}}).error(), "marketplace source name or URL required");
  const std::string add_opt = call("marketplace_add", {{"source", " --config=x"}}).error();
  EXPECT_TRUE(add_opt.starts_with("marketplace source must not start with \"-\"")) << add_opt;
  EXPECT_FALSE(call("marketplace_update", {{"name", "-x"}}));
  // Blank values and values starting with "-" are refused before any process starts, even the
  // listing that a removal uses to look up a name.
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(call("marketplace_remove", {{"nameOrUrl", "opt"}})) << "a listed url that reads as an option";
  // "opt" had to be looked up, so the listing ran; the URL it gave starts with "-", and no remove
  // command followed.
  EXPECT_EQ(runs(), (std::vector<std::string>{R"(["plugin","marketplace","list","--json"])"}));

  auto added = call("marketplace_add", {{"source", " o/r "}});
  ASSERT_TRUE(added) << added.error();
  // The script prints 450 characters; the message is cut to 400.
  EXPECT_EQ((*added)["message"], std::string(400, 'x'));
  EXPECT_EQ((*added)["name"], "o/r");
  // A blank name means no name: the command runs without a name argument and the error speaks of
  // "all".
  EXPECT_EQ(call("marketplace_update", {{"name", " "}}).error(), "failed to update marketplace source(s): all");
  EXPECT_EQ(runs().back(), R"(["plugin","marketplace","update"])");
  // "gone" is not in the listing, so it goes to the CLI as typed, and exit code 2 becomes the
  // failure.
  EXPECT_EQ(call("marketplace_remove", {{"nameOrUrl", "gone"}}).error(), "failed to remove marketplace source gone");
}

TEST_F(MarketplaceCommands, AvailablePluginsAndTheMetaIndex) {
  use_cli({{"plugin list --json --available",
            {{"stdout", R"({"plugins":[{"pluginId":"tool@inline","status":"available"},{"pluginId":"b@m","status":"installed"}]})"}}}});
  // The installed plug-in is left out, and "tool@inline" is shown by the part before the "@".
  EXPECT_EQ(call("marketplace_available")->dump(),
            R"({"plugins":[{"hasAgents":false,"hasHooks":false,"hasMcp":false,"name":"tool","status":"available"}]})");

  EXPECT_EQ(call("marketplace_plugin_meta_index")->dump(), R"({"plugins":[]})");
  const fs::path cache = home_.app_home() / "agent-home" / "marketplace-cache";
  // Manifests are found under both plugins and external_plugins of a marketplace folder.
  write_file(cache / "m/plugins/z/plugin.json", R"({"name":"Zed"})");
  write_file(cache / "m/external_plugins/a/plugin.json", R"({"name":"alpha","version":"1"})");
  Json index = *call("marketplace_plugin_meta_index");
  ASSERT_EQ(index["plugins"].size(), 2u) << "the agent home is walked twice but listed once";
  // The order ignores case: by bytes "Zed" would come before "alpha".
  EXPECT_EQ(index["plugins"][0]["name"], "alpha");
  EXPECT_EQ(index["plugins"][1]["name"], "Zed");
}

}  // namespace
}  // namespace morvet
