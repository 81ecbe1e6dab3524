// Dictation through the maker's speech-to-text service, and whether it is available at all.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr const char* kSttModel = "faster-whisper-medium";
inline constexpr std::chrono::seconds kSttTimeout{60};
inline constexpr std::chrono::seconds kSttConnectTimeout{15};
inline constexpr const char* kNoZodCredentialText =
    "No zOD credentials found. Sign in with Morvet CLI (`morvet login`) or add an official API key in Settings.";

struct TranscribeResult {
  bool ok = false;
  std::optional<std::string> text, error, errorClass;
};
void to_json(Json& j, const TranscribeResult& r);

struct VoiceStatus {
  bool available = false;
  std::optional<std::string> reason, authSource;
};
void to_json(Json& j, const VoiceStatus& s);

// The official credential: the agent CLI's sign-in token ("oauth"), else the stored official API key
// ("api_key"); none without either.
struct OfficialAuth {
  std::string token;
  std::string source;
};
std::optional<OfficialAuth> resolve_official_auth();

// The zOD credential of the realtime voice and dictation: the stored official API key, the agent CLI's
// login file, ZOD_API_KEY, ZIVO_API_KEY (each trimmed, the first found), else kNoZodCredentialText.
Result<std::string> resolve_zod_credential();

// ".mp3", ".wav", ".mp4"/".m4a", ".ogg" by the name's last four characters, else "audio/webm".
std::string stt_mime_for_name(std::string_view file_name);
// The transcript of a success body: text, transcript, the first alternative, or the joined segments.
std::string stt_transcript_of(std::string_view body);

// Where the service is and how the client is made (tests point both at a local fake).
struct SttOptions {
  std::string base_url;  // the maker's API origin when empty
  HttpClientFactory client_factory;  // the libcurl client when empty
  std::string protocols = "https";
};
// Never fails as such: every failure is a result with `ok` false and its error class.
TranscribeResult transcribe_audio(std::string_view audio_base64, const std::optional<std::string>& file_name,
                                  const std::optional<std::string>& mime, const SttOptions& options = {});
VoiceStatus build_voice_status();

}  // namespace morvet
