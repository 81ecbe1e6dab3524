// The auxiliary model slots and their commands, the official tools' prompts, and the image-tool hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "account/aux_model_slots.hpp"
#include "account/aux_services.hpp"
#include "account/conjure_hook.hpp"
#include "account/official_tools.hpp"
#include "account/vision_config.hpp"
#include "agent_config/agent_home_config.hpp"
#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "commands/providers.hpp"
#include "core/paths.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/file_rest_short.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// The workbench's PATH before any fixture narrowed it: the hook script needs mktemp and python3.
const std::string g_original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

fs::path agent_config() { return app_home_dir() / "agent-home" / "config.toml"; }

class AuxSlots : public test::HomeTest {
 protected:
  void SetUp() override {
    clear_secrets_cache();
    bind_providers_commands(bodies_);
    set_agent_recycler([this](AppContext&, const std::string& reason) { recycled_.push_back(reason); });
  }
  void TearDown() override {
    set_agent_recycler({});
    clear_secrets_cache();
  }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    if (!body) return fail("unbound " + name);
    return (*body)(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
  std::vector<std::string> recycled_;
};

TEST_F(AuxSlots, AutoRemovesOnlyTheImageSlotAndRecycles) {
  write_file(agent_config(),
             "[models]\nimage_description=\"a\"\nweb_search = \"w\"\nimage_description = \"b\"\n"
             "image_description_extra = \"x\"\n[other]\nimage_description = \"keep\"\n");
  test::wait_for_file_rest();  // no TOML just after a write would be a writer's pause
  auto r = call("models_aux_set", {{"imageDescription", "Auto"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(agent_config()),
            "[models]\nweb_search = \"w\"\nimage_description_extra = \"x\"\n[other]\nimage_description = \"keep\"\n");
  EXPECT_EQ((*r)["slots"]["imageDescription"], "");
  EXPECT_EQ((*r)["slots"]["webSearch"], "w");
  EXPECT_EQ(recycled_, std::vector<std::string>{"models_aux"});
}

TEST_F(AuxSlots, OfficialSlotNeedsAKeyOnACustomRoute) {
  const std::string custom = "[models]\ndefault = \"ds\"\n[model.ds]\nmodel = \"deepseek-chat\"\nbase_url = \"https://r/v1\"\n";
  write_file(agent_config(), custom);
  auto r = set_aux_model_slots(std::nullopt, std::string("morvet-2.1"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("image/search aux points at zivo-4.5 but no official API key", 0), 0u);
  EXPECT_EQ(read_file(agent_config()), custom);
  auto state = call("models_aux_get", Json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["mainTextOnly"], true);
  EXPECT_EQ((*state)["healthCode"], "text_only_no_vision");
  EXPECT_EQ((*state)["options"][0]["id"], "auto");
  EXPECT_EQ((*state)["options"][2]["label"], "Custom \u00b7 ds (deepseek-chat)");

  write_file(agent_config(), "");
  test::wait_for_file_rest();  // an empty file just written would be a writer's pause
  r = set_aux_model_slots(std::nullopt, std::string("morvet-2.1"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const std::string text = read_file(agent_config());
  EXPECT_EQ(toml_get_in_section(text, "models", "web_search"), "morvet-2.1");
  EXPECT_EQ(toml_get_in_section(text, "model.morvet-2.1", "base_url"), kOfficialApiBase);
  EXPECT_EQ(toml_get_in_section(text, "model.morvet-2.1", "api_key"), std::nullopt);
}

TEST_F(AuxSlots, SharedModeRefusesWrites) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.sessionDataMode = " Shared ";
    return Status{};
  }));
  EXPECT_EQ(reset_aux_model_slots().error(), kSharedConfigRefusal);
  auto r = call("models_aux_set", {{"webSearch", "x"}});
  EXPECT_EQ(r.error(), kSharedConfigRefusal);
  EXPECT_TRUE(recycled_.empty());
  auto state = load_models_aux_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->writable);
  EXPECT_EQ(state->session_data_mode, "shared");
}

TEST_F(AuxSlots, RemoveModelsKeyKeepsLineEnds) {
  EXPECT_EQ(remove_models_key("[models]\nweb_search=1", "web_search"), "[models]");
  EXPECT_EQ(remove_models_key("[models]\nweb_search=1\nx=2\n", "web_search"), "[models]\nx=2\n");
  EXPECT_EQ(remove_models_key("[models]\r\nx=2\r\n", "web_search"), "[models]\r\nx=2\r\n");
}

TEST(AuxConfigText, KeyRemovalsAndTheHeaderSpellingLineByLine) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"a bare key line goes; a header with a comment ends [models]",
       remove_models_key("[models]\nweb_search\n[models] # c\nweb_search = 2\n[x]\nweb_search = 3\n\n", "web_search"),
       "[models]\n[models] # c\nweb_search = 2\n[x]\nweb_search = 3\n"},
      {"official keys: a header with a comment keeps the table going",
       remove_official_api_key_lines("api_key = top\n[model.\"morvet-2.1\"]\napi_key = \"a\"\n  api_key=\"b\" # c\n"
                                     "[model.morvet-2.1] # c\napi_key = \"c\"\n[model.morvet-2.1]\r\nbase_url = 'u'\r\n"
                                     "api_key\r\n"),
       "api_key = top\n[model.\"morvet-2.1\"]\n[model.morvet-2.1] # c\n[model.morvet-2.1]\nbase_url = 'u'\n"},
      {"the quoted header is spelled bare, a last blank line kept",
       normalize_official_table_header("a\n [model.\"morvet-2.1\"] \nk = 1\n\n"), "a\n[model.morvet-2.1]\nk = 1\n\n"},
      {"nothing to spell: the text as it was", normalize_official_table_header("x\r\n"), "x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(AuxSlots, OfficialToolJobs) {
  EXPECT_EQ(dispatch_official_aux_tool("host_official_web_search", Json::object()).error(),
            "unknown official aux tool: official_web_search");
  struct Case {
    const char* tool;
    Json args;
    std::string needle;  // in the prompt, or the error text
    uint32_t turns;
  };
  const Case cases[] = {
      {" Official_Web_Search ", {{"q", " rust "}}, "for:\nrust\n\nRules:", 10},
      {"HOST_web_search", {{"query", "a"}}, "**web_search**", 10},
      {"x_user_search", {{"query", "q"}, {"count", 0}}, "count: 1.", 8},
      {"x_user_search", {{"query", "q"}, {"count", 50}}, "count: 20.", 8},
      {"x_user_search", {{"query", "q"}, {"count", -3}}, "count: 5.", 8},
      {"x_user_search", {{"query", "q"}, {"count", 2.5}}, "count: 5.", 8},
      {"x_semantic_search", {{"query", "q"}, {"limit", 100}}, "limit: 25.", 12},
      {"x_keyword_search", {{"query", "q"}, {"min_faves", "s"}, {"minFaves", 10}}, "- limit: 10\n\n\nIf", 12},
      {"x_keyword_search", {{"query", "q"}, {"minFaves", 10}}, "- limit: 10\n\nmin_faves:10\n\nIf", 12},
      {"conjure", {{"prompt", 5}, {"query", "cat"}}, "prompt is empty", 0},
      {"image_gen", {{"prompt", "cat"}, {"aspectRatio", " 9:16 "}}, "- aspect_ratio: 9:16\n", 16},
      {"image_edit", {{"prompt", "p"}, {"images", Json::array({1, "/tmp/b.png"})}}, "image(s):\n@/tmp/b.png\n\nRules", 16},
      {"image_edit", {{"prompt", ""}}, "prompt is empty", 0},
      {"img2video", {{"image", "/i.png"}, {"duration", 10.0}}, "- duration: 6\n", 16},
      {"img2video", {{"image", "/i.png"}, {"duration", 10}}, "- duration: 10\n", 16},
      {"refs_to_video", {{"prompt", "p"}, {"images", {"/a.png"}}}, "reference_to_video needs at least 2 image paths", 0},
      {"refs_to_video", {{"prompt", "p"}, {"images", {"/a.png", "/b.png"}}}, "- aspect_ratio: 16:9\n", 16},
      {"vision_describe", {{"paths", Json::array()}, {"path", "/tmp/a.png"}}, "no image paths", 0},
      {"x_thread_fetch", {{"postId", "  "}}, "post_id_or_url is empty", 0},
  };
  for (const auto& c : cases) {
    auto job = build_official_tool_job(c.tool, c.args);
    if (c.turns == 0) {
      ASSERT_FALSE(job) << c.tool;
      EXPECT_EQ(job.error(), c.needle) << c.tool;
      continue;
    }
    ASSERT_TRUE(job) << c.tool << ": " << job.error();
    EXPECT_NE(job->prompt.find(c.needle), std::string::npos) << c.tool << "\n" << job->prompt;
    EXPECT_EQ(job->turns, c.turns) << c.tool;
  }
}

// ---- the image-tool hook ----

std::string run_hook(const fs::path& script, const std::string& event) {
  fs::path in = script.parent_path() / "event.json";
  write_file(in, event);
  std::string cmd = "PATH='" + g_original_path + "' /bin/sh '" + script.string() + "' < '" + in.string() + "'";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(AuxSlots, ConjureHookInstallsOnceAndDeniesImageReads) {
  write_file(agent_config(), "[models]\ndefault = \"ds\"\n[model.ds]\nmodel = \"deepseek-chat\"\nbase_url = \"https://r/v1\"\n");
  const fs::path hooks = app_home_dir() / "agent-home" / "hooks";
  write_file(hooks / "unrelated.txt", "x");
  ASSERT_TRUE(sync_conjure_block_hook("independent"));
  EXPECT_FALSE(fs::exists(hooks / kConjureHookJsonName));  // no official credentials yet
  SecretsFile s;
  s.officialApiKey = "sk";
  ASSERT_TRUE(save_secrets(s));
  EXPECT_TRUE(sync_conjure_block_hook(" shared "));
  EXPECT_FALSE(fs::exists(hooks / kConjureHookJsonName));
  ASSERT_TRUE(sync_conjure_block_hook("independent"));
  const std::string decl = read_file(hooks / kConjureHookJsonName);
  EXPECT_EQ(decl, SortedJson::parse(decl).dump(2) + "\n");
  EXPECT_EQ(SortedJson::parse(decl)["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"], 5);
  const fs::path script = hooks / kConjureHookScriptName;
  EXPECT_EQ(test::mode_bits(script), 0755u);
  const auto stamp = fs::last_write_time(script);
  const auto decl_stamp = fs::last_write_time(hooks / kConjureHookJsonName);
  ASSERT_TRUE(sync_conjure_block_hook("independent"));
  EXPECT_EQ(fs::last_write_time(script), stamp);
  EXPECT_EQ(fs::last_write_time(hooks / kConjureHookJsonName), decl_stamp);

  const std::string denied = run_hook(script, R"({"toolName":"Read","toolInput":{"file_path":"/x/A.PNG"}})");
  Json verdict = Json::parse(denied, nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << denied;
  EXPECT_EQ(verdict["decision"], "deny");
  EXPECT_EQ(verdict["reason"].get<std::string>().rfind("read_file on image files is blocked", 0), 0u);
  EXPECT_NE(denied.find("\"decision\": \"deny\", \"reason\": "), std::string::npos);
  EXPECT_EQ(run_hook(script, R"({"tool_name":"Read","tool_input":{"file_path":"/x/a.txt"}})"), "");
  EXPECT_EQ(run_hook(script, ""), "");
  EXPECT_EQ(Json::parse(run_hook(script, R"({"toolName":"image_gen"})"))["reason"].get<std::string>().size(), 569u);

  ASSERT_TRUE(update_settings([](AppSettings& st) {
    st.officialAuxInject = false;
    return Status{};
  }));
  ASSERT_TRUE(sync_conjure_block_hook("independent"));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(fs::exists(hooks / "unrelated.txt"));
}

}  // namespace
}  // namespace morvet
