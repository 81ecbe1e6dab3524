// The mirror's dispatcher: the read-only guard, unknown names, host-context checks, required params
// and the reply values.
#include <gtest/gtest.h>

#include "mirror/host.hpp"
#include "mirror/rpc.hpp"
#include "session_manager/manager.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/recording_emitter.hpp"
#include "support/secret_files.hpp"
#include "support/session_fixtures.hpp"
#include "voice/stt.hpp"

namespace morvet {
namespace {

// Calls the dispatcher directly, with no server or token in between. Without with_context both the
// application handle and the session manager are null, as when the desktop side is not attached.
class MirrorRpcTest : public test::CommandBodiesTest {
 protected:
  // The guard is off by default, so that a test about something else does not run into it. The
  // read-only test switches it on itself.
  MirrorRpcTest() { host.read_only = false; }

  RpcResult call_rpc(std::string_view method, const Json& params = Json::object(), bool with_context = false) {
    return mirror_rpc_dispatch(params, method, host, with_context ? app : nullptr, with_context ? mgr : nullptr,
                               services);
  }
  // An answer where an error was expected fails the test and prints the reply. The empty RpcError
  // then makes the caller's comparison fail as well, instead of reading an error that is not
  // there.
  RpcError error_of(std::string_view method, const Json& params = Json::object(), bool with_context = false) {
    auto r = call_rpc(method, params, with_context);
    EXPECT_FALSE(r) << method << " answered " << (r ? r->dump() : "");
    return r ? RpcError{} : r.error();
  }

  MirrorHost host{MirrorHostOptions{}};
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  // The handle and rec are the same emitter, so events sent through the one can be read from the
  // other. Members are initialised in the order they are declared, so rec has to come first.
  AppHandle app = rec;
  std::shared_ptr<SessionManager> mgr = std::make_shared<SessionManager>(test::quick_session_timings());
  MirrorRpcServices services;
};

const RpcError kReadOnly{"UNSUPPORTED", "unsupported method: mirror is in read-only mode"};
const RpcError kNotReady{"NOT_READY", "mirror host context not attached (app/session manager)"};

TEST_F(MirrorRpcTest, ReadOnlyGuardAndUnknownNames) {
  // The calls below carry neither params nor context, and the answer is still the read-only one:
  // the guard comes before both of those checks.
  host.read_only = true;
  for (const char* m : {"session.send", "session.stop", "session.create", "session.resolvePermission",
                        "session.resolvePlan", "session.resolveAskUser", "session.delete", "session.rename",
                        "voice.transcribe"})
    EXPECT_EQ(error_of(m), kReadOnly) << m;
  // Reading the account status is allowed, but asking for a refresh is not, whichever spelling of
  // the flag is used.
  EXPECT_EQ(error_of("account.status", {{"refreshBilling", true}}), kReadOnly);
  EXPECT_EQ(error_of("account.status", {{"refresh_billing", true}}), kReadOnly);
  // Reading stays served.
  EXPECT_TRUE(call_rpc("sessions.list"));
  EXPECT_TRUE(call_rpc("session.messages", {{"id", "x"}}));
  // Creating or retitling a session is a change too; following one that exists is reading.
  auto kept = create_session_record(std::nullopt, std::string("Kept"), false);
  ASSERT_TRUE(kept);
  // The session exists, so the guard lets the call through and it stops at the missing context.
  // NOT_READY is the proof that it got that far.
  EXPECT_EQ(error_of("session.connect", {{"sessionId", kept->id}}), kNotReady);
  // No id, a blank id and an id without a record would each end in a new session. The context is
  // attached, so a refusal can only come from the guard.
  for (const Json& params : {Json::object(), Json{{"sessionId", "  "}}, Json{{"session_id", "missing"}}})
    EXPECT_EQ(error_of("session.connect", params, true), kReadOnly) << params.dump();
  EXPECT_EQ(error_of("session.autoTitle", {{"id", kept->id}, {"firstMessage", "hi there"}}, true), kReadOnly);
  // The refused calls must also have left no trace: still one record, with its old title.
  ASSERT_EQ(load_sessions_index().size(), 1u);
  EXPECT_EQ(load_sessions_index()[0].title, "Kept");

  host.read_only = false;
  // The guard knows this name and refuses it above, but there is no handler behind it. With the
  // guard off it is answered like any unknown name.
  EXPECT_EQ(error_of("session.delete"), (RpcError{"UNSUPPORTED", "unsupported method: session.delete"}));
  // Names match exactly, case included, and the empty name is unknown too. The desktop's own
  // commands cannot be reached from here.
  for (const char* m : {"path_open", "fs_read_file", "reset_app_data", "account.login", "Sessions.list", ""})
    EXPECT_EQ(error_of(m), (RpcError{"UNSUPPORTED", std::string("unsupported method: ") + m})) << m;
}

TEST_F(MirrorRpcTest, HostContextThenParamsInTableOrder) {
  // Params are missing as well, so these answers show that the context is checked before them.
  for (const char* m : {"session.send", "session.stop", "session.connect", "session.resolvePermission",
                        "session.resolvePlan", "session.resolveAskUser", "session.getState"})
    EXPECT_EQ(error_of(m), kNotReady) << m;
  // The application handle alone is not enough.
  auto only_app = mirror_rpc_dispatch(Json::object(), "session.send", host, app, nullptr);
  EXPECT_EQ(only_app.error(), kNotReady);

  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  // The context is attached, so the params are the first thing that can fail, and the message
  // names the first one missing: a rename without both asks for the id. Blank text and values of
  // the wrong type count as missing. An rpcId of 7.5 is refused, while the string "7" passes and
  // the call goes on to ask for the decision.
  const Case cases[] = {
      {"session.send", R"({"text":"  "})", "text required"},
      {"session.resolvePermission", R"({})", "rpcId required"},
      {"session.resolvePermission", R"({"rpcId":7.5,"decision":"allow"})", "rpcId required"},
      {"session.resolvePermission", R"({"rpcId":"7"})", "decision required"},
      {"session.resolvePlan", R"({"rpcId":3})", "decision required"},
      {"session.resolveAskUser", R"({})", "decision required"},
      {"session.rename", R"({})", "id required"},
      {"session.rename", R"({"title":"t"})", "id required"},
      {"session.rename", R"({"id":"s"})", "title required"},
      {"session.autoTitle", R"({"firstMessage":"m"})", "id required"},
      {"session.autoTitle", R"({"id":"s"})", "firstMessage required"},
      {"session.messages", R"({"sessionId":4})", "sessionId required"},
      {"voice.transcribe", R"({"audioBase64":" "})", "audioBase64 required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.method, Json::parse(c.params), true), (RpcError{"BAD_PARAMS", c.message})) << c.params;
}

TEST_F(MirrorRpcTest, SendNeedsALiveSessionOrAnId) {
  EXPECT_EQ(error_of("session.send", {{"text", "hi"}}, true),
            (RpcError{"HOST_ERROR", "no active session — call session.connect or pass sessionId"}));
  // Attachments are files an agent will read: only those inside the path scope.
  auto out_of_scope = error_of("session.send", {{"text", "hi"}, {"attachments", {{{"path", "/etc/passwd"}}}}}, true);
  // There is no live session here either, yet the answer is BAD_PARAMS and not HOST_ERROR:
  // attachments are checked before a session is looked for.
  EXPECT_EQ(out_of_scope.code, "BAD_PARAMS");
  EXPECT_EQ(out_of_scope.message, "path not allowed: outside trusted project or app data roots");
}

// An attachment naming a private file of the application home is refused by the one path-scope rule;
// a pasted attachment passes.
TEST_F(MirrorRpcTest, SendRefusesEverySecretFileOfTheAppHome) {
  const fs::path app = home_.app_home();
  // The files are really written, so a refusal cannot be put down to a path that does not exist.
  for (const auto& row : test::app_home_secret_files()) test::write_file(app / row.path, "secret");
  test::write_file(app / "attachments" / "paste" / "a.png", "png");
  refresh_path_scope_roots();
  for (const auto& row : test::app_home_secret_files()) {
    const Json params = {{"text", "hi"}, {"attachments", {{{"path", (app / row.path).string()}}}}};
    EXPECT_EQ(error_of("session.send", params, true),
              (RpcError{"BAD_PARAMS", "path not allowed: outside trusted project or app data roots"}))
        << row.path;
  }
  const Json pasted = {{"text", "hi"}, {"attachments", {{{"path", (app / "attachments" / "paste" / "a.png").string()}}}}};
  // This is the error for having no live session, which means the attachment got past the path
  // check.
  EXPECT_EQ(error_of("session.send", pasted, true).code, "HOST_ERROR");
}

TEST_F(MirrorRpcTest, ConnectNeedsAKnownProject) {
  // The folder exists but was never added as a project, and existing is not enough.
  EXPECT_EQ(error_of("session.connect", {{"projectPath", home_.home().string()}}, true),
            (RpcError{"BAD_PARAMS", "projectPath is not a known project"}));
}

TEST_F(MirrorRpcTest, AudioLimit) {
  size_t uploaded = 0;
  // Stands in for the speech service and notes how much text reaches it. A count of 0 later means
  // that it was not called.
  services.transcribe = [&](std::string_view audio, const std::optional<std::string>& name,
                            const std::optional<std::string>& mime) {
    uploaded = audio.size();
    EXPECT_EQ(name, "a.webm");
    EXPECT_EQ(mime, std::nullopt);
    return TranscribeResult{false, std::nullopt, std::string("quota"), std::string("http")};
  };
  std::string audio(kMirrorAudioLimit, 'A');
  // The two spaces make the value longer than the limit, and it still passes: the text is trimmed
  // before it is measured. The service receives the base64 text itself, as the count below equals
  // the text's length.
  auto ok = call_rpc("voice.transcribe", {{"audioBase64", " " + audio + " "}, {"filename", "a.webm"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(uploaded, kMirrorAudioLimit);
  // A transcription that failed is still a successful reply, with the error inside it.
  EXPECT_EQ(ok->dump(), R"({"ok":false,"text":null,"error":"quota","errorClass":"http"})");
  uploaded = 0;
  // One character over 25165824 is refused.
  audio.push_back('A');
  EXPECT_EQ(error_of("voice.transcribe", {{"audioBase64", audio}}),
            (RpcError{"BAD_PARAMS", "audioBase64 too large: 25165825 bytes (max 25165824)"}));
  EXPECT_EQ(uploaded, 0u);
}

TEST_F(MirrorRpcTest, SessionRecordsEqualTheDesktopsAndFanOut) {
  // The title is trimmed, and "yes" is not a JSON boolean, so scheduled becomes false without an
  // error.
  auto created = call_rpc("session.create", {{"title", "  Plan  "}, {"scheduled", "yes"}}, true);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_FALSE(created->contains("worktreePath"));
  EXPECT_TRUE((*created)["worktreeBranch"].is_null());
  EXPECT_EQ((*created)["title"], "Plan");
  EXPECT_EQ((*created)["scheduled"], false);
  const std::string id = (*created)["id"];
  auto changed = rec->named("sessions://changed");
  ASSERT_EQ(changed.size(), 1u);
  // Each change that succeeds is announced once, so that the desktop can reload its list.
  EXPECT_EQ(changed[0].payload, Json({{"reason", "create"}, {"sessionId", id}}));

  auto desktop = call("sessions_list");
  ASSERT_TRUE(desktop);
  auto listed = call_rpc("sessions.list");
  ASSERT_TRUE(listed);
  // Keys are sorted on both sides, so the records are compared by content and not by the order in
  // which they were written.
  EXPECT_EQ(SortedJson(*listed).dump(), SortedJson(*desktop).dump());
  EXPECT_EQ(SortedJson((*listed)[0]).dump(), SortedJson(*created).dump());

  auto renamed = call_rpc("session.rename", {{"sessionId", id}, {"title", "New name"}}, true);
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["title"], "New name");
  EXPECT_EQ(rec->named("sessions://changed").size(), 2u);
  EXPECT_EQ(error_of("session.rename", {{"id", "missing"}, {"title", "t"}}, true),
            (RpcError{"HOST_ERROR", "session not found"}));
  // The rename that failed announces nothing, so the count stays at 2.
  EXPECT_EQ(rec->named("sessions://changed").size(), 2u);

  // A sessionId of the wrong type is passed over in favour of id. In the table of bad params the
  // same mistake fails because no id stands beside it.
  auto messages = call_rpc("session.messages", {{"sessionId", 1}, {"id", id}});
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, Json::array());
}

TEST_F(MirrorRpcTest, SettingsViewAndEmptySnapshot) {
  // The stored values are chosen to differ from what the view must show: onboarding reads as done
  // and the CLI path as null, while the theme comes through unchanged.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.onboardingDone = false;
    s.manualCliPath = "/opt/cli";
    s.theme = "dark";
    return Status{};
  }));
  auto view = call_rpc("settings.get");
  ASSERT_TRUE(view);
  // A setting added to or taken from the view has to be counted here on purpose.
  EXPECT_EQ(view->size(), 18u);
  EXPECT_EQ((*view)["onboardingDone"], true);
  EXPECT_EQ((*view)["setupWizardCompleted"], true);
  EXPECT_TRUE((*view)["manualCliPath"].is_null());
  EXPECT_EQ((*view)["theme"], "dark");

  // The context is attached but no session is live, so the state is idle instead of an error.
  auto state = call_rpc("session.getState", Json::object(), true);
  ASSERT_TRUE(state);
  for (const char* k : {"sessionId", "agentSessionId", "streamingMessageId", "modelId", "projectPath", "lastError"})
    EXPECT_TRUE((*state)[k].is_null()) << k;
  EXPECT_EQ((*state)["state"], "idle");
}

}  // namespace
}  // namespace morvet
