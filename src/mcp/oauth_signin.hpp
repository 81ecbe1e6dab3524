// The interactive MCP OAuth sign-in as its callers see it: the flow (oauth_flow), the listening socket and
// status map (oauth_listener), and the listener's side that receives the browser's redirect (oauth_callback).
#pragma once

#include "mcp/oauth_callback.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/oauth_listener.hpp"
