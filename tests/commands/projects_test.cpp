// Project commands and session lists through their bodies, on a temporary application home.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/projects.hpp"
#include "commands/sessions.hpp"
#include "session_manager/manager.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Calls the project and session commands by name with Json arguments, against one AppContext and a
// temporary home. run finds the body in the table, and ok, err and add_project are built on it: ok
// hands back the reply, err the error text. Projects and sessions made by one call stay for the
// next within a test, so ids from earlier replies drive the later steps. The attachment test at
// the end parses plain Json values and needs no fixture.
class ProjectCommands : public test::HomeTest {
 protected:
  ProjectCommands() {
    // A delete tells the session manager, which ends a turn the chat was in.
    app_.sessions = std::make_shared<SessionManager>();
    bind_session_commands(bodies_);
    bind_project_commands(bodies_);
  }
  Result<Json> run(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    if (body == nullptr) return fail("no body for " + name);
    return (*body)(app_, args, Invocation{});
  }
  // A failed command is recorded with EXPECT and gives a null Json, so the test carries on and
  // callers may be indexing that null.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = run(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r.value_or(Json());
  }
  // Success becomes the text <ok>, so a command that should have failed shows up in the
  // comparison.
  std::string err(const std::string& name, const Json& args) {
    auto r = run(name, args);
    return r ? "<ok>" : r.error();
  }
  // The folder must exist before project_add runs, because a path that is not a directory is
  // refused.
  std::string add_project(const std::string& sub, bool trust) {
    fs::create_directories(home_.root() / sub);
    return ok("project_add", {{"path", (home_.root() / sub).string()}, {"trust", trust}})["id"];
  }

  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(ProjectCommands, ColourTable) {
  const std::string id = add_project("p", true);
  // Colours are trimmed and lower-cased, so " Blue " comes back as "blue". Empty text, None,
  // INHERIT and a Json null clear the colour, seen as a missing color key.
  const std::vector<std::pair<Json, std::optional<std::string>>> accepted = {
      {" Blue ", "blue"}, {"#ABC", "#abc"}, {"#a1b2c3", "#a1b2c3"}, {"", std::nullopt},
      {"None", std::nullopt}, {"INHERIT", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [color, stored] : accepted) {
    Json reply = ok("project_set_color", {{"id", id}, {"color", color}});
    if (stored) {
      EXPECT_EQ(reply.value("color", ""), *stored) << color.dump();
    } else {
      EXPECT_FALSE(reply.contains("color")) << color.dump();
    }
  }
  // Three and six hex digits pass above, while four, five and the letter g fail. The text "null"
  // is refused although a real Json null is accepted.
  for (const char* bad : {"#abcd", "#abcde", "#abg", "teal", "null", "undefined"}) {
    EXPECT_EQ(err("project_set_color", {{"id", id}, {"color", bad}}),
              std::string("invalid project color (use blue|green|orange|purple|pink|gray or #hex): ") + bad);
  }
  // With both arguments wrong the colour error wins, so the colour is checked before the project
  // is looked up.
  EXPECT_EQ(err("project_set_color", {{"id", "nope"}, {"color", "#abcd"}}).rfind("invalid project color", 0), 0u);
  EXPECT_EQ(err("project_set_color", {{"id", "nope"}, {"color", "blue"}}), "project not found");
}

TEST_F(ProjectCommands, SandboxAndPolicyTables) {
  const std::string trusted = add_project("t", true);
  const std::string untrusted = add_project("u", false);
  // The trust check applies even when the profile is null, not just when a named profile is being
  // set.
  EXPECT_EQ(err("project_set_sandbox_profile", {{"id", untrusted}, {"profile", nullptr}}),
            "trust this project before setting a sandbox profile");
  EXPECT_EQ(err("project_set_permission_policy", {{"id", untrusted}, {"policy", "ask"}}),
            "trust this project before setting a permission tier");
  const std::vector<std::pair<std::string, std::optional<std::string>>> profiles = {
      {" Read-Only ", "read-only"}, {"Strict", "strict"}, {"DEFAULT", std::nullopt}, {"App_Default", std::nullopt},
      {"  ", std::nullopt}};
  for (const auto& [in, stored] : profiles) {
    Json reply = ok("project_set_sandbox_profile", {{"id", trusted}, {"profile", in}});
    EXPECT_EQ(reply.contains("sandboxProfile"), stored.has_value()) << in;
    if (stored) {
      EXPECT_EQ(reply["sandboxProfile"], *stored) << in;
    }
  }
  // The separator matters: App_Default clears the profile above, but app-default is an unknown
  // profile and fails.
  for (const char* bad : {"app-default", "none", "sometimes"}) {
    EXPECT_EQ(err("project_set_sandbox_profile", {{"id", trusted}, {"profile", bad}}),
              std::string("unknown sandbox profile: ") + bad);
  }
  // Several spellings lead to one stored policy, and an unknown word such as whatever becomes ask
  // instead of an error. Here app_default clears the setting, while app-default is stored as ask.
  const std::vector<std::pair<std::string, std::optional<std::string>>> policies = {
      {"Accept-Edits", "accept_edits"}, {"acceptedits", "accept_edits"}, {"yolo", "always_approve"},
      {"bypassPermissions", "always_approve"}, {"guardian", "auto_review"}, {"auto-review", "auto_review"},
      {"app-default", "ask"}, {"app_default", std::nullopt}, {"whatever", "ask"}};
  for (const auto& [in, stored] : policies) {
    Json reply = ok("project_set_permission_policy", {{"id", trusted}, {"policy", in}});
    EXPECT_EQ(reply.contains("permissionPolicy"), stored.has_value()) << in;
    if (stored) {
      EXPECT_EQ(reply["permissionPolicy"], *stored) << in;
    }
  }
}

TEST_F(ProjectCommands, ProjectListEditsAndArchive) {
  const std::string a = add_project("a", false);
  const std::string b = add_project("b", false);
  EXPECT_EQ(err("project_add", {{"path", (home_.root() / "missing").string()}, {"trust", false}}),
            "path is not a directory");
  EXPECT_EQ(err("project_rename", {{"id", a}, {"name", "   "}}), "name empty");
  EXPECT_EQ(ok("project_rename", {{"id", a}, {"name", "  Alpha "}})["name"], "Alpha");
  EXPECT_EQ(err("project_relocate", {{"id", a}, {"path", (home_.root() / "b").string()}}),
            "another project already uses this path");
  // The clash with b's folder is reported even for an id that does not exist, so it is found
  // before the project lookup fails.
  EXPECT_EQ(err("project_relocate", {{"id", "ghost"}, {"path", (home_.root() / "b").string()}}),
            "another project already uses this path");
  // Pinning puts b at the front, which lets the key check below read list[1] as the unpinned
  // project a.
  ok("project_set_pinned", {{"id", b}, {"pinned", true}});
  Json list = ok("projects_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[1].items()) keys.push_back(k);
  // Json keeps insertion order, so this fixes the order of the keys as well as the set. Unset
  // options such as color must leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "trusted", "lastOpenedAt", "pathOk", "pinned", "system"}));
  EXPECT_TRUE(ok("project_remove", {{"id", "system:general"}}).is_null());

  ok("session_create", {{"projectId", a}});
  ok("session_create", {{"projectId", a}});
  ok("session_create", {{"projectId", b}});
  // The reply counts sessions newly archived: a has two, so the first call gives 2 and the repeat
  // 0. Archived chats stay in sessions_list, which still holds all three.
  EXPECT_EQ(ok("project_archive_sessions", {{"id", a}}), 2);
  EXPECT_EQ(ok("project_archive_sessions", {{"id", a}}), 0);
  EXPECT_EQ(ok("sessions_list").size(), 3u);
}

TEST_F(ProjectCommands, SessionCreateDeleteAndMessages) {
  Json s = ok("session_create");
  EXPECT_EQ(s["title"], "New chat");
  EXPECT_FALSE(s.contains("projectId") && !s["projectId"].is_null());
  EXPECT_EQ(ok("session_create", {{"title", ""}, {"projectId", "system:general"}})["title"], "");
  const std::string id = s["id"];
  EXPECT_EQ(ok("session_messages", {{"id", id}}), Json::array());
  EXPECT_TRUE(ok("session_delete", {{"id", id}}).is_null());
  EXPECT_FALSE(fs::exists(home_.app_home() / "sessions" / id));
  EXPECT_TRUE(ok("session_delete", {{"id", "does-not-exist"}}).is_null());
  // keep lies beside the sessions folder, so ../keep would reach it if the id were simply joined
  // to the path. The reply is null as for an unknown id, but the folder must survive.
  fs::create_directories(home_.app_home() / "keep");
  EXPECT_TRUE(ok("session_delete", {{"id", "../keep"}}).is_null());
  EXPECT_TRUE(fs::exists(home_.app_home() / "keep"));
  EXPECT_EQ(ok("sessions_list").size(), 1u);
}

TEST_F(ProjectCommands, SessionSearchLimits) {
  // Sixty matching chats exceed the largest page, so the first three sizes below come from the
  // limit rule: 20 by default, 500 cut to 50, and 0 raised to 1.
  for (int i = 0; i < 60; ++i) {
    Json s = ok("session_create");
    ChatMessageStored m;
    m.id = "m" + std::to_string(i);
    m.role = "user";
    m.content = "please fix the Login page " + std::to_string(i);
    ASSERT_TRUE(save_messages(s["id"].get<std::string>(), {m}));
  }
  EXPECT_EQ(ok("sessions_search", {{"query", "login"}}).size(), 20u);
  EXPECT_EQ(ok("sessions_search", {{"query", "login"}, {"limit", 500}}).size(), 50u);
  EXPECT_EQ(ok("sessions_search", {{"query", "login"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("sessions_search", {{"query", "  "}}).size(), 0u);
  Json hit = ok("sessions_search", {{"query", "LOGIN"}, {"limit", 1}})[0];
  EXPECT_FALSE(hit.contains("projectId"));
  EXPECT_EQ(hit["matchCount"], 1);
  EXPECT_NE(hit["snippet"].get<std::string>().find("Login page"), std::string::npos);
}

TEST(Attachments, BothForms) {
  // An object and a [path, name] array give equal attachments, with isDir false when it is left
  // out. A path without a name is refused in both forms.
  auto obj = parse_attachment(Json{{"path", "/a"}, {"name", "a"}});
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->isDir);
  auto arr = parse_attachment(Json::array({"/a", "a"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*obj, *arr);
  EXPECT_FALSE(parse_attachment(Json{{"path", "/a"}}));
  EXPECT_FALSE(parse_attachment(Json("x")));
  EXPECT_FALSE(parse_attachment(Json::array({"/a"})));
}

}  // namespace
}  // namespace morvet
