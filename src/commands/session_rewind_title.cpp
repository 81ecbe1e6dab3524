// Command bodies of rewinding a session and of its automatic title.
#include "commands/session_rewind_title.hpp"

#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/titles.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// Binds the commands that rewind a session to an earlier prompt, drop its last user turn and title
// it from its first message. The bodies decode the arguments and leave the rewinding to the
// session manager.
void bind_session_rewind_title_commands(CommandBodies& b) {
  b.bind("session_rewind_execute", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // Files are restored only for a literal true; a missing, null or non-boolean value counts as
    // false instead of failing the command.
    const bool restore = args.contains("restoreFiles") && args["restoreFiles"].is_boolean() && args["restoreFiles"].get<bool>();
    return app.sessions->rewind_to_prompt_index(app.events, args.at("targetPromptIndex").get<uint32_t>(), restore,
                                                args::opt_str(args, "sessionId"));
  });
  b.bind("session_rewind_drop_last_user", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto snap = app.sessions->rewind_drop_last_user_turn(app.events, args::opt_str(args, "sessionId"));
    if (!snap) return fail(snap.error());
    return Json(*snap);
  });
  b.bind("session_auto_title", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    const std::string first = args.at("firstMessage").get<std::string>();
    // The stored record supplies the title shown live, so this step comes first. If it fails,
    // neither the live title nor the refinement is started.
    auto meta = title_session_from_prompt(id, first);
    if (!meta) return fail(meta.error());
    if (app.sessions) app.sessions->set_live_session_title(app.events, meta->id, meta->title);
    app.sessions->spawn_session_title_refine(app.events, id, first);
    return Json(*meta);
  });
}

}  // namespace morvet
