// The terminal commands: start a session, its input, size and close, and the path-existence query.
#include "commands/terminal.hpp"

#include "app_config/service_hosts.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "platform/event_emitter.hpp"
#include "platform/shell.hpp"
#include "terminal/pty_host.hpp"

namespace morvet {

void bind_terminal_commands(CommandBodies& b) {
  b.bind("terminal_pty_spawn", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    std::shared_ptr<platform::EventEmitter> events = app.events;
    if (!events) events = app.shell;
    if (!events) return fail("terminal_pty_spawn: no event emitter");
    auto cols = args::opt_u64(args, "cols").value_or(80);
    auto rows = args::opt_u64(args, "rows").value_or(24);
    auto r = spawn_pty_session(events, args::opt_str(args, "projectPath"), static_cast<uint16_t>(cols),
                               static_cast<uint16_t>(rows), kMorvetGuiVersion);
    if (!r) return fail(r.error());
    return r->to_json();
  });
  b.bind("terminal_pty_write", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    if (auto st = pty_write(args.at("sessionId").get<std::string>(), args.at("data").get_ref<const std::string&>()); !st)
      return fail(st.error());
    return Json(nullptr);
  });
  b.bind("terminal_pty_resize", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    if (auto st = pty_resize(args.at("sessionId").get<std::string>(), args.at("cols").get<uint16_t>(),
                             args.at("rows").get<uint16_t>());
        !st)
      return fail(st.error());
    return Json(nullptr);
  });
  b.bind("terminal_pty_kill", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    pty_kill(args.at("sessionId").get<std::string>());
    return Json(nullptr);
  });
  b.bind("path_exists_many", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return path_exists_many(args.at("paths").get<std::vector<std::string>>());
  });
}

}  // namespace morvet
