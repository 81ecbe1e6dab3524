// The voice commands: the realtime voice session, its tools, dictation, speech-to-text and availability.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "session_manager/manager.hpp"
#include "voice/dictation.hpp"
#include "voice/host.hpp"
#include "voice/session_control.hpp"
#include "voice/stt.hpp"
#include "voice/tool_runner.hpp"

namespace morvet {

void bind_voice_commands(CommandBodies& b) {
  b.bind("voice_start", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    VoiceStartRequest req;
    req.projectPath = args::opt_str(a, "projectPath");
    req.projectId = args::opt_str(a, "projectId");
    req.projectName = args::opt_str(a, "projectName");
    req.keepAgentsOnEnd = args::opt_bool(a, "keepAgentsOnEnd");
    auto state = start_voice(app.voice, app.events, app.sessions, req);
    if (!state) return fail(state.error());
    return Json(*state);
  });
  b.bind("voice_stop", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return Json(stop_voice(*app.voice, app.events, app.sessions.get()));
  });
  b.bind("voice_state", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return Json(copy_voice_state(*app.voice));
  });
  b.bind("voice_push_pcm", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    if (auto st = push_voice_pcm(*app.voice, a.at("pcmBase64").get_ref<const std::string&>()); !st) {
      return fail(st.error());
    }
    return Json(nullptr);
  });
  b.bind("voice_invoke_tool", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    const VoiceState state = copy_voice_state(*app.voice);
    return run_voice_tool(app.events, *app.sessions, *app.voice, state, a.at("name").get<std::string>(),
                          args::opt_str(a, "argsJson").value_or("{}"));
  });
  b.bind("voice_dictation_transcribe", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return transcribe_dictation(a.at("audioBase64").get_ref<const std::string&>(), args::opt_str(a, "mime"),
                                args::opt_str(a, "language"));
  });
  b.bind("voice_transcribe", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return Json(transcribe_audio(a.at("audioBase64").get_ref<const std::string&>(), args::opt_str(a, "filename"),
                                 args::opt_str(a, "mime")));
  });
  b.bind("voice_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(build_voice_status());
  });
}

}  // namespace morvet
