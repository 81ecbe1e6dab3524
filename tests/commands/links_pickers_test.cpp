// External links, the file pickers and the project reveal through the fake opener and the headless shell.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/cli_setup.hpp"
#include "commands/projects.hpp"
#include "commands/session_media.hpp"
#include "commands/session_meta.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class LinksTest : public HomeTest {
 protected:
  LinksTest() {
    bind_cli_setup_commands(bodies_);
    bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_);
    log_ = home_.root() / "opened.log";
    home_.add_program("xdg-open", "echo \"$@\" >> '" + log_.string() + "'\n");
  }
  Result<Json> call(const std::string& name, const Json& args) { return (*bodies_.find(name))(app_, args, Invocation{}); }
  std::string opened() { return fs::exists(log_) ? read_file(log_) : ""; }
  CommandBodies bodies_;
  AppContext app_;
  fs::path log_;
};

TEST_F(LinksTest, OpenExternalUrlChecks) {
  struct Case {
    const char* url;
    const char* err;
  };
  const Case cases[] = {
      {"", "empty url"},
      {"   ", "empty url"},
      {"HTTPS://x.org", "only http(s) URLs allowed"},
      {"ftp://x.org", "only http(s) URLs allowed"},
      {"file:///etc/passwd", "only http(s) URLs allowed"},
      {"https://x.org/\nrm", "invalid url"},
  };
  for (const auto& c : cases) {
    auto r = call("open_external_url", {{"url", c.url}});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), c.err) << c.url;
  }
  // None of the refused addresses may have reached the opener.
  EXPECT_EQ(opened(), "");
  ASSERT_TRUE(call("open_external_url", {{"url", "  https://x.org/a\tb  "}}).has_value());
  ASSERT_TRUE(call("open_external_url", {{"url", "http://"}}).has_value());
  EXPECT_EQ(opened(), "https://x.org/a\tb\nhttp://\n");
}

TEST_F(LinksTest, PickersAllowOnlyTheProfileFolder) {
  TempDir cfg;
  auto shell = std::make_shared<platform::Shell>(cfg.path());
  app_.shell = shell;
  fs::path dir = home_.root() / "profiles";
  fs::create_directories(dir);
  write_file(dir / "agent.toml", "x");

  // With nothing queued the dialog counts as cancelled, and the answer is null.
  EXPECT_TRUE(call("pick_agent_profile", Json::object())->is_null());
  shell->queue_dialog_answer(std::vector<std::string>{(dir / "agent.toml").string()});
  auto picked = call("pick_agent_profile", Json::object());
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, Json((dir / "agent.toml").string()));
  // Picking the profile also brings it into the allowed scope, looked up here by its canonical
  // path.
  EXPECT_TRUE(path_in_scope(fs::canonical(dir / "agent.toml")));

  fs::path bin_dir = home_.root() / "tools";
  fs::create_directories(bin_dir);
  write_file(bin_dir / "zivo", "x");
  // Picking a program file must not widen access, so the roots are compared before and after the
  // pick.
  const auto roots_before = allowed_path_roots();
  shell->queue_dialog_answer(std::vector<std::string>{(bin_dir / "zivo").string()});
  EXPECT_EQ(*call("pick_cli_binary", Json::object()), Json((bin_dir / "zivo").string()));
  EXPECT_EQ(allowed_path_roots(), roots_before);
  // The single queued answer was used up by the pick above, so this dialog is cancelled.
  EXPECT_TRUE(call("pick_cli_binary", Json::object())->is_null());
}

TEST_F(LinksTest, ProjectReveal) {
  fs::path proj = home_.root() / "proj";
  fs::create_directories(proj);
  auto p = upsert_project_by_path(proj.string(), true);
  ASSERT_TRUE(p.has_value());
  // An unknown id fails on the project lookup, with a different error from the one for a missing
  // folder below.
  EXPECT_EQ(call("project_reveal", {{"id", "nope"}}).error(), "project not found");
  EXPECT_TRUE(call("project_reveal", {{"id", p->id}}).has_value());
  // The opener may still be running; waiting for it keeps it from writing into a removed home.
  EXPECT_TRUE(wait_for_file_text(log_, proj.string()));
  EXPECT_EQ(opened(), proj.string() + "\n");
  // The project stays in the store while its folder goes, so the id is still found and the error
  // concerns the path.
  fs::remove_all(proj);
  auto gone = call("project_reveal", {{"id", p->id}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("path not found: ")) << gone.error();
}

}  // namespace
}  // namespace morvet
