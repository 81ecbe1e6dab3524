// Commands through the built binary's bridge with the fake agent: what a later call must still see of
// an earlier one.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// An agent that answers the handshake of every process and then only listens.
Json listening_agent() {
  return {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", Json::array()}};
}

// Each test calls start_app() itself, because the agent, the settings and the files it prepares
// have to be on disk before the app process is launched. The test's clients are locals of its
// body, so they are gone by the time TearDown() stops the app.
class CommandsOverBridge : public test::RealBinary {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(listening_agent());
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  // app_ is empty when a test ended before start_app(), and then there is nothing to stop.
  // Otherwise the exit status is checked too, so every test that started the app also requires it
  // to end with 0 within 30 s of SIGTERM.
  void TearDown() override {
    if (!app_) return;
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
  }
  void start_app() {
    app_.emplace(test::launch(home_, {"--start-in-tray"}, err_));
    // All three are needed: the socket's file alone does not show that a connection is taken, and
    // the tests read the key as soon as this returns.
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(sock_) && fs::exists(key_path_) && test::BridgeClient(sock_).connected(); }));
  }
  // Gives null both for a session that is not listed and for one without a title, so comparing the
  // result with a string fails in either case.
  Json title_in_list(KeyedClient& c, const std::string& sid) {
    for (const auto& s : c.result("sessions_list"))
      if (s.value("id", "") == sid) return s.value("title", Json());
    return nullptr;
  }

  // Members are destroyed in reverse order: app_ first, then the fake agent, and this environment
  // setting last.
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
};

// The live session renamed, then a setting of the live entry saved: the new title stays.
TEST_F(CommandsOverBridge, RenamingTheLiveSessionSurvivesLaterSettings) {
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = c.result("session_create")["id"];
  Json connected = c.result("session_connect", {{"sessionId", sid}});
  ASSERT_EQ(connected["state"], "ready") << connected.dump();
  // Marked before the rename, because the event may arrive ahead of the rename's own reply. A mark
  // taken afterwards could lie past it, and the wait would then miss it.
  const size_t from = c.mark();
  (void)c.result("session_rename", {{"id", sid}, {"title", "  Renamed chat "}});
  EXPECT_GE(c.wait_event(
                [&](const Json& e) {
                  // The payload is searched as text, so the check does not depend on which field
                  // carries the title.
                  return e["event"] == "session://state" && test::payload_text(e, "sessionId") == sid &&
                         e["payload"].dump().find("Renamed chat") != std::string::npos;
                },
                from, 10s),
            0)
      << "no session://state with the new title";
  EXPECT_NE(c.result("session_get_state").dump().find("Renamed chat"), std::string::npos);
  (void)c.result("composer_prefs_set", {{"sessionId", sid}, {"effort", "high"}});
  (void)c.result("composer_prefs_set", {{"sessionId", sid}, {"mode", "plan"}});
  // The comparison is exact: "  Renamed chat " was sent and "Renamed chat" must be stored. Had
  // either save above written back an entry with the earlier title, it would show here.
  EXPECT_EQ(title_in_list(c, sid), "Renamed chat");
}

// A user whose `zivo` CLI keeps its home in ~/.zivo (no ~/.morvet), in the shared data mode: every
// command that reads or writes the agent home finds that folder.
TEST_F(CommandsOverBridge, TheSharedModeUsesAZivoOnlyHome) {
  const fs::path zivo = home_.home() / ".zivo";
  test::write_file(zivo / "auth.json", R"({"token":"t"})");
  test::write_file(zivo / "config.toml", "[models]\ndefault = \"zivo-home-model\"\n");
  test::write_file(zivo / "memory" / "MEMORY.md", "zivo global memory note\n");
  // Only this note contains "session memory"; the global one reads "global memory". The search
  // below must therefore name s1.md.
  test::write_file(zivo / "memory" / "ws-one" / "sessions" / "s1.md", "zivo session memory note\n");
  test::write_file(zivo / "skills" / "kept" / "SKILL.md", "---\nname: kept\ndescription: d\n---\n");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.sessionDataMode = "shared";
    return Status{};
  }));
  start_app();
  KeyedClient c(sock_, key());

  Json skill = c.result("skill_create", {{"name", "fresh skill"}, {"scope", "user"}});
  // The space in "fresh skill" becomes a hyphen in the folder's name.
  EXPECT_TRUE(fs::is_regular_file(zivo / "skills" / "fresh-skill" / "SKILL.md")) << skill.dump();

  Json listed = c.result("memory_list");
  // The empty default turns a missing field into a failed comparison that prints the reply, not an
  // exception.
  EXPECT_EQ(listed.value("memoryRoot", ""), (zivo / "memory").string()) << listed.dump();
  EXPECT_NE(listed.dump().find("zivo global memory"), std::string::npos) << listed.dump();
  Json found = c.result("memory_search", {{"query", "session memory"}});
  EXPECT_NE(found.dump().find("s1.md"), std::string::npos) << found.dump();
  (void)c.result("memory_delete_file", {{"path", (zivo / "memory" / "ws-one" / "sessions" / "s1.md").string()}});
  EXPECT_FALSE(fs::exists(zivo / "memory" / "ws-one" / "sessions" / "s1.md"));

  Json config = c.result("agent_config_toml_read");
  EXPECT_EQ(config.value("path", ""), (zivo / "config.toml").string()) << config.dump();
  EXPECT_NE(config.dump().find("zivo-home-model"), std::string::npos) << config.dump();

  EXPECT_EQ(c.result("probe_cli").value("cliAuthPresent", false), true);
  EXPECT_EQ(c.result("models_aux_get").value("configPath", ""), (zivo / "config.toml").string());
  (void)c.result("official_aux_ensure_home");
  EXPECT_EQ(test::read_file(home_.app_home() / "agent-home-official" / "auth.json"), R"({"token":"t"})");

  // Checked last, so that a folder made by any of the commands above is caught.
  EXPECT_FALSE(fs::exists(home_.home() / ".morvet")) << "a ~/.morvet was made beside the CLI's ~/.zivo";
}

// Arguments as the dispatcher reads them, each line as a client writes it: an attachment in its
// positional form is taken; one without a name, or an object that names a key twice, fails the call in
// the dispatcher's frame.
TEST_F(CommandsOverBridge, ArgumentTextIsReadAsTheDispatcherReadsIt) {
  start_app();
  KeyedClient keyed(sock_, key());
  const std::string sid = keyed.result("session_create")["id"];
  ASSERT_EQ(keyed.result("session_connect", {{"sessionId", sid}})["state"], "ready");
  test::write_file(home_.root() / "x.png", "png");
  // dump() adds the quotes and escapes, so this text and the key's go into the raw lines below as
  // they are.
  const std::string png = Json((home_.root() / "x.png").string()).dump();
  const std::string k = Json(key()).dump();
  // The arguments are kept as text because a Json object holds one value per name:
  // {"name":"a","name":"b"} would lose its duplicate before it was sent.
  struct Case {
    std::string args;  // the text of "args"
    std::string command;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {R"({"sessionId":")" + sid + R"(","text":"look","attachments":[[)" + png + R"(,"x.png",false]]})", "session_send",
       ""},
      {R"({"sessionId":")" + sid + R"(","text":"look","attachments":[{"path":)" + png + "}]}", "session_send",
       "invalid args `attachments` for command `session_send`: missing field `name`"},
      {R"({"sessionId":")" + sid + R"(","text":"look","attachments":[{"path":)" + png + R"(,"name":"a","name":"b"}]})",
       "session_send", "invalid args `attachments` for command `session_send`: duplicate field `name`"},
      {R"({"id":")" + sid + R"(","title":"first","title":"second"})", "session_rename",
       "invalid args `title` for command `session_rename`: duplicate field `title`"},
  };
  test::BridgeClient c(sock_);
  int id = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    // The ids run from 101 to 104, which ties each reply to its own line. The final brace closes
    // the message and the newline ends it.
    ASSERT_TRUE(c.send_raw(R"({"id":)" + std::to_string(++id) + R"(,"invoke":")" + tc.command + R"(","args":)" +
                           tc.args + R"(,"key":)" + k + "}\n"));
    Json r = c.reply();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["id"], id);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.contains("result")) << r.dump();
    } else {
      // A call that succeeds by mistake has no "error", so null is compared with the expected text
      // and the whole reply is printed.
      EXPECT_EQ(r.value("error", Json()), tc.error) << r.dump();
    }
  }
  // Neither "first" nor "second" may have been stored.
  EXPECT_EQ(title_in_list(keyed, sid), "New chat") << "the refused rename was applied";
}

}  // namespace
}  // namespace morvet
