// The probe commands: the agent server probe, the connection test and the streaming-output probe.
#include "acp/probe.hpp"
#include "commands/body.hpp"
#include "commands/args.hpp"
#include "doctor/streaming_probe.hpp"

namespace morvet {

namespace {

std::string addr_arg(const Json& args) {
  auto it = args.find("addr");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void bind_probe_commands(CommandBodies& bodies) {
  bodies.bind("acp_server_probe", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return acp_server_probe(addr_arg(args));
  });
  bodies.bind("acp_test_connection", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return acp_test_connection(addr_arg(args));
  });
  bodies.bind("streaming_messages_json_probe", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_json(run_streaming_json_probe(args::opt_bool(args, "includePartial").value_or(false)));
  });
}

}  // namespace morvet
