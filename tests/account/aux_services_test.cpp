// The official auxiliary agent: its home, the headless and protocol side jobs against the fake agent
// CLI, and the auxiliary headless runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "account/aux_model_slots.hpp"
#include "account/aux_services.hpp"
#include "account/vision_config.hpp"
#include "agent_env/child_env.hpp"
#include "core/paths.hpp"
#include "providers/agent_auth.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeAgent;
using test::read_file;
using test::write_file;

class OfficialAux : public test::HomeTest {
 protected:
  void TearDown() override { clear_secrets_cache(); }
  void SetUp() override {
    clear_secrets_cache();
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  void store_key(const std::string& key) {
    SecretsFile s;
    s.officialApiKey = key;
    ASSERT_TRUE(save_secrets(s));
  }
  void use_agent(const Json& scenario) {
    fake.reset();
    fake = std::make_unique<FakeAgent>(scenario);
  }
  std::unique_ptr<FakeAgent> fake;
};

TEST_F(OfficialAux, HomeConfigWithKeyIsPrivate) {
  store_key("  sk-official  ");
  write_file(official_aux_config_path(), "[models]\nkeep = \"me\"\n");
  auto home = prepare_official_aux_home();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, path_text(app_home_dir() / "agent-home-official"));
  const std::string text = read_file(official_aux_config_path());
  EXPECT_EQ(toml_get_in_section(text, "models", "keep"), "me");
  EXPECT_EQ(toml_get_in_section(text, "models", "default"), "morvet-2.1");
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"model", "morvet-2.1"}, {"name", "Zivo 4.5"}, {"base_url", kOfficialApiBase},
           {"api_backend", "responses"}, {"api_key", "sk-official"}})
    EXPECT_EQ(toml_get_in_section(text, "model.morvet-2.1", k), v) << k;
  EXPECT_EQ(test::mode_bits(official_aux_config_path()), 0600u);
}

TEST_F(OfficialAux, HomeWithoutKeyDropsOnlyOfficialKeyLines) {
  store_key("   ");
  write_file(home_.home() / ".morvet" / "auth.json", R"({"z":{"key":"t"}})");
  write_file(official_aux_config_path(),
             "[model.morvet-2.1]\napi_key = \"old\"\nmodel = \"morvet-2.1\"\n[model.other]\napi_key = \"keep\"\n");
  ASSERT_TRUE(prepare_official_aux_home());
  const std::string text = read_file(official_aux_config_path());
  EXPECT_EQ(toml_get_in_section(text, "model.morvet-2.1", "api_key"), std::nullopt);
  EXPECT_EQ(toml_get_in_section(text, "model.other", "api_key"), "keep");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(read_file(official_aux_home_dir() / "auth.json"), R"({"z":{"key":"t"}})");
  EXPECT_EQ(test::mode_bits(official_aux_home_dir() / "auth.json"), 0600u);
}

// A login file that is a link out of its own folder (to the user's private key) is no login of the
// agent's: neither the official home nor the agent home takes its text. A link that stays in the folder,
// and a plain file, are copied as before.
TEST_F(OfficialAux, ALoginLinkedOutOfItsFolderIsNotCopied) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nkey-body-of-the-user\n";
  const fs::path private_key = home_.home() / ".ssh" / "id_ed25519";
  write_file(private_key, key);
  const std::string login = R"({"z":{"key":"t"}})";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool copied;
  } cases[] = {
      {"a link to the key by its full path", [&](const fs::path& at) { fs::create_symlink(private_key, at); }, false},
      {"a link to the key by a relative path",
       [&](const fs::path& at) { fs::create_symlink("../.ssh/id_ed25519", at); }, false},
      {"a link within the folder",
       [&](const fs::path& at) {
         write_file(at.parent_path() / "logins" / "main.json", login);
         fs::create_symlink("logins/main.json", at);
       },
       true},
      {"a plain file", [&](const fs::path& at) { write_file(at, login); }, true},
  };
  const fs::path agent_home_copy = app_home_dir() / "agent-home" / "auth.json";
  for (const char* folder : {".zivo", ".morvet"}) {
    for (const auto& c : cases) {
      const std::string what = std::string(folder) + ": " + c.what;
      for (const fs::path& p :
           {home_.home() / ".zivo", home_.home() / ".morvet", official_aux_home_dir(), agent_home_copy.parent_path()})
        fs::remove_all(p);
      const fs::path at = home_.home() / folder / "auth.json";
      fs::create_directories(at.parent_path());
      c.make(at);
      ASSERT_TRUE(prepare_official_aux_home()) << what;
      (void)sync_agent_home_auth_json();
      for (const fs::path& copy : {official_aux_home_dir() / "auth.json", agent_home_copy}) {
        const std::string text = fs::exists(copy) ? read_file(copy) : std::string();
        EXPECT_EQ(text.find("key-body-of-the-user"), std::string::npos) << what << ": " << copy;
      }
      const fs::path official_copy = official_aux_home_dir() / "auth.json";
      EXPECT_EQ(fs::exists(official_copy) ? read_file(official_copy) : "", c.copied ? login : "") << what;
    }
  }
}

TEST_F(OfficialAux, HeadlessArgvEnvAndTurnLimits) {
  store_key("sk-1");
  for (auto [turns, passed] : std::initializer_list<std::pair<uint32_t, const char*>>{{0, "1"}, {33, "32"}, {16, "16"}}) {
    use_agent(Json{{"steps", Json::array({Json{{"send_raw", "answer"}}, Json{{"exit", 0}}})}});
    auto r = run_official_aux_cli("  describe it  ", turns, std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "answer\n");
    Json start = fake->start_record();
    Json want = Json::array({"--no-auto-update", "-p", "describe it", "-m", "morvet-2.1", "--always-approve",
                             "--max-turns", passed, "--effort", "low", "--output-format", "plain"});
    EXPECT_EQ(start["argv"], want);
    EXPECT_EQ(start["env"]["MORVET_HOME"], path_text(official_aux_home_dir()));
    EXPECT_EQ(start["env"]["ZIVO_WEB_SEARCH_MODEL"], "morvet-2.1");
    EXPECT_EQ(start["env"]["ZIVO_IMAGE_DESCRIPTION_MODEL"], "morvet-2.1");
    EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), fs::canonical(official_aux_home_dir()));
  }
}

TEST_F(OfficialAux, HeadlessOutcomes) {
  EXPECT_EQ(run_official_aux_cli("   ", 4, std::chrono::seconds(1)).error(), "prompt is empty");
  EXPECT_EQ(run_official_aux_cli("x", 4, std::chrono::seconds(1)).error(), kOfficialAuxUnavailable);
  store_key("sk-1");
  const std::string err(800, 'e');
  use_agent(Json{{"stderr", {err}}, {"steps", Json::array({Json{{"send_raw", "  "}}, Json{{"exit", 0}}})}});
  EXPECT_EQ(run_official_aux_cli("x", 4, std::chrono::seconds(30)).error(), "official aux empty: " + err.substr(0, 500));
  use_agent(Json{{"stderr", {"boom"}}, {"steps", Json::array({Json{{"exit", 3}}})}});
  EXPECT_EQ(run_official_aux_cli("x", 4, std::chrono::seconds(30)).error(), "official aux failed: boom\n");
  use_agent(Json{{"steps", Json::array({Json{{"send_raw", "partial answer"}}, Json{{"exit", 1}}})}});
  EXPECT_EQ(*run_official_aux_cli("x", 4, std::chrono::seconds(30)), "partial answer\n");

  use_agent(Json{{"steps", Json::array({Json{{"hang", true}}})}});
  AuxKillLimits limits;
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  limits.headless = std::chrono::milliseconds(1500);
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = run_official_aux_cli("x", 4, std::chrono::seconds(30), limits);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().rfind("official aux killed after", 0), 0u) << hung.error();
}

// A CLI that prints without end costs the workbench at most the run's cap of its output.
TEST_F(OfficialAux, AFloodingCliKeepsOnlyTheCapOfItsAnswer) {
  store_key("sk-1");
  const fs::path cli =
      home_.add_program("zivo", "if [ \"$1\" = --version ]; then echo 'zivo 1.0.0'; exit 0; fi\n/usr/bin/head -c " +
                                    std::to_string(kCliRunOutputBytes * 3) + " /dev/zero | /usr/bin/tr '\\0' a\n");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = cli.string();
    return Status{};
  }));
  auto official = run_official_aux_cli("x", 4, std::chrono::seconds(60));
  ASSERT_TRUE(official) << official.error();
  EXPECT_EQ(official->size(), kCliRunOutputBytes);
  auto aux = run_aux_headless("m", "p", 1);
  ASSERT_TRUE(aux) << aux.error();
  EXPECT_EQ(aux->size(), kCliRunOutputBytes);
}

TEST_F(OfficialAux, ClipProgressText) {
  EXPECT_EQ(clip_progress_text(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(clip_progress_text("  " + std::string(5000, 'a')), std::string(3999, 'a') + "\u2026");
}

TEST_F(OfficialAux, AuxHeadlessRuns) {
  EXPECT_EQ(run_aux_headless(" ", " ", 1).error(), "model_id is required");
  EXPECT_EQ(run_aux_headless("m", " ", 1).error(), "prompt is empty");
  for (auto [turns, passed] : std::initializer_list<std::pair<uint32_t, const char*>>{{0, "1"}, {9, "9"}, {1000, "24"}}) {
    use_agent(Json{{"steps", Json::array({Json{{"send_raw", "ok"}}})}});
    ASSERT_TRUE(run_aux_headless(" qiro ", " hi ", turns));
    Json argv = fake->start_record()["argv"];
    EXPECT_EQ(argv[4], "qiro");
    EXPECT_EQ(argv[7], passed);
    EXPECT_EQ(fake->start_record()["env"]["MORVET_HOME"], path_text(agent_home_dir("independent")));
  }
  use_agent(Json{{"stderr", {"nothing"}}, {"steps", Json::array({Json{{"exit", 0}}})}});
  EXPECT_EQ(run_aux_headless("m", "p", 1).error(), "aux headless empty stdout: nothing\n");
  EXPECT_EQ(run_aux_web_search("  ").error(), "query is empty");
  EXPECT_EQ(run_aux_web_search("q").error(),
            "no web_search aux model configured \u2014 set Model layers \u2192 Web search to Qiro/Zuno/official");
}

Json rpc_step(const char* method, Json reply) { return Json{{"expect", method}, {"reply", std::move(reply)}}; }
Json chunk(const std::string& text) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "side-1"},
                            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}}}};
}
Json permission(int id, const char* kind) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "side-1"},
                  {"toolCall", {{"toolCallId", "t" + std::to_string(id)}, {"title", "tool"}, {"kind", kind}}},
                  {"options", Json::parse(R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},
                                              {"optionId":"reject-once","kind":"reject_once","name":"Reject"}])")}}}}}};
}

TEST_F(OfficialAux, ProtocolSideJobThroughTheFakeAgent) {
  test::ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  store_key("sk-1");
  Json steps = Json::array({rpc_step("initialize", Json::object()), rpc_step("authenticate", Json::object()),
                            rpc_step("session/new", {{"sessionId", "side-1"}}),
                            Json{{"expect", "session/prompt"}, {"save", "p"}}, permission(70, "read"),
                            permission(71, "execute"), Json{{"expect_reply", 70}}, Json{{"expect_reply", 71}}, chunk("The image shows a login dialog "),
                            chunk("with an error banner."),
                            Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}}});
  use_agent(Json{{"steps", steps}});
  std::mutex mu;
  std::vector<AuxProgress> reports;
  AuxProgressFn progress = [&](const AuxProgress& p) {
    std::lock_guard<std::mutex> g(mu);
    reports.push_back(p);
  };
  auto r = run_official_aux_acp("describe", std::chrono::seconds(20), progress, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "The image shows a login dialog with an error banner.");
  Json start = fake->start_record();
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), fs::canonical(official_aux_home_dir()));
  EXPECT_EQ(start["env"]["MORVET_HOME"], path_text(official_aux_home_dir()));
  // Reads are allowed, commands refused.
  std::map<int, std::string> answers;
  for (const auto& line : fake->received()) {
    if (line.is_object() && line.contains("result") && line["result"].contains("outcome"))
      answers[line["id"].get<int>()] = line["result"]["outcome"].value("optionId", "");
  }
  EXPECT_EQ(answers[70], "allow-once");
  EXPECT_EQ(answers[71], "reject-once");
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().text, "connected\u2026");
  EXPECT_EQ(reports.back().text, "The image shows a login dialog with an error banner.");
}

TEST_F(OfficialAux, ProtocolOpenTimeoutKillsTheAgent) {
  test::ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  store_key("sk-1");
  use_agent(Json{{"steps", Json::array({Json{{"hang", true}}})}});
  AuxKillLimits limits;
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  limits.acp_open = std::chrono::milliseconds(1500);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_official_aux_acp("describe", std::chrono::seconds(5), {}, 4, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(r.error(), "official ACP open timeout");
}

}  // namespace
}  // namespace morvet
