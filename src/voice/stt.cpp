// Speech-to-text uploads to the maker's service with the official credential.
#include "voice/stt.hpp"

#include <fmt/format.h>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/base64.hpp"
#include "core/env_flag.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/config_tables.hpp"
#include "stores/secrets.hpp"
#include "voice/multipart.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

TranscribeResult stt_failure(std::string error, const char* error_class) {
  TranscribeResult r;
  r.error = std::move(error);
  r.errorClass = error_class;
  return r;
}

const char* stt_status_class(long status) {
  if (status == 401 || status == 403) return "auth";
  if (status == 408 || status == 504) return "timeout";
  if (status >= 500 && status <= 599) return "network";
  return "unknown";
}

bool stt_is_blank(const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); }

// The audio as `file` and the model name as `model`.
Result<MultipartForm> stt_form(std::string_view audio, const std::string& name, const std::string& mime) {
  MultipartForm form;
  if (auto st = form.add_file("file", name, mime, audio); !st) return fail(st.error());
  form.add_text("model", kSttModel);
  return form;
}

// The agent CLI's login file as the zOD lookup reads it: the entry with the smallest key, its `key`
// else its `access_token`, trimmed; nothing for any other shape.
std::optional<std::string> zod_token_from_login_file() {
  fs::path path;
  if (auto home = env_text("MORVET_HOME")) {
    const fs::path candidate = fs::path(std::string(*home)) / "auth.json";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) path = candidate;
  }
  if (path.empty()) path = user_home_dir() / ".zivo" / "auth.json";
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  auto smallest = parsed->begin();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() < smallest.key()) smallest = it;
  }
  const Json& entry = smallest.value();
  if (!entry.is_object()) return std::nullopt;
  auto v = entry.find("key");
  if (v == entry.end()) v = entry.find("access_token");
  if (v == entry.end() || !v->is_string()) return std::nullopt;
  std::string token(trim_unicode(v->get_ref<const std::string&>()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> nonblank_env(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string t(trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

void to_json(Json& j, const TranscribeResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["text"] = json_or_null(r.text);
  j["error"] = json_or_null(r.error);
  j["errorClass"] = json_or_null(r.errorClass);
}

void to_json(Json& j, const VoiceStatus& s) {
  j = Json::object();
  j["available"] = s.available;
  j["reason"] = json_or_null(s.reason);
  j["authSource"] = json_or_null(s.authSource);
}

std::optional<OfficialAuth> resolve_official_auth() {
  if (auto token = read_auth_json_token(cli_auth_json_path())) return OfficialAuth{*token, "oauth"};
  const SecretsFile secrets = load_app_secrets();
  if (!stt_is_blank(secrets.officialApiKey)) return OfficialAuth{*secrets.officialApiKey, "api_key"};
  return std::nullopt;
}

Result<std::string> resolve_zod_credential() {
  const SecretsFile secrets = load_app_secrets();
  if (!stt_is_blank(secrets.officialApiKey)) return std::string(trim_unicode(*secrets.officialApiKey));
  (void)sync_agent_home_auth_json();
  if (auto token = zod_token_from_login_file()) return *token;
  if (auto v = nonblank_env("ZOD_API_KEY")) return *v;
  if (auto v = nonblank_env("ZIVO_API_KEY")) return *v;
  return fail(kNoZodCredentialText);
}

std::string stt_mime_for_name(std::string_view file_name) {
  if (file_name.size() < 4) return "audio/webm";
  const std::string tail = ascii_lower(file_name.substr(file_name.size() - 4));
  if (tail == ".mp3") return "audio/mpeg";
  if (tail == ".wav") return "audio/wav";
  if (tail == ".mp4" || tail == ".m4a") return "audio/mp4";
  if (tail == ".ogg") return "audio/ogg";
  return "audio/webm";
}

std::string stt_transcript_of(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::string(body);
  const Json& j = *parsed;
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto t = text_at("text")) return *t;
  if (auto t = text_at("transcript")) return *t;
  const Json::json_pointer ptr("/results/0/alternatives/0/transcript");
  if (j.contains(ptr) && j.at(ptr).is_string()) return j.at(ptr).get<std::string>();
  std::string joined;
  if (j.is_object()) {
    if (auto segs = j.find("segments"); segs != j.end() && segs->is_array()) {
      bool first = true;
      for (const auto& s : *segs) {
        if (!s.is_object()) continue;
        auto t = s.find("text");
        if (t == s.end() || !t->is_string()) continue;
        if (!first) joined += ' ';
        joined += trim_unicode(t->get_ref<const std::string&>());
        first = false;
      }
    }
  }
  return joined;
}

TranscribeResult transcribe_audio(std::string_view audio_base64, const std::optional<std::string>& file_name,
                                  const std::optional<std::string>& mime, const SttOptions& options) {
  const auto auth = resolve_official_auth();
  if (!auth) return stt_failure("no speech auth (official login or API key required)", "not_available");
  auto audio = decode_base64_strict(trim_unicode(audio_base64));
  if (!audio) return stt_failure(fmt::format("invalid audio encoding: {}", audio.error()), "unknown");
  if (audio->empty()) return stt_failure("empty audio", "no_speech");
  const std::string name = stt_is_blank(file_name) ? std::string("audio.webm") : *file_name;
  const std::string type = stt_is_blank(mime) ? stt_mime_for_name(name) : *mime;

  HttpClientOptions copts;
  copts.user_agent = fmt::format("Morvet GUI/{} (desktop; voice-stt)", kMorvetGuiVersion);
  copts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSttTimeout);
  copts.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSttConnectTimeout);
  copts.protocols = options.protocols;
  const HttpClientFactory factory = options.client_factory ? options.client_factory : curl_client_factory();
  auto client = factory(copts);
  if (!client) return stt_failure(fmt::format("http client: {}", client.error()), "network");

  auto form = stt_form(*audio, name, type);
  if (!form) return stt_failure(fmt::format("multipart: {}", form.error()), "unknown");
  const std::string base = options.base_url.empty() ? std::string(kMakerApiOrigin) : options.base_url;
  auto send = [&](const char* path, const MultipartForm& f) {
    const HttpHeaders headers{{"Authorization", "Bearer " + auth->token}, {"Content-Type", f.content_type()}};
    return (*client)->post(base + path, headers, f.body());
  };
  auto first = send("/v1/audio/transcriptions", *form);
  if (!first) {
    const std::string lower = ascii_lower(first.error().text);
    const bool timed_out = lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
    return stt_failure(fmt::format("stt request: {}", first.error().text), timed_out ? "timeout" : "network");
  }
  std::optional<HttpResponse> last = std::move(*first);
  if (!last->head.success()) {
    // The second endpoint replaces the first answer only when it answers at all.
    if (auto again = stt_form(*audio, name, type)) {
      if (auto second = send("/v1/stt", *again)) last = std::move(*second);
    }
  }
  if (last->body_error) last->body.clear();  // a body cut short counts as none
  if (!last->head.success()) {
    return stt_failure(fmt::format("stt HTTP {}: {}", last->head.status, utf8_first_chars(utf8_lossy(last->body), 180)),
                       stt_status_class(last->head.status));
  }
  const std::string transcript(trim_unicode(stt_transcript_of(last->body)));
  if (transcript.empty()) return stt_failure("empty transcript", "no_speech");
  TranscribeResult r;
  r.ok = true;
  r.text = transcript;
  return r;
}

VoiceStatus build_voice_status() {
  VoiceStatus s;
  const auto auth = custom_provider_model() ? std::nullopt : resolve_official_auth();
  if (!auth) {
    s.reason = "not_available";
    return s;
  }
  s.available = true;
  s.authSource = auth->source;
  return s;
}

}  // namespace morvet
