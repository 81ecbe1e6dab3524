// The MCP OAuth commands: start a sign-in (the authorize URL for the browser) and read how it stands.
#include <fmt/format.h>

#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "mcp/oauth_signin.hpp"
#include "mcp/server_list.hpp"

namespace morvet {

namespace {

// Starts an OAuth sign-in for a named MCP server and lets the front-end poll its progress. Both
// handlers pass the name through the same trimming and empty check, so a status request finds the
// sign-in that was started under that name. Starting returns the URL to open, and the phase is
// then read with separate status calls.
Result<std::string> oauth_name_arg(const Json& a) {
  std::string name(trim_unicode(a.at("name").get_ref<const std::string&>()));
  if (name.empty()) return fail("MCP server name required");
  return name;
}

}  // namespace

void bind_mcp_oauth_commands(CommandBodies& b) {
  b.bind("mcp_oauth_status", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto name = oauth_name_arg(a);
    if (!name) return fail(name.error());
    Json out{{"ok", true}, {"server", *name}};
    const auto status = get_mcp_oauth_status(*name);
    // Having no sign-in on record is a normal answer: "ok" stays true and the phase is "idle", so
    // polling early is no error.
    if (!status) {
      out["phase"] = "idle";
      out["message"] = "no in-flight OAuth";
      return out;
    }
    switch (status->phase) {
      case McpOAuthStatus::Phase::Pending: {
        const auto waited = mcp_steady_now() - status->started_at;
        // The cast drops fractions, so 2900 ms shows as 2s, and the lower bound of 0 keeps a
        // negative wait out of the text.
        const auto secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
        out["phase"] = "pending";
        out["message"] = fmt::format("waiting for browser consent… ({}s)", secs);
        break;
      }
      case McpOAuthStatus::Phase::Success:
        out["phase"] = "success";
        out["message"] = status->text;
        break;
      case McpOAuthStatus::Phase::Error:
        // A failed sign-in is still a successful command reply; callers must look at "ok" or
        // "phase". The text is given under both "message" and "error".
        out["ok"] = false;
        out["phase"] = "error";
        out["message"] = status->text;
        out["error"] = status->text;
        break;
    }
    return out;
  });
  b.bind("mcp_oauth_start", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto name = oauth_name_arg(a);
    if (!name) return fail(name.error());
    auto started = run_mcp_oauth_flow(*name);
    if (!started) return fail(started.error());
    return Json{{"ok", true},
                {"server", started->server},
                {"authUrl", started->auth_url},
                {"redirectUri", started->redirect_uri},
                {"message", started->message}};
  });
}

}  // namespace morvet
