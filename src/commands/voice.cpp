// The dictation commands: speech-to-text of recorded audio and the voice availability.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "voice/stt.hpp"

namespace morvet {

void bind_voice_commands(CommandBodies& b) {
  b.bind("voice_transcribe", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return Json(transcribe_audio(a.at("audioBase64").get_ref<const std::string&>(), args::opt_str(a, "filename"),
                                 args::opt_str(a, "mime")));
  });
  b.bind("voice_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(build_voice_status());
  });
}

}  // namespace morvet
