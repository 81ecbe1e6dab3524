// Bringing an agent into reach: the agent server over TCP, or the agent CLI started as a child with its
// agent home prepared and its launch mode chosen by version; what a connection is then built over.
#pragma once
#include <expected>
#include <string>

#include "acp/client_types.hpp"
#include "acp/errors.hpp"

namespace morvet {

// The streams of a reached or started agent and the setup of the connection over them.
struct AgentStart {
  AcpStreams streams;
  AcpAttachOptions options;
};

// Connects the agent server at a host:port.
std::expected<AgentStart, SessionError> connect_agent_server(std::string addr, std::string cwd, AcpTuning tuning);
// Reaches the acpServerAddr server when the settings name one, else starts the agent CLI at `cli_path`.
std::expected<AgentStart, SessionError> start_agent(std::string cli_path, std::string cwd,
                                                    std::string session_data_mode, AgentSpawnOptions options);

}  // namespace morvet
