// Commands of the wallpaper library and speech and image generation.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "creative/conjure.hpp"
#include "creative/speech.hpp"
#include "creative/wallpaper_library.hpp"
#include "doctor/streaming_probe.hpp"

namespace morvet {

void bind_creative_commands(CommandBodies& b) {
  b.bind("wallpaper_library_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    ensure_wallpaper_dirs();
    std::optional<uint32_t> limit;
    if (auto l = args::opt_u64(args, "limit")) limit = static_cast<uint32_t>(*l);
    Json out = Json::array();
    for (const auto& e : list_wallpaper_library(limit)) out.push_back(to_json(e));
    return out;
  });
  b.bind("speech_generate", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    SpeechRequest req{args.value("prompt", ""),           args::opt_str(args, "kind"),
                      args::opt_str(args, "voice"),        args::opt_str(args, "sessionId"),
                      args::opt_str(args, "displayText"),  args::opt_str(args, "userMessageId"),
                      args::opt_str(args, "assistantMessageId")};
    return synthesize_speech(req, curl_client_factory());
  });
  b.bind("conjure_generate", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    ConjureCall call;
    call.prompt = args.value("prompt", "");
    call.aspectRatio = args::opt_str(args, "aspectRatio");
    call.kind = args::opt_str(args, "kind");
    if (auto n = args::opt_u64(args, "n")) call.n = static_cast<uint32_t>(*n);
    call.sessionId = args::opt_str(args, "sessionId");
    call.displayText = args::opt_str(args, "displayText");
    call.userMessageId = args::opt_str(args, "userMessageId");
    call.assistantMessageId = args::opt_str(args, "assistantMessageId");
    return conjure_generate(call, curl_client_factory());
  });
}

}  // namespace morvet
