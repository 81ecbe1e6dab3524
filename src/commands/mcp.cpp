// The MCP configuration commands: add a local server, remove a server; live sessions get the new list.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "mcp/config_tasks.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

// Changes the stored MCP server list first and then tells the live sessions. Both handlers trim
// the name and return early when the store reports an error, so sessions are pushed a new list
// only after a successful change. Without a session manager the change is stored and the push is
// skipped.
void bind_mcp_commands(CommandBodies& b) {
  b.bind("mcp_add", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    std::vector<std::string> argv;
    if (auto v = args::opt_any(a, "args")) argv = v->get<std::vector<std::string>>();
    // Stays without a value when "env" is missing, which add_mcp_server can tell apart from an
    // empty map; missing "args" simply leave an empty list.
    std::optional<StringMap> env;
    if (auto v = args::opt_any(a, "env")) env = v->get<StringMap>();
    const std::string name(trim_unicode(a.at("name").get_ref<const std::string&>()));
    const std::string command(trim_unicode(a.at("command").get_ref<const std::string&>()));
    auto added = add_mcp_server(name, command, argv, env);
    if (!added) return fail(added.error());
    if (app.sessions) app.sessions->push_mcp_servers_to_sessions(app.events);
    // The answer's keys in byte order, as the front-end has always received them.
    Json out = Json::object();
    // Name, command and arguments come from the stored entry, not from the request; the remaining
    // keys are fixed values.
    out["args"] = added->args.value_or(std::vector<std::string>{});
    out["command"] = added->command.value_or("");
    out["enabled"] = true;
    out["name"] = added->name;
    out["ok"] = true;
    out["transport"] = "stdio";
    return out;
  });
  b.bind("mcp_remove", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    const std::string name(trim_unicode(a.at("name").get_ref<const std::string&>()));
    // A name of spaces only is empty by now and is refused before the configuration is touched.
    if (name.empty()) return fail("MCP server name required");
    if (auto st = remove_mcp_server(name); !st) return fail(st.error());
    if (app.sessions) app.sessions->push_mcp_servers_to_sessions(app.events);
    Json out = Json::object();
    out["name"] = name;
    out["ok"] = true;
    return out;
  });
}

}  // namespace morvet
