// Commands of the X evidence store, the wallpaper library, the companion app, speech, image generation
// and text extraction.
#include "agent_env/proxy.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "creative/companion.hpp"
#include "creative/companion_install.hpp"
#include "creative/conjure.hpp"
#include "creative/evidence_search.hpp"
#include "creative/evidence_store.hpp"
#include "creative/ocr.hpp"
#include "creative/quote_pack.hpp"
#include "creative/speech.hpp"
#include "creative/wallpaper_fetch.hpp"
#include "creative/wallpaper_library.hpp"
#include "creative/wallpaper_x_search.hpp"
#include "doctor/streaming_probe.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

// Binds command names to small adapters that read JSON arguments, call the evidence, wallpaper,
// companion, speech, image or OCR code, and turn the outcome into JSON or an error. The dispatcher
// checks arguments against the command's specification before an adapter runs, and turns an
// exception thrown inside one into that command's error. The adapters therefore read values
// directly: string_list gives an empty list for a missing or non-array key and throws on an
// element that is not a string. Commands that take chat message ids also receive a journal door
// built from the session manager.
std::vector<std::string> string_list(const Json& args, const char* key) {
  std::vector<std::string> out;
  if (auto it = args.find(key); it != args.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The dispatcher looks a body up by the name in its command table, so each string here must match
// that name exactly; a command without a body is answered as not available in this build. The
// lambdas capture nothing and take shared state from AppContext at each call.
void bind_creative_commands(CommandBodies& b) {
  b.bind("x_evidence_stats", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto stats = evidence_stats();
    if (!stats) return fail(stats.error());
    return to_json(*stats);
  });
  b.bind("x_evidence_get", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Missing ids become an empty list, which is passed on and not refused here.
    auto records = get_evidence_by_ids(string_list(args, "ids"));
    if (!records) return fail(records.error());
    return write_evidence_json(*records);
  });
  b.bind("x_evidence_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // A missing filter is decoded as JSON null, which leaves the meaning of "no filter" to
    // decode_evidence_filter.
    auto filter = decode_evidence_filter(args::opt_any(args, "filter").value_or(Json()));
    // The decoder's message is wrapped in the dispatcher's own wording, so it starts "invalid args
    // `filter` for command `x_evidence_list`".
    if (!filter) return fail(invalid_args_text("x_evidence_list", "filter", filter.error()));
    auto records = list_evidence(*filter);
    if (!records) return fail(records.error());
    return write_evidence_json(*records);
  });
  b.bind("x_quote_pack", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto pack = build_quote_pack(string_list(args, "ids"), args::opt_str(args, "title"));
    if (!pack) return fail(pack.error());
    return to_json(*pack);
  });
  b.bind("x_evidence_search", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // An absent limit stays empty, which the search can tell apart from a limit of 0. The cast is
    // there because the reader yields 64 bits and the search takes 32.
    std::optional<uint32_t> limit;
    if (auto l = args::opt_u64(args, "limit")) limit = static_cast<uint32_t>(*l);
    // A missing query becomes an empty string, but a present value of another type makes value()
    // throw, and the dispatcher reports that as the command's error.
    return to_json(search_x_evidence(args.value("query", ""), limit, args::opt_str(args, "sessionTag")));
  });
  b.bind("family_companion_open", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return family_companion_open(args.value("action", ""), args::opt_str(args, "folder"));
  });
  b.bind("family_companion_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(find_companion_app());
  });
  b.bind("family_ocr_extract", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // The fields are filled by position, so this order must follow the declaration of OcrRequest.
    // All but the image list are read as optional strings, so two swapped entries would still
    // compile.
    OcrRequest req{args::opt_str(args, "prompt"),         string_list(args, "imagePaths"),
                   args::opt_str(args, "sessionId"),      args::opt_str(args, "displayText"),
                   args::opt_str(args, "userMessageId"),  args::opt_str(args, "assistantMessageId")};
    return family_ocr_extract(req, curl_client_factory(), chat_journal_door(app.sessions));
  });
  b.bind("wallpaper_library_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // The folders are created before the listing reads them, so a first run has something to look
    // in.
    ensure_wallpaper_dirs();
    std::optional<uint32_t> limit;
    if (auto l = args::opt_u64(args, "limit")) limit = static_cast<uint32_t>(*l);
    // Starting from an array makes an empty library answer [] where a default Json would answer
    // null.
    Json out = Json::array();
    for (const auto& e : list_wallpaper_library(limit)) out.push_back(to_json(e));
    return out;
  });
  b.bind("speech_generate", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // Filled by position like the OCR request: the prompt is a plain string, empty when missing,
    // and the six after it are optional.
    SpeechRequest req{args.value("prompt", ""),           args::opt_str(args, "kind"),
                      args::opt_str(args, "voice"),        args::opt_str(args, "sessionId"),
                      args::opt_str(args, "displayText"),  args::opt_str(args, "userMessageId"),
                      args::opt_str(args, "assistantMessageId")};
    return synthesize_speech(req, curl_client_factory(), chat_journal_door(app.sessions));
  });
  b.bind("conjure_generate", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    ConjureCall call;
    call.prompt = args.value("prompt", "");
    call.aspectRatio = args::opt_str(args, "aspectRatio");
    call.kind = args::opt_str(args, "kind");
    // Without n the call keeps the default count that ConjureCall declares.
    if (auto n = args::opt_u64(args, "n")) call.n = static_cast<uint32_t>(*n);
    call.sessionId = args::opt_str(args, "sessionId");
    call.displayText = args::opt_str(args, "displayText");
    call.userMessageId = args::opt_str(args, "userMessageId");
    call.assistantMessageId = args::opt_str(args, "assistantMessageId");
    return conjure_generate(call, curl_client_factory(), chat_journal_door(app.sessions));
  });
  b.bind("family_conjure_edit", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // Reads the same fields as conjure_generate except n, so the count stays at its default. The
    // source image travels as a separate argument, empty when missing.
    ConjureCall call;
    call.prompt = args.value("prompt", "");
    call.aspectRatio = args::opt_str(args, "aspectRatio");
    call.kind = args::opt_str(args, "kind");
    call.sessionId = args::opt_str(args, "sessionId");
    call.displayText = args::opt_str(args, "displayText");
    call.userMessageId = args::opt_str(args, "userMessageId");
    call.assistantMessageId = args::opt_str(args, "assistantMessageId");
    return conjure_edit(call, args.value("imagePath", ""), curl_client_factory(), chat_journal_door(app.sessions));
  });
  b.bind("wallpaper_conjure", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // No session or message ids are read and no journal door is passed, so this image is not tied
    // to a chat here.
    return wallpaper_conjure(args.value("prompt", ""), args::opt_str(args, "aspectRatio"), curl_client_factory());
  });
  b.bind("wallpaper_fetch_media", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto saved = wallpaper_fetch_media(args.value("url", ""), args::opt_str(args, "source"), curl_client_factory());
    if (!saved) return fail(saved.error());
    return to_json(*saved);
  });
  b.bind("wallpaper_x_search", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_json(wallpaper_x_search(args.value("query", ""), args::opt_str(args, "sort"), curl_client_factory()));
  });
  b.bind("family_companion_install", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    // The install setup is built afresh for each call.
    return family_companion_install(default_companion_install_setup());
  });
}

}  // namespace morvet
