// Commands of the permission-rule editor over the agent configuration's "[permission]" section.
#include "permissions/rules.hpp"

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

std::vector<std::string> list_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

}  // namespace

void bind_permission_rules_commands(CommandBodies& b) {
  b.bind("permission_rules_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto view = read_permission_rules();
    if (!view) return fail(view.error());
    return Json(*view);
  });
  b.bind("permission_rules_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto view = save_permission_rules(list_arg(args, "allow"), list_arg(args, "deny"), list_arg(args, "ask"));
    if (!view) return fail(view.error());
    // Live agents read the rules at start-up: restart them before answering.
    if (app.sessions) app.sessions->soft_respawn_after_settings(app.events);
    return Json(*view);
  });
}

}  // namespace morvet
