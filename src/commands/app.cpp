// The shell's own commands: windows, tray, quit, the media endpoint and the remote IM channel list.
#include "commands/app.hpp"

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "desktop/pending_quit.hpp"
#include "desktop/tray.hpp"
#include "files/media_server.hpp"
#include "platform/shell.hpp"
#include "remote_im/state.hpp"

namespace morvet {

void bind_app_commands(CommandBodies& b) {
  b.bind("focus_main_window", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    if (!app.shell || !app.shell->has_window("main")) return fail("main window not found");
    (void)app.shell->show_window("main");
    (void)app.shell->unminimize_window("main");
    (void)app.shell->focus_window("main");
    return Json(nullptr);
  });
  b.bind("tray_refresh", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    if (auto st = refresh_tray_menu(app); !st) return fail(st.error());
    return Json(nullptr);
  });
  b.bind("tray_set_busy_count", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    tray_set_busy_count(app, args.at("count").get<uint32_t>());
    return Json(nullptr);
  });
  b.bind("app_force_quit", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    app_force_quit(app);
    return Json(nullptr);
  });
  b.bind("app_cancel_pending_quit", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    app_cancel_pending_quit();
    return Json(nullptr);
  });
  b.bind("media_server_endpoint", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto ep = app.shell ? app.shell->state<MediaEndpoint>() : nullptr;
    if (!ep) return fail("media server not running");
    return Json{{"baseUrl", ep->base_url}, {"token", ep->token}};
  });
}

}  // namespace morvet
