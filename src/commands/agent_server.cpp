// Commands of the agent server (`agent serve`) and of the shared leader process.
#include "agent_server/leader.hpp"
#include "agent_server/serve.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

// The live session's agent restarts with the current settings once the leader is gone.
std::function<void()> leader_soft_respawn(AppContext& app) {
  return [&app] {
    if (app.sessions) app.sessions->soft_respawn_after_settings(app.events);
  };
}

}  // namespace

void bind_agent_server_commands(CommandBodies& b) {
  b.bind("serve_start", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return serve_start(args::opt_str(args, "bind"), args::opt_str(args, "remote"));
  });
  b.bind("serve_stop", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return serve_stop(); });
  b.bind("serve_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return build_serve_status(false);
  });
  b.bind("serve_tcp_probe", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return serve_tcp_probe(args.value("addr", ""));
  });
  b.bind("leader_start", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto s = start_leader();
    if (!s) return fail(s.error());
    return to_json(*s);
  });
  b.bind("leader_stop", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto s = kill_leaders(leader_soft_respawn(app));
    if (!s) return fail(s.error());
    return to_json(*s);
  });
  b.bind("leader_kill_all", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    auto s = kill_leaders(leader_soft_respawn(app));
    if (!s) return fail(s.error());
    return Json{{"ok", true}, {"state", s->state}, {"message", json_or_null(s->message)}};
  });
  b.bind("leader_info", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_json(fetch_leader_info(args::opt_u64(args, "pid")));
  });
  b.bind("leader_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return list_leaders(); });
  b.bind("leader_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(build_leader_status());
  });
}

}  // namespace morvet
