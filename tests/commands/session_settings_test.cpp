// One session's own agent settings: what each setter stores, what it refuses, and what it does to the live agent.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/app_context.hpp"
#include "commands/session_settings.hpp"
#include "core/paths.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Exercises the commands that change one session's agent settings, each called by name with JSON
// arguments. The effect of a call is read from the JSON it returns and from the record loaded back
// out of the sessions index, and a refused call must leave the bytes of the index file as they
// were. A second fixture builds on this one with a session manager and a fake agent, to show when
// a change respawns the live agent, disconnects the session or leaves it alone. Many tests are
// tables whose rows run in order against one record, so a row can depend on what the row before it
// stored.
class SessionSettingsTest : public HomeTest {
 protected:
  SessionSettingsTest() { bind_session_settings_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    // EXPECT_NE records a failure but lets the function go on, so this return keeps the null
    // pointer from being dereferenced.
    if (body == nullptr) return fail("unbound");
    return (*body)(app_, args, Invocation{});
  }
  std::string add_session(const std::optional<std::string>& agent_id = std::nullopt) {
    auto meta = create_session_record(std::nullopt, std::string("t"), false);
    EXPECT_TRUE(meta.has_value());
    meta->agentSessionId = agent_id;
    // Resets the stamp to a known value, so a test can tell that a setter moved updatedAt by
    // comparing it with UtcTime{}.
    meta->updatedAt = UtcTime{};
    EXPECT_TRUE(upsert_session_meta(*meta).has_value());
    return meta->id;
  }
  // Loads the index again at each call, so a check sees what the command saved and not the copy
  // the test started with. An unknown id fails the test and yields a default record, which lets
  // the caller carry on.
  SessionMeta stored(const std::string& id) {
    for (auto& m : load_sessions_index()) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  // Comparing the whole file catches a change to any record or field, including a moved timestamp.
  std::string index_bytes() { return read_file(sessions_index_path()); }

  CommandBodies bodies_;
  AppContext app_;
};

// Here n counts repeats of ch and not bytes: a two-byte character repeated 32769 times takes 65538
// bytes.
std::string repeat_utf8(const std::string& ch, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += ch;
  return s;
}

TEST_F(SessionSettingsTest, MaxAgentTurnsTable) {
  const std::string id = add_session();
  struct Case {
    Json arg;
    std::optional<uint32_t> want;
  };
  // Null and 0 both clear the limit, 1 to 200 are stored as given, and larger values are cut to
  // 200, so 201 and UINT32_MAX end up the same. The last row leaves 12 behind, which gives the
  // missing-key call after the loop something to clear.
  const Case cases[] = {{Json(7), 7u},      {Json(nullptr), std::nullopt}, {Json(0), std::nullopt},
                        {Json(1), 1u},      {Json(200), 200u},             {Json(201), 200u},
                        {Json(UINT32_MAX), 200u}, {Json(12), 12u}};
  for (const auto& c : cases) {
    auto r = call("session_set_max_agent_turns", {{"id", id}, {"maxAgentTurns", c.arg}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(stored(id).maxAgentTurns, c.want) << c.arg.dump();
    // A cleared limit is left out of the returned JSON altogether; it does not appear as null.
    EXPECT_EQ(r->contains("maxAgentTurns"), c.want.has_value()) << c.arg.dump();
    if (c.want) {
      EXPECT_EQ((*r)["maxAgentTurns"], *c.want);
    }
  }
  // A missing key counts as null.
  ASSERT_TRUE(call("session_set_max_agent_turns", {{"id", id}}).has_value());
  EXPECT_EQ(stored(id).maxAgentTurns, std::nullopt);
}

TEST_F(SessionSettingsTest, TextSettingsTable) {
  const std::string id = add_session();
  struct Case {
    const char* command;
    const char* key;
    Json arg;
    std::optional<std::string> want;
  };
  const std::string x32768(32768, 'x');
  // The explicit length of 4 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "a".
  const std::string nul_text("a\0b ", 4);
  // Both settings trim white space at the ends, treat blank text as unset and keep at most 32768
  // characters. They differ on a zero byte: the prompt override drops it and stores "ab", while
  // the extra rules keep it between the two letters. The ideographic space U+3000 counts as white
  // space for the prompt override too.
  const Case cases[] = {
      {"session_set_system_prompt_override", "systemPromptOverride", " \t\r\n  ", std::nullopt},
      {"session_set_system_prompt_override", "systemPromptOverride", nul_text, std::string("ab")},
      {"session_set_system_prompt_override", "systemPromptOverride", std::string(40000, 'p'), std::string(32768, 'p')},
      {"session_set_system_prompt_override", "systemPromptOverride", "\u3000 be brief \n", std::string("be brief")},
      // Characters, not bytes: 32769 two-byte characters keep 32768 of them.
      {"session_set_system_prompt_override", "systemPromptOverride", repeat_utf8("é", 32769), repeat_utf8("é", 32768)},
      {"session_set_system_prompt_override", "systemPromptOverride", Json(nullptr), std::nullopt},
      {"session_set_extra_rules", "extraRules", x32768, x32768},
      {"session_set_extra_rules", "extraRules", x32768 + "y", x32768},
      {"session_set_extra_rules", "extraRules", nul_text, std::string("a\0b", 3)},
      {"session_set_extra_rules", "extraRules", repeat_utf8("ü", 32769), repeat_utf8("ü", 32768)},
      {"session_set_extra_rules", "extraRules", "\n\t ", std::nullopt},
      {"session_set_extra_rules", "extraRules", " use tabs ", std::string("use tabs")},
      {"session_set_extra_rules", "extraRules", Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, {{"id", id}, {c.key, c.arg}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const SessionMeta m = stored(id);
    // This is a reference into m, so the record has to be held in a local variable until the
    // checks are done.
    const auto& got = std::string(c.key) == "extraRules" ? m.extraRules : m.systemPromptOverride;
    // Some arguments are tens of thousands of characters long, so the failure message shows only
    // the first 40.
    EXPECT_EQ(got, c.want) << c.command << " " << c.arg.dump().substr(0, 40);
    EXPECT_EQ(r->contains(c.key), c.want.has_value()) << c.command;
  }
}

TEST_F(SessionSettingsTest, PluginDirsAndNoAskUser) {
  const std::string id = add_session();
  // Entries are trimmed before they are compared, so "  /a  ", "/a" and "/a " count as one. Blank
  // entries are dropped and the first appearance sets the order, which leaves "/a" and "/b".
  auto r = call("session_set_plugin_dirs", {{"id", id}, {"pluginDirs", {"  /a  ", "/a", "", "  ", "/b", "/a "}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["pluginDirs"], Json({"/a", "/b"}));
  EXPECT_EQ(stored(id).pluginDirs, (std::vector<std::string>{"/a", "/b"}));
  // An empty list clears the setting, and the key then disappears from the returned JSON.
  r = call("session_set_plugin_dirs", {{"id", id}, {"pluginDirs", Json::array()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->contains("pluginDirs"));
  EXPECT_TRUE(stored(id).pluginDirs.empty());

  struct Case {
    Json arg;
    std::optional<bool> want;
  };
  // The setting has three states: false is a stored value of its own and is returned, while null
  // means unset and leaves the key out.
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{nullptr, std::nullopt}}) {
    r = call("session_set_no_ask_user", {{"id", id}, {"noAskUser", c.arg}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(stored(id).noAskUser, c.want) << c.arg.dump();
    EXPECT_EQ(r->contains("noAskUser"), c.want.has_value());
  }
}

TEST_F(SessionSettingsTest, ForkAgentSessionNeedsAnAgentSession) {
  struct Case {
    std::optional<std::string> agent_id;
    bool asked;
    bool want;
  };
  // The flag is stored as true only when it is asked for and the record has an agent session id
  // that is not blank. With the id "  " the call still succeeds, but false is stored.
  const Case cases[] = {{std::nullopt, true, false}, {std::string("  "), true, false}, {std::string(""), true, false},
                        {std::string("ag-1"), true, true}, {std::string("ag-1"), false, false}};
  for (const auto& c : cases) {
    const std::string id = add_session(c.agent_id);
    auto r = call("session_set_fork_agent_session", {{"id", id}, {"forkAgentSession", c.asked}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(stored(id).forkAgentSession, c.want) << c.agent_id.value_or("<none>") << c.asked;
    // Unlike noAskUser, a false flag is left out of the returned JSON.
    EXPECT_EQ(r->contains("forkAgentSession"), c.want);
    // The stamp moves even when the request ends with the flag still false.
    EXPECT_NE(stored(id).updatedAt, UtcTime{});
  }
}

TEST_F(SessionSettingsTest, JsonSchemaTable) {
  const std::string id = add_session();
  ASSERT_TRUE(call("session_set_json_schema", {{"id", id}, {"jsonSchema", R"({"type":"object"})"}}).has_value());
  // The schema was sent as compact text and is stored parsed and written out again with an indent
  // of two spaces, so the stored text differs from the input.
  const std::string kept = "{\n  \"type\": \"object\"\n}";
  struct Case {
    Json arg;
    std::optional<std::string> want;  // the stored text after a success
    const char* error;                // the error's start, nullptr for success
  };
  // The refusals cover valid JSON that is not an object, text that does not parse or has something
  // after the first value, and text that is too long. The long row is a valid object of
  // kJsonSchemaMaxBytes + 2 bytes, so only its size can refuse it. In the accepted row the keys
  // come out sorted at every depth, while the array keeps its order and "é" is not escaped.
  const Case cases[] = {
      {"[]", kept, "json schema must be a JSON object"},
      {"\"text\"", kept, "json schema must be a JSON object"},
      {"{}{}", kept, "invalid json schema: "},
      {"{\"a\":", kept, "invalid json schema: "},
      {"{} x", kept, "invalid json schema: "},
      {"{" + std::string(kJsonSchemaMaxBytes, ' ') + "}", kept, "json schema too large"},
      {R"( {"b":1,"a":{"d":[1,{"z":0,"y":1}],"c":"é"}} )",
       std::string("{\n  \"a\": {\n    \"c\": \"é\",\n    \"d\": [\n      1,\n      {\n        \"y\": 1,\n        \"z\": 0\n      }\n"
                   "    ]\n  },\n  \"b\": 1\n}"),
       nullptr},
      {"  {}  ", std::string("{}"), nullptr},
      {"   ", std::nullopt, nullptr},
      {Json(nullptr), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // Restore the kept schema first so a refused call can be seen to change nothing.
      ASSERT_TRUE(call("session_set_json_schema", {{"id", id}, {"jsonSchema", R"({"type":"object"})"}}).has_value());
    }
    // Taken after the restoring call above, since that call writes to the index itself.
    const std::string before = index_bytes();
    auto r = call("session_set_json_schema", {{"id", id}, {"jsonSchema", c.arg}});
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.arg.dump().substr(0, 40);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It leaves room for the parser's own words after "invalid json schema: ".
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_EQ(index_bytes(), before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->contains("jsonSchema"), c.want.has_value());
    }
    EXPECT_EQ(stored(id).jsonSchema, c.want) << c.arg.dump().substr(0, 40);
  }
}

TEST_F(SessionSettingsTest, ProjectTable) {
  fs::path dir = home_.root() / "proj";
  fs::create_directories(dir);
  auto project = upsert_project_by_path(dir.string(), true);
  ASSERT_TRUE(project.has_value());
  const std::string id = add_session();
  struct Case {
    Json arg;
    std::optional<std::string> want;
    std::optional<std::string> error;
  };
  // Rows that set the project alternate with rows that clear it, so "system:general", the empty
  // string and null each have a stored project to remove. Ids are trimmed before the lookup, and
  // the error names the trimmed id. The general project's id is matched with its case, so the
  // upper-case form is looked up as an ordinary project and refused.
  const Case cases[] = {
      {" " + project->id + " ", project->id, std::nullopt},
      {"  system:general ", std::nullopt, std::nullopt},
      {project->id, project->id, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {project->id, project->id, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {" nope ", std::nullopt, std::string("project not found: nope")},
      {"SYSTEM:GENERAL", std::nullopt, std::string("project not found: SYSTEM:GENERAL")},
  };
  for (const auto& c : cases) {
    const std::string before = index_bytes();
    auto r = call("session_set_project", {{"id", id}, {"projectId", c.arg}});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(index_bytes(), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(stored(id).projectId, c.want) << c.arg.dump();
    // This command returns its key even when no project is set, with null as the value, where the
    // other setters leave the key out.
    EXPECT_EQ((*r)["projectId"], c.want ? Json(*c.want) : Json(nullptr));
  }
  // Nothing in this test creates the directory directly; it has to exist once the calls above have
  // run.
  EXPECT_TRUE(fs::is_directory(general_workspace_dir()));
  // The project check comes before the session lookup.
  EXPECT_EQ(call("session_set_project", {{"id", "no-such"}, {"projectId", "nope"}}).error(), "project not found: nope");
}

TEST_F(SessionSettingsTest, UnknownSessionChangesNothing) {
  const std::string id = add_session();
  const std::string before = index_bytes();
  // The rows hold only each setter's own argument; the loop adds the id to a copy, because the
  // table is const.
  const std::pair<const char*, Json> calls[] = {
      {"session_set_fork_agent_session", {{"forkAgentSession", true}}},
      {"session_set_no_ask_user", {{"noAskUser", true}}},
      {"session_set_system_prompt_override", {{"systemPromptOverride", "x"}}},
      {"session_set_max_agent_turns", {{"maxAgentTurns", 3}}},
      {"session_set_extra_rules", {{"extraRules", "x"}}},
      {"session_set_plugin_dirs", {{"pluginDirs", {"/a"}}}},
      {"session_set_json_schema", {{"jsonSchema", "{}"}}},
      {"session_set_project", {{"projectId", nullptr}}},
  };
  for (const auto& [name, extra] : calls) {
    Json args = extra;
    args["id"] = " " + id;  // matched byte for byte: a padded id names no session
    auto r = call(name, args);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "session not found") << name;
    EXPECT_EQ(index_bytes(), before) << name;
  }
}

TEST_F(SessionSettingsTest, EverySetterStampsUpdatedAtAndKeepsOtherRecords) {
  const std::string other = add_session();
  const std::string id = add_session();
  const SessionMeta other_before = stored(other);
  auto r = call("session_set_extra_rules", {{"id", id}, {"extraRules", "r"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(stored(id).updatedAt, UtcTime{});
  // The returned time must be the stored one in its text form, so a caller can rely on the answer
  // without reading the index again.
  EXPECT_EQ((*r)["updatedAt"], format_rfc3339_utc(stored(id).updatedAt));
  // Compares the whole record, so a setter that stamped or rewrote its neighbours would fail here.
  EXPECT_EQ(stored(other), other_before);
}

// ---- the live session's agent ----

Json handshake(bool resume = false) { return Json{{"version", "morvet 9.9.9"}, {"steps", handshake_steps(resume)}}; }


// Adds a live session to the setter tests: connect() starts the fake agent through the manager,
// and the command context shares that manager and its recorder. A test can then change a setting
// and look at the live slot, the client and the events.
class LiveSettingsTest : public SessionSettingsTest {
 protected:
  LiveSettingsTest() {
    app_.sessions = m_;
    app_.events = rec_;
  }
  // Stops any agent a test left running, whether the test passed or returned early from a failed
  // assertion.
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  void use_agent(const Json& scenario) {
    fake_.reset();  // the old one restores the scenario variable when it goes
    // Assigning without the reset above would build the new agent first and destroy the old one
    // afterwards, and that would put the earlier scenario variable back over the new one.
    fake_ = std::make_unique<FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  std::string connect(std::optional<std::string> session_id = std::nullopt) {
    auto r = m_->connect(rec_, std::nullopt, std::move(session_id), std::nullopt);
    EXPECT_TRUE(r.has_value());
    // Idle stands in for a failed connect, so the comparison with Ready fails cleanly without
    // reading an empty result.
    EXPECT_EQ(r ? r->state : SessionState::Idle, SessionState::Ready);
    return r && r->session_id ? *r->session_id : std::string();
  }
  // True only when the slot holds an entry and that entry has a client; a session whose agent was
  // dropped keeps the entry but gives false.
  bool live_has_client() {
    bool has = false;
    LiveSlotSeam::with(*m_, [&](std::optional<SessionEntry>& live) { has = live && live->client; });
    return has;
  }
  std::vector<RecordedEvent> respawns() { return rec_->named("session://agent_soft_respawn"); }

  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_session_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(LiveSettingsTest, LiveSessionIsRespawnedOrDisconnected) {
  use_agent(handshake());
  struct Case {
    const char* command;
    Json args;
    const char* reason;  // nullptr: the live session is disconnected instead
  };
  // Settings with a reason drop the agent and name that reason in the respawn event, while the
  // schema and the project disconnect the session. Calls that clear a setting, such as a null
  // noAskUser or an empty pluginDirs, respawn the agent as well.
  const Case cases[] = {
      {"session_set_fork_agent_session", {{"forkAgentSession", true}}, "session_fork_agent"},
      {"session_set_no_ask_user", {{"noAskUser", nullptr}}, "session_no_ask_user"},
      {"session_set_system_prompt_override", {{"systemPromptOverride", "p"}}, "session_system_prompt_override"},
      {"session_set_max_agent_turns", {{"maxAgentTurns", 3}}, "session_max_agent_turns"},
      {"session_set_extra_rules", {{"extraRules", nullptr}}, "session_extra_rules"},
      {"session_set_plugin_dirs", {{"pluginDirs", Json::array()}}, "session_plugin_dirs"},
      {"session_set_json_schema", {{"jsonSchema", "{}"}}, nullptr},
      {"session_set_project", {{"projectId", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string id = connect();
    ASSERT_TRUE(live_has_client()) << c.command;
    // Connecting sends events of its own, so they are cleared to let the counts below cover the
    // setter alone.
    rec_->clear();
    Json args = c.args;
    args["id"] = id;
    auto r = call(c.command, args);
    ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error();
    EXPECT_EQ((*r)["id"], id);
    if (c.reason) {
      auto ev = respawns();
      ASSERT_EQ(ev.size(), 1u) << c.command;
      EXPECT_EQ(ev[0].payload, Json({{"reason", c.reason}}));
      // After a soft respawn the client is gone, yet the slot keeps the session id in the
      // Disconnected state. In the other branch the slot has no session id left.
      EXPECT_FALSE(live_has_client()) << c.command;
      EXPECT_EQ(m_->live_snapshot().session_id, id) << "the session stays in the live slot";
      EXPECT_EQ(m_->live_snapshot().state, SessionState::Disconnected);
    } else {
      EXPECT_TRUE(respawns().empty()) << c.command;
      EXPECT_FALSE(m_->live_snapshot().session_id.has_value()) << c.command;
      EXPECT_FALSE(rec_->named("session://state").empty()) << c.command;
    }
    // Ends this round's agent so that the next row connects from the start and does not inherit a
    // disconnected session.
    m_->recycle_all_agents(nullptr, "test");
  }
}

TEST_F(LiveSettingsTest, ForkOnARecordWithoutAgentSessionStillRespawnsButFalseNever) {
  use_agent(handshake());
  std::string id = connect();
  // Blanks the agent session id directly in the index, so the setter finds nothing to fork
  // although the session is live.
  ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
    for (auto& m : list) {
      if (m.id == id) m.agentSessionId = " ";
    }
    return true;
  }));
  rec_->clear();
  auto r = call("session_set_fork_agent_session", {{"id", id}, {"forkAgentSession", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The respawn follows what was asked and not what was stored: the flag stays false, but the
  // request for true still drops the agent.
  EXPECT_FALSE(stored(id).forkAgentSession);
  EXPECT_EQ(respawns().size(), 1u);
  m_->recycle_all_agents(nullptr, "test");

  // Starts a new live session, because the first half left none with a client; asking for false
  // must then keep that client.
  id = connect();
  rec_->clear();
  ASSERT_TRUE(call("session_set_fork_agent_session", {{"id", id}, {"forkAgentSession", false}}).has_value());
  EXPECT_TRUE(respawns().empty());
  EXPECT_TRUE(live_has_client());
}

TEST_F(LiveSettingsTest, OtherSessionsAndBusyLiveSessionAreLeftAlone) {
  use_agent(handshake());
  const std::string live = connect();
  // This session exists only as a record and never enters the live slot.
  const std::string other = add_session();
  rec_->clear();
  // One setter of each kind, respawning and disconnecting, is aimed at the other session to show
  // that neither touches the live one.
  ASSERT_TRUE(call("session_set_max_agent_turns", {{"id", other}, {"maxAgentTurns", 5}}).has_value());
  ASSERT_TRUE(call("session_set_json_schema", {{"id", other}, {"jsonSchema", "{}"}}).has_value());
  // The live agent's own late events may still arrive; nothing may be about the other session.
  for (const auto& e : rec_->events()) {
    // The object check comes first because value() throws on other JSON types. An event without a
    // sessionId yields null, which never equals the other id.
    EXPECT_FALSE(e.payload.is_object() && e.payload.value("sessionId", Json()) == Json(other)) << e.name;
  }
  EXPECT_TRUE(respawns().empty());
  EXPECT_TRUE(live_has_client());
  EXPECT_EQ(m_->live_snapshot().session_id, live);

  // Sets the busy state by hand, since no prompt is running. The setter must still store its value
  // but leave the agent connected.
  LiveSlotSeam::with(*m_, [](std::optional<SessionEntry>& live) { live->state = SessionState::Streaming; });
  auto r = call("session_set_extra_rules", {{"id", live}, {"extraRules", "later"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(stored(live).extraRules, std::optional<std::string>("later"));
  EXPECT_TRUE(respawns().empty());
  EXPECT_TRUE(live_has_client());
  // Puts the state back so that the teardown does not meet a session that still looks busy.
  LiveSlotSeam::with(*m_, [](std::optional<SessionEntry>& live) { live->state = SessionState::Ready; });
}

TEST_F(LiveSettingsTest, NextStartCarriesTheStoredValues) {
  use_agent(handshake());
  const std::string id = connect();
  // This call drops the live agent, so the next setter works on a session without a client and
  // only its stored value can reach the new process.
  ASSERT_TRUE(call("session_set_max_agent_turns", {{"id", id}, {"maxAgentTurns", 7}}).has_value());
  ASSERT_TRUE(call("session_set_no_ask_user", {{"id", id}, {"noAskUser", true}}).has_value());
  // The second connect names an existing session, so the fake agent is given the resume form of
  // the handshake.
  use_agent(handshake(true));
  // Has to exist before the connect below, because the spawn line is logged during that call.
  LogCapture logs;
  EXPECT_EQ(connect(id), id);
  // The spawn line states what the new process was started with, whatever the transport.
  EXPECT_TRUE(logs.contains("max_turns=Some(7)"));
  EXPECT_TRUE(logs.contains("no_ask_user=true"));
}

}  // namespace
}  // namespace morvet
