// The dictation upload and the reading of its answer; no retry, no second endpoint.
#include "voice/dictation.hpp"

#include <fmt/format.h>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "net/status_text.hpp"
#include "voice/host.hpp"
#include "voice/multipart.hpp"

namespace morvet {

namespace {

// Turns a base64 clip into a transcript by one blocking POST of a multipart form. The clip is
// decoded, named by its mime type and put in the form, whose own content type must travel as the
// request header. The client comes from the options' factory, or from curl when none is given.
// Each step that fails returns at once with a text naming that step, and no state is kept between
// calls.
constexpr const char* kMockDictationText = "mock transcript from voice dictation";
// Counted in characters of the repaired UTF-8 text, not in bytes, so the cut does not split a
// character.
constexpr size_t kDictationErrorBodyChars = 240;

// "401 Unauthorized"; a status without a standard phrase gets "<unknown status code>".
std::string dictation_status_text(long status) {
  // A bare number coming back means there is no phrase: 599 would read "599 <unknown status
  // code>".
  std::string text = net::http_status_text(status);
  if (text == std::to_string(status)) text += " <unknown status code>";
  return text;
}

}  // namespace

// The search is case-sensitive and the first hit wins. Parameters do no harm:
// "audio/webm;codecs=opus" gives audio.webm with the plain type "audio/webm". An empty mime falls
// through to wav.
DictationClip dictation_clip_for_mime(std::string_view mime) {
  auto has = [&](const char* f) { return mime.find(f) != std::string_view::npos; };
  if (has("webm")) return {"audio.webm", "audio/webm"};
  if (has("ogg")) return {"audio.ogg", "audio/ogg"};
  if (has("mpeg") || has("mp3")) return {"audio.mp3", "audio/mpeg"};
  if (has("mp4") || has("m4a")) return {"audio.m4a", "audio/mp4"};
  return {"audio.wav", "audio/wav"};
}

Result<Json> transcribe_dictation(std::string_view audio_base64, const std::optional<std::string>& mime,
                                  const std::optional<std::string>& language, const SttOptions& options) {
  // Tested before anything else, so mock mode needs neither a credential nor decodable audio.
  if (voice_mock_mode()) return Json{{"text", kMockDictationText}, {"duration", 1.0}, {"language", "en"}};
  auto credential = resolve_zod_credential();
  if (!credential) return fail(credential.error());
  auto audio = decode_base64_strict(trim_unicode(audio_base64));
  if (!audio) return fail(fmt::format("invalid audio base64: {}", audio.error()));
  if (audio->empty()) return fail("empty audio");

  const DictationClip clip = dictation_clip_for_mime(mime.value_or(""));
  MultipartForm form;
  if (auto st = form.add_file("file", clip.file_name, clip.content_type, *audio); !st) {
    return fail(fmt::format("multipart: {}", st.error()));
  }
  if (language && !language->empty()) form.add_text("language", *language);
  form.add_text("format", "true");

  // The same limit as the other speech upload: a service that never answers must not hold the command.
  HttpClientOptions copts;
  copts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSttTimeout);
  copts.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSttConnectTimeout);
  copts.protocols = options.protocols;
  const HttpClientFactory factory = options.client_factory ? options.client_factory : curl_client_factory();
  auto client = factory(copts);
  if (!client) return fail(fmt::format("http client: {}", client.error()));

  const std::string base = options.base_url.empty() ? std::string(kMakerApiOrigin) : options.base_url;
  const HttpHeaders headers{{"Authorization", "Bearer " + *credential}, {"Content-Type", form.content_type()}};
  auto resp = (*client)->post(base + "/v1/audio/transcriptions", headers, form.body());
  if (!resp) return fail(fmt::format("STT request failed: {}", resp.error().text));
  // The status line can arrive and the body still break off. This comes before the status check,
  // so a cut-off error answer is reported as a read failure.
  if (resp->body_error) return fail(fmt::format("STT read body: {}", *resp->body_error));
  const std::string body = utf8_lossy(resp->body);
  if (!resp->head.success()) {
    return fail(fmt::format("STT HTTP {}: {}", dictation_status_text(resp->head.status),
                            utf8_first_chars(body, kDictationErrorBodyChars)));
  }
  auto parsed = parse_json(body);
  if (!parsed) return fail(fmt::format("STT JSON: {}; body={}", parsed.error(), body));
  const Json& j = *parsed;
  // These defaults stand for each field that is missing or of the wrong type. Valid JSON that is
  // not an object, such as [], therefore still succeeds, with empty text and two nulls.
  Json out{{"text", ""}, {"duration", nullptr}, {"language", nullptr}};
  if (j.is_object()) {
    if (auto it = j.find("text"); it != j.end() && it->is_string()) {
      out["text"] = std::string(trim_unicode(it->get_ref<const std::string&>()));
    }
    if (auto it = j.find("duration"); it != j.end() && it->is_number()) out["duration"] = it->get<double>();
    if (auto it = j.find("language"); it != j.end() && it->is_string()) out["language"] = *it;
  }
  return out;
}

}  // namespace morvet
