// The probe commands: the agent server probe and the connection test.
#include "commands/probes.hpp"

#include "acp/probe.hpp"
#include "commands/body.hpp"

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
}

}  // namespace morvet
