// The setup sequence, the restored main window, the boot theme and the loopback media server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

#include "account/aux_home_refresh.hpp"
#include "commands/bindings.hpp"
#include "commands/dispatcher.hpp"
#include "core/thread_registry.hpp"
#include "desktop/tray.hpp"
#include "files/media_server.hpp"
#include "remote_im/state.hpp"
#include "shell/app_exit.hpp"
#include "shell/app_setup.hpp"
#include "shell/fixture.hpp"
#include "shell/local_servers.hpp"
#include "stores/path_scope.hpp"
#include "stores/settings.hpp"
#include "support/probes.hpp"

namespace morvet {
namespace {

std::string http(uint16_t port, const std::string& request) { return test::loopback_exchange(port, request); }

uint16_t port_of(const std::string& base_url) { return static_cast<uint16_t>(std::stoi(base_url.substr(17))); }

// Gives the tests the base fixture's app, shell and home, and adds a way to run a command by its
// name. Tests that run app_setup more than once do so on the same app_, replacing its shell in
// between.
class SetupTest : public test::ShellTest {
 protected:
  // The setup starts the app's background work (the servers, the editors' scan and other threads): it ends
  // before the test's home goes. Not through the whole exit, which ends the agents for good and would leave
  // the process unable to start one for the tests after this.
  void TearDown() override {
    stop_exit_services(*app_);
    stop_official_aux_home_refresh();
    EXPECT_EQ(thread_registry().stop_all(std::chrono::seconds(20)), 0u);
    test::ShellTest::TearDown();
  }
  // Runs one command through a dispatcher of its own, since the bound bodies are moved into it,
  // and turns the callback's answer into a return value. The callback holds p by reference, which
  // works because get() blocks here until the answer is set, so p and d outlive the call. There is
  // no time limit on that wait.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    CommandBodies b;
    bind_all_commands(b);
    Dispatcher d(app_, std::move(b));
    std::promise<Result<Json>> p;
    EXPECT_TRUE(d.invoke({name, args, {}, {}}, [&](Result<Json> r) { p.set_value(r); }));
    return p.get_future().get();
  }
};

TEST_F(SetupTest, RunsItsStepsInOrder) {
  app_->remote_im = std::make_shared<RemoteImState>(BridgePersistedConfig{});
  SetupOptions opt;
  opt.args = {"morvet-gui"};
  // The media server starts on the blocking pool and reads the test's home: the test ends after it.
  auto media_started = std::make_shared<std::promise<void>>();
  // The lambda holds the promise by shared pointer, so it stays valid if an assertion ends the
  // test before the media server has started. A promise takes one value, so a second call would
  // throw.
  opt.media_server_started = [media_started] { media_started->set_value(); };
  auto media_done = media_started->get_future();
  ASSERT_TRUE(app_setup(app_, opt));
  ASSERT_EQ(media_done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the setup's media server start did not end within 20 s";
  auto ops = shell_->operations();
  std::vector<std::string> want = {"setup: refresh_path_scope_roots", "window.create main", "window.background main",
                                   "window.theme main", "window.show main", "window.focus main",
                                   "setup: spawn_editors_scan", "setup: start_media_server", "menu.set_app",
                                   "tray.create zivo-main-tray", "setup: session tasks", "setup: scheduler",
                                   "setup: global handle", "setup: remote im tasks", "setup: mirror", "setup: done"};
  // Matches want as a subsequence: other operations may stand between the expected ones, but each
  // must come after the one before it. If "window.show main" came ahead of "window.theme main",
  // the scan would pass over it and stop at "window.show main" unless it was recorded again, and
  // the failure message names that entry.
  size_t at = 0;
  for (const auto& op : ops) {
    if (at < want.size() && op == want[at]) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing or out of order: " << (at < want.size() ? want[at] : "");
  auto w = shell_->window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible && w->focused && w->centered);
  // Fatal on a mismatch, because the next check reads element 0.
  ASSERT_EQ(w->init_scripts.size(), 1u);
  EXPECT_NE(w->init_scripts[0].find("__ZIVO_BOOT_THEME__"), std::string::npos);
  EXPECT_TRUE(shell_->tray(kTrayId));
  EXPECT_EQ(global_app_handle(), app_);
}

TEST_F(SetupTest, StartInTrayHidesTheWindow) {
  test::ScopedEnv tray("ZIVO_START_IN_TRAY", "on");
  SetupOptions opt;
  opt.args = {"morvet-gui"};
  ASSERT_TRUE(app_setup(app_, opt));
  EXPECT_TRUE(shell_->window("main")->visible) << "\"on\" does not count";
  // The setup's media server hands its endpoint to the app's shell from the blocking pool: the shell is
  // replaced only once it has.
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(call("media_server_endpoint")); }));
  auto other = std::make_shared<platform::Shell>(app_home_dir());
  // The second setup runs on a fresh shell, so its window and dock state owe nothing to the first
  // run, which showed the window.
  app_->shell = other;
  opt.args = {"morvet-gui", "--start-in-tray"};
  ASSERT_TRUE(app_setup(app_, opt));
  EXPECT_FALSE(other->window("main")->visible);
  EXPECT_FALSE(other->dock_visible());
}

TEST_F(SetupTest, MediaEndpointAndHealth) {
  // No setup has run in this test, so the command must answer with its error rather than an
  // endpoint.
  auto before = call("media_server_endpoint");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "media server not running");
  start_media_server(app_);
  // Asked straight after the start with no wait: start_media_server must have published the
  // endpoint by the time it returns.
  auto ep = call("media_server_endpoint");
  ASSERT_TRUE(ep) << ep.error();
  std::string base = (*ep)["baseUrl"], token = (*ep)["token"];
  EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(token.size(), 32u);
  // The alphabet is the URL-safe one, so a token can stand in a query string without escaping, as
  // the media requests here use it.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  uint16_t port = port_of(base);
  auto health = http(port, "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  // The last four characters are the end of the blank line and the two-byte body "ok".
  EXPECT_EQ(health.substr(health.size() - 4), "\r\nok");
  auto head = http(port, "HEAD /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  // A HEAD reply must end with the blank line that closes its headers.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body";
  EXPECT_EQ(http(port, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(http(port, "POST /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 405", 0),
            0u);

  // A second start is refused and shut down; the first endpoint stays in force.
  start_media_server(app_);
  auto again = call("media_server_endpoint");
  EXPECT_EQ((*again)["token"], token);
  EXPECT_EQ(make_media_token() == make_media_token(), false);
}

TEST_F(SetupTest, MediaFilesNeedTheTokenAndAnAllowedPath) {
  refresh_path_scope_roots();  // this test's home, as the setup does at start
  // The token is handed to route_media_request directly, so the routing rules are checked with no
  // server or socket.
  std::string token = make_media_token();
  auto file = app_home_dir() / "cache" / "image-thumbs" / "a.png";
  test::write_file(file, "0123456789");
  auto get = [&](const std::string& target, std::optional<std::string> range = {}) {
    MediaHeaders h;
    if (range) h["range"] = *range;
    return route_media_request({"GET", target, h}, token);
  };
  EXPECT_EQ(get("/v1/media?t=" + token + "&p=" + file.string()).status, 200);
  EXPECT_EQ(get("/v1/media?t=wrong&p=" + file.string()).status, 401);
  EXPECT_EQ(get("/v1/media?p=" + file.string()).status, 400);
  // The token is right and the path is absolute, but it lies outside the allowed roots: 403, as
  // against 401 for a wrong token and 400 for none.
  EXPECT_EQ(get("/v1/media?t=" + token + "&p=/etc/passwd").status, 403);
  // From cache, the two ".." steps lead past the app home to its parent, and the name there does
  // not exist: the answer is 404, not the 403 of the check before.
  EXPECT_EQ(get("/v1/media?t=" + token + "&p=" + (app_home_dir() / "cache" / ".." / ".." / "missing").string()).status,
            404);
  // Both ends of a byte range are inclusive: 2-4 of the ten bytes "0123456789" is three bytes,
  // "234", and the header also gives the full size, 10.
  auto part = get("/v1/media?t=" + token + "&p=" + file.string(), "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(*part.header("content-range"), "bytes 2-4/10");
  // A preflight request carries neither token nor path and is still answered with the allowed
  // methods.
  auto opts = route_media_request({"OPTIONS", "/v1/media", {{"origin", "http://morvet-gui.localhost"}}}, token);
  EXPECT_EQ(*opts.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
}

TEST(RestoreMainWindow, SavedGeometryAndDisplays) {
  auto def = main_window_definition();
  // One display of 2880 by 1800 physical pixels at scale 2, so saved values are halved to give
  // logical ones.
  std::vector<platform::Display> displays = {{0, 0, 2880, 1800, 2.0, true}};
  auto none = restore_main_window(def, std::nullopt, displays);
  EXPECT_TRUE(none.center);
  // The definition starts hidden even with nothing saved; showing the window is a later step of
  // the setup.
  EXPECT_FALSE(none.visible);
  EXPECT_EQ(none.width, def.width);

  // In order: width, height, x, y, the previous x and y, maximized, fullscreen. At scale 2 the
  // width 2400 becomes 1200 and x 200 becomes 100.
  SavedWindowState s{2400, 1600, 200, 100, 40, 20, false, false};
  auto on = restore_main_window(def, s, displays);
  EXPECT_EQ(on.width, 1200);
  EXPECT_EQ(on.x, std::optional<double>(100));
  EXPECT_FALSE(on.center);

  s.maximized = true;
  auto max = restore_main_window(def, s, displays);
  // For a maximized window the previous x is used, 40 / 2 = 20, instead of the saved 200 / 2 =
  // 100.
  EXPECT_EQ(max.x, std::optional<double>(20)) << "the position before maximizing";
  EXPECT_FALSE(max.maximized);

  // Position 9000 lies beyond the 2880-pixel display, so the position is dropped and the window
  // centred, while size and fullscreen are still taken from the saved state. The width 400 / 2 =
  // 200 is below the minimum.
  SavedWindowState off{400, 300, 9000, 9000, 9000, 9000, false, true};
  auto lost = restore_main_window(def, off, displays);
  EXPECT_TRUE(lost.center);
  EXPECT_FALSE(lost.x.has_value());
  EXPECT_EQ(lost.width, *def.min_width) << "200 logical pixels are raised to the minimum";
  EXPECT_TRUE(lost.fullscreen);
}

TEST_F(SetupTest, SavedStateFileRules) {
  auto path = app_home_dir() / ".window-state.json";
  test::write_file(path, R"({"main":{"width":800,"height":600,"x":1,"y":2,"maximized":true}})");
  auto s = read_saved_window_state(path);
  ASSERT_TRUE(s);
  // The file has no previous position, so it falls back to x.
  EXPECT_EQ(s->prev_x, 1);
  EXPECT_TRUE(s->maximized);
  // A zero size, a fractional size, a missing field, no "main" entry and text that is not JSON
  // each give no state at all, rather than a partly filled one.
  for (auto bad : {R"({"main":{"width":0,"height":600,"x":1,"y":2}})", R"({"main":{"width":1.5,"height":600,"x":1,"y":2}})",
                   R"({"main":{"height":600,"x":1,"y":2}})", R"({"other":{}})", "nope"}) {
    test::write_file(path, bad);
    EXPECT_FALSE(read_saved_window_state(path)) << bad;
  }
}

TEST_F(SetupTest, BootTheme) {
  auto marker = home_.root() / "ran";
  home_.add_program("defaults", ": > " + marker.string() + "\necho Dark\n");
  EXPECT_EQ(decide_boot_theme(" Dark "), "dark");
  EXPECT_EQ(decide_boot_theme("light"), "light");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "an explicit theme runs nothing";
  EXPECT_EQ(decide_boot_theme("system"), "dark");
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Here the program starts but exits with 1, which gives light; once it is removed below, it
  // cannot start, which gives dark.
  home_.add_program("defaults", "echo 'does not exist' >&2\nexit 1\n");
  EXPECT_EQ(decide_boot_theme("system"), "light");
  std::filesystem::remove(home_.bin() / "defaults");
  EXPECT_EQ(decide_boot_theme("system"), "dark") << "a program that cannot start gives dark";
  // "value:" is 6 characters long, so the quoted theme must follow it directly, with no space
  // between.
  EXPECT_EQ(boot_script("light").find("\"light\""), boot_script("light").find("value:") + 6);
}

TEST_F(SetupTest, LaunchAtLoginFollowsTheSetting) {
  // Set before the setup runs, so that an autostart entry placed under the XDG config directory
  // lands in the test's home.
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (home_.root() / "config").string());
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.launchAtLogin = true;
    return Status{};
  }));
  ASSERT_TRUE(app_setup(app_, SetupOptions{}));
  EXPECT_TRUE(std::filesystem::exists(shell_->autostart_entry_path()));
  // Changes the stored setting; the entry is checked after the next setup, which has to remove
  // what the first one made.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.launchAtLogin = false;
    return Status{};
  }));
  // The setup's media server hands its endpoint to the app's shell from the blocking pool: the shell is
  // replaced only once it has.
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(call("media_server_endpoint")); }));
  auto other = std::make_shared<platform::Shell>(app_home_dir());
  app_->shell = other;
  ASSERT_TRUE(app_setup(app_, SetupOptions{}));
  EXPECT_FALSE(std::filesystem::exists(other->autostart_entry_path()));
}

TEST_F(SetupTest, SessionIndexChangedNeedsTheHandle) {
  // The handle is process-wide and set by an earlier setup in this binary, or now.
  set_global_app_handle(app_);
  auto handle = global_app_handle();
  ASSERT_TRUE(handle);
  auto seen = std::make_shared<std::vector<Json>>();
  // Listens on the handle's own shell, not on shell_, because the handle may belong to an app set
  // up earlier.
  auto sh = std::dynamic_pointer_cast<platform::Shell>(handle->events);
  ASSERT_TRUE(sh);
  auto id = sh->subscribe([seen](std::string_view e, const Json& p, const std::optional<std::string>&) {
    if (e == "session://index_changed") seen->push_back(p);
  });
  emit_session_index_changed("s1");
  sh->unsubscribe(id);
  // Read with no wait after the emit, so the event must reach subscribers before
  // emit_session_index_changed returns.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], (Json{{"sessionId", "s1"}, {"source", "remote_im"}}));
}

TEST(ShellRecord, KeepsOnlyTheNewestOperations) {
  test::TempDir cfg;
  platform::Shell shell(cfg.path());
  for (int i = 0; i < 10001; ++i) shell.record(std::to_string(i));
  // An emit is recorded too and counts toward the cap: 10001 records and this one make 10002, so
  // the two oldest, "0" and "1", are dropped and "2" is first.
  shell.emit("tick", Json(1));
  const auto ops = shell.operations();
  ASSERT_EQ(ops.size(), 10000u);
  EXPECT_EQ(ops.front(), "2");
  EXPECT_EQ(ops.back(), "emit tick");
}

}  // namespace
}  // namespace morvet
