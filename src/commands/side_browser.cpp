// The side browser commands: open or reuse, close, list, navigate, reload, address, download hook, script
// and snapshot.
#include "commands/side_browser.hpp"
#include "commands/app_context.hpp"
#include "platform/shell.hpp"
#include "side_browser/page_script.hpp"
#include "side_browser/webviews.hpp"

namespace morvet {

namespace {

Result<platform::Shell*> side_browser_shell(AppContext& app) {
  if (!app.shell) return fail("side browser: the application shell is not running");
  return app.shell.get();
}

Result<Json> status_to_null(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

void bind_side_browser_commands(CommandBodies& b) {
  b.bind("side_browser_create", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    SideBrowserOpen o;
    o.label = args.at("label").get<std::string>();
    o.url = args.at("url").get<std::string>();
    o.window_label = args.at("windowLabel").get<std::string>();
    o.x = args.at("x").get<double>();
    o.y = args.at("y").get<double>();
    o.width = args.at("width").get<double>();
    o.height = args.at("height").get<double>();
    return status_to_null(open_side_browser_webview(app.shell, o));
  });
  b.bind("side_browser_close", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    return status_to_null(close_side_browser(**shell, args.at("label").get<std::string>()));
  });
  b.bind("side_browser_list", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return Json::array();
    return list_side_browsers(**shell);
  });
  b.bind("side_browser_navigate", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    return status_to_null(
        navigate_side_browser(**shell, args.at("label").get<std::string>(), args.at("url").get<std::string>()));
  });
  b.bind("side_browser_reload", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    return status_to_null(reload_side_browser(**shell, args.at("label").get<std::string>()));
  });
  b.bind("side_browser_url", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    auto url = side_browser_url(**shell, args.at("label").get<std::string>());
    if (!url) return fail(url.error());
    return Json(*url);
  });
  b.bind("side_browser_install_download_hook", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    return status_to_null(install_side_browser_download_hook(**shell, args.at("label").get<std::string>()));
  });
  b.bind("side_browser_eval", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    auto r = eval_side_browser_script(**shell, args.at("label").get<std::string>(), args.at("script").get<std::string>());
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("side_browser_snapshot", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto shell = side_browser_shell(app);
    if (!shell) return fail(shell.error());
    auto r = eval_side_browser_script(**shell, args.at("label").get<std::string>(), kSideBrowserSnapshotScript);
    if (!r) return fail(r.error());
    return Json(*r);
  });
}

}  // namespace morvet
