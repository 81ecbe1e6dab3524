// Command bodies of the mirror: start, stop, client limit, read-only mode, token rotation, status.
#include <fmt/format.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "mirror/host.hpp"
#include "mirror/host_start.hpp"

namespace morvet {

namespace {

// Controls the mirror host and answers every successful command with the host's status. Each
// handler is wrapped by mirror_body, which checks that a host exists and hands it over by
// reference, so the bodies need no null check. Commands other than starting change the host first
// and then take a snapshot through this helper, so the reply shows the state after the change.
Result<Json> mirror_status_result(MirrorHost& host) {
  try {
    return serialize_mirror_status(mirror_status_snapshot(host));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The dispatcher has checked the state and the arguments; a host missing all the same is its error.
CommandBody mirror_body(const char* name, std::function<Result<Json>(AppContext&, MirrorHost&, const Json&)> body) {
  // The returned closure outlives this call: the body is moved into it, but the name is kept as a
  // bare pointer, so callers must pass a string literal or other text that lives as long.
  return [name, body = std::move(body)](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    if (!app.mirror) return fail(fmt::format("state not managed for field `host` on command `{}`", name));
    return body(app, *app.mirror, args);
  };
}

}  // namespace

void bind_mirror_commands(CommandBodies& bodies) {
  bodies.bind("mirror_start", mirror_body("mirror_start", [](AppContext& app, MirrorHost& host, const Json&) -> Result<Json> {
                // Attached before the start, so the host already has the event and session objects
                // when it begins to run.
                mirror_host_attach(host, app.events, app.sessions);
                // Takes the context's own pointer, not the reference the wrapper provides.
                auto status = start_mirror_host(app.mirror);
                if (!status) return fail(status.error());
                // Answers with the status returned by the start itself, not with a new snapshot.
                return serialize_mirror_status(*status);
              }));
  bodies.bind("mirror_stop", mirror_body("mirror_stop", [](AppContext&, MirrorHost& host, const Json&) -> Result<Json> {
                stop_mirror_host(host);
                return mirror_status_result(host);
              }));
  bodies.bind("mirror_set_max_clients", mirror_body("mirror_set_max_clients", [](AppContext&, MirrorHost& host, const Json& a) -> Result<Json> {
                // at() and get throw on a missing or non-numeric limit, before the host is
                // changed.
                mirror_set_max_clients(host, a.at("maxClients").get<uint32_t>());
                return mirror_status_result(host);
              }));
  bodies.bind("mirror_set_read_only", mirror_body("mirror_set_read_only", [](AppContext&, MirrorHost& host, const Json& a) -> Result<Json> {
                mirror_set_read_only(host, a.at("readOnly").get<bool>());
                return mirror_status_result(host);
              }));
  bodies.bind("mirror_rotate_token", mirror_body("mirror_rotate_token", [](AppContext&, MirrorHost& host, const Json&) -> Result<Json> {
                // A failed rotation ends with its error, and no status is sent.
                if (auto st = mirror_rotate_token(host); !st) return fail(st.error());
                return mirror_status_result(host);
              }));
  bodies.bind("mirror_status", mirror_body("mirror_status", [](AppContext&, MirrorHost& host, const Json&) -> Result<Json> {
                return mirror_status_result(host);
              }));
}

}  // namespace morvet
