// The session window, the two file pickers and the media endpoint as the shell layer sees them.
#include <gtest/gtest.h>

#include "commands/app.hpp"
#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/cli_setup.hpp"
#include "commands/projects.hpp"
#include "commands/session_media.hpp"
#include "commands/session_meta.hpp"
#include "core/paths.hpp"
#include "files/media_server.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Calls the command bodies against a Shell that records what it is asked to do, so windows and
// dialogs are checked without a desktop. A test notes the number of operations before a call and
// compares those added after it, in their exact order. Bodies and tests share one Shell: what a
// test queues, hides or hands over there is what the next command meets.
class ShellCommandsTest : public HomeTest {
 protected:
  ShellCommandsTest() {
    bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_);
    bind_cli_setup_commands(bodies_);
    bind_app_commands(bodies_);
    app_.shell = shell_;
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  // The operations recorded since `from`.
  std::vector<std::string> ops_since(size_t from) {
    auto all = shell_->operations();
    // The start is limited to the current size, so a mark past the end gives an empty list and not
    // an invalid range.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(ShellCommandsTest, SessionWindowShowsItsPageAndIsRetitledOnReuse) {
  // The id is trimmed before it is used, so " s-1 " leads to the label session-s-1 and to a page
  // address without blanks.
  ASSERT_TRUE(call("open_session_window", {{"sessionId", " s-1 "}, {"title", " Fix login "}}).has_value());
  auto w = shell_->window("session-s-1");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->url, "index.html#/session/s-1");
  EXPECT_EQ(w->title, "Zivo · Fix login");

  struct Case {
    Json title;
    const char* want;
  };
  // A null title stands for a call without the argument. That and a blank title both fall back to
  // the plain name, while "\tA b " loses its outer blanks and keeps the inner one.
  const Case cases[] = {{nullptr, "Morvet"}, {"Next", "Zivo · Next"}, {"  ", "Morvet"}, {"\tA b ", "Zivo · A b"}};
  for (const auto& c : cases) {
    // The window is minimized and hidden first so that showing and restoring it has a visible
    // effect. The mark is taken afterwards, which keeps these two steps out of the compared
    // operations.
    ASSERT_TRUE(shell_->minimize_window("session-s-1").has_value());
    ASSERT_TRUE(shell_->hide_window("session-s-1").has_value());
    const size_t mark = shell_->operations().size();
    Json args = {{"sessionId", "s-1"}};
    if (!c.title.is_null()) args["title"] = c.title;
    ASSERT_TRUE(call("open_session_window", args).has_value());
    w = shell_->window("session-s-1");
    EXPECT_EQ(w->title, c.want) << c.title.dump();
    EXPECT_TRUE(w->visible && w->focused && !w->minimized);
    // No operation that creates a window is among the four, so the existing one was reused.
    EXPECT_EQ(ops_since(mark), (std::vector<std::string>{"window.title session-s-1", "window.show session-s-1",
                                                         "window.unminimize session-s-1", "window.focus session-s-1"}));
  }
  // Five calls in all, the first with blanks around the id, have led to one window.
  EXPECT_EQ(shell_->window_labels().size(), 1u);
  EXPECT_EQ(w->url, "index.html#/session/s-1") << "a reused window keeps its page";
}

TEST_F(ShellCommandsTest, PickersUseTheirFilters) {
  fs::path dir = home_.root() / "profiles";
  fs::create_directories(dir);
  write_file(dir / "agent.toml", "x");
  struct Case {
    const char* command;
    std::optional<std::string> answer;
    const char* op;
  };
  const std::string profile = (dir / "agent.toml").string();
  const char* profile_op =
      "dialog.file Select agent profile / 选择 Agent profile 文件 | Agent profile: md,markdown,json,toml | All files: *";
  const char* cli_op = "dialog.file Select Morvet binary / 选择 Morvet 可执行文件";
  // Each picker runs once cancelled and once answered. The binary picker has no filter part in its
  // operation, and it returns the .toml file as chosen, without judging whether that is a program.
  const Case cases[] = {{"pick_agent_profile", std::nullopt, profile_op},
                        {"pick_agent_profile", profile, profile_op},
                        {"pick_cli_binary", std::nullopt, cli_op},
                        {"pick_cli_binary", profile, cli_op}};
  for (const auto& c : cases) {
    // The answer has to be queued before the call. With none queued the dialog counts as cancelled
    // and the command returns null, not an error.
    if (c.answer) shell_->queue_dialog_answer(std::vector<std::string>{*c.answer});
    const size_t mark = shell_->operations().size();
    auto r = call(c.command);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.answer ? Json(*c.answer) : Json(nullptr)) << c.command;
    EXPECT_EQ(ops_since(mark), std::vector<std::string>{c.op});
  }
}

TEST_F(ShellCommandsTest, MediaEndpointIsStableOnceManaged) {
  auto before = call("media_server_endpoint");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "media server not running");
  // The command finds the endpoint through the Shell that manages it, so before this step it can
  // do no more than fail.
  auto ep = std::make_shared<MediaEndpoint>();
  ep->base_url = "http://127.0.0.1:4711";
  ep->token = "tok";
  ASSERT_TRUE(shell_->manage(ep));
  auto a = call("media_server_endpoint");
  auto b = call("media_server_endpoint");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->dump(), R"({"baseUrl":"http://127.0.0.1:4711","token":"tok"})");
  EXPECT_EQ(a->dump(), b->dump());
}

TEST_F(ShellCommandsTest, MediaRootFollowsTheAgentFolder) {
  // The project id belongs to no project of this home, so the folder cannot be derived from a
  // project's path.
  auto meta = create_session_record(std::string("removed-project"), std::string("t"), false);
  ASSERT_TRUE(meta.has_value());
  // The agent's own session id names the folder to look for; the record has to be saved with it
  // before the lookup can work.
  meta->agentSessionId = "ag-7";
  ASSERT_TRUE(upsert_session_meta(*meta).has_value());
  // Taken before the first lookup, to compare with the allowed roots after the folder was found.
  const auto roots_before = allowed_path_roots();
  EXPECT_TRUE(call("session_media_root", {{"id", meta->id}})->is_null());
  // The project is gone from the projects file: the scan over every working-folder entry finds it.
  const fs::path dir = agent_home_dir(load_settings().sessionDataMode) / "sessions" / "-elsewhere" / "ag-7";
  fs::create_directories(dir);
  EXPECT_EQ(*call("session_media_root", {{"id", meta->id}}), Json(dir.string()));
  // Once the folder is removed the answer is null again, so an earlier hit is not remembered.
  fs::remove_all(dir);
  EXPECT_TRUE(call("session_media_root", {{"id", meta->id}})->is_null());
  EXPECT_EQ(allowed_path_roots(), roots_before) << "the lookup allows nothing";
}

}  // namespace
}  // namespace morvet
