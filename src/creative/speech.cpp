// Speech and music generation: the request of each kind, the audio in any of the service's answer forms,
// the saved file and the chat record.
#include "creative/speech.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "creative/media_exchange.hpp"
#include "stores/path_scope.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace {

// The service's voices: the first is the default, the others are chosen by their exact name.
constexpr const char* kVoicePresets[] = {"morvet-anchor", "morvet-warm", "morvet-bright"};
// A linked clip larger than this is refused rather than held in memory.
constexpr uint64_t kMaxDownloadedAudioBytes = 64ull << 20;

constexpr const char* kSpeechInstructions =
    "请用新闻播音腔，吐字清楚，语速中等，数字读完整，专名不吞字。不要口语，不要气声，不要唱歌。";

struct SpeechKind {
  bool speech;
  const char* model;
  std::chrono::milliseconds timeout;
  const char* title;
};

SpeechKind speech_kind(const std::optional<std::string>& kind) {
  const std::string k = ascii_lower(trim_unicode(kind.value_or("")));
  if (k == "tts" || k == "speech" || k == "broadcast") {
    return {true, "morvet-tts", std::chrono::seconds(120), "Morvet TTS \u00b7 broadcast"};
  }
  return {false, "morvet-music", std::chrono::seconds(600), "Morvet Music \u00b7 10s spark"};
}

std::expected<std::string, MediaFailure> speech_audio(const SpeechKind& kind, const std::string& prompt,
                                                      const std::optional<std::string>& voice,
                                                      const HttpClientFactory& factory) {
  auto token = membership_media_token();
  if (!token) return std::unexpected(token.error());
  HttpClientOptions options;
  options.user_agent = "MorvetGUI/0.1 (desktop; family-audio)";
  options.total_timeout = kind.timeout;
  options.follow_redirects = true;
  options.max_redirects = 6;
  Json body;
  if (kind.speech) {
    const std::string v(trim_unicode(voice.value_or("")));
    const char* preset = kVoicePresets[0];
    for (const char* p : kVoicePresets) {
      if (v == p) preset = p;
    }
    body = Json{{"model", kind.model},
                {"input", utf8_first_chars(prompt, 4096)},
                {"voice", preset},
                {"instructions", kSpeechInstructions},
                {"response_format", "wav"}};
  } else {
    body = Json{{"model", kind.model}, {"input", prompt},      {"audio_duration", 10},
                {"voice", "10"},       {"seed", 11},          {"response_format", "wav"}};
  }
  auto reply = post_membership_media(factory, options, "/audio/speech", *token, "application/json, audio/wav, audio/mpeg",
                                     body, "audio_failed");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return std::unexpected(MediaFailure{"auth_required", "membership session rejected"});
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        MediaFailure{"audio_failed", fmt::format("{} (HTTP {})", utf8_lossy(reply->body), net::http_status_text(reply->status))});
  }
  if (reply->content_type.find("json") == std::string::npos) return std::move(reply->body);
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::unexpected(MediaFailure{"audio_failed", "json: " + parsed.error()});
  if (parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"] == Json(false)) {
    return std::unexpected(MediaFailure{"audio_failed", membership_reply_message(*parsed, "audio generation failed")});
  }
  std::string text;
  if (parsed->is_object()) {
    const Json* v = parsed->contains("audio") ? &(*parsed)["audio"] : parsed->contains("url") ? &(*parsed)["url"] : nullptr;
    if (v != nullptr && v->is_string()) {
      text = v->get<std::string>();
    } else if (parsed->contains("b64_json") && (*parsed)["b64_json"].is_string()) {
      text = (*parsed)["b64_json"].get<std::string>();
    }
  }
  if (text.empty()) return std::unexpected(MediaFailure{"audio_failed", "empty audio payload"});
  auto bytes = media_payload_bytes(factory, options, text, "audio_failed", kMaxDownloadedAudioBytes);
  if (!bytes && bytes.error().message == "invalid b64") bytes.error().message = "invalid audio b64";
  return bytes;
}

}  // namespace

bool is_mp3_audio(std::string_view b) {
  // An MPEG frame header, or the ID3 tag block that often comes before the first frame.
  if (b.starts_with("ID3")) return true;
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0;
}

Json synthesize_speech(const SpeechRequest& req, const HttpClientFactory& factory, const ChatJournalDoor& journal) {
  const SpeechKind kind = speech_kind(req.kind);
  const std::string user_id = req.userMessageId ? *req.userMessageId : media_message_id("u-audio-");
  const std::string assistant_id = req.assistantMessageId ? *req.assistantMessageId : media_message_id("a-audio-");
  const std::string user_text = req.displayText.value_or(req.prompt);
  const std::string prompt(trim_unicode(req.prompt));

  Json out{{"path", nullptr},      {"mime", nullptr},      {"bytes", nullptr},  {"prompt", req.prompt},
           {"model", nullptr},     {"source", nullptr},    {"errorCode", nullptr}, {"message", nullptr},
           {"userMessageId", user_id}, {"assistantMessageId", assistant_id}};
  std::expected<std::string, MediaFailure> audio =
      prompt.empty() ? std::unexpected(MediaFailure{"empty", "empty prompt"}) : speech_audio(kind, prompt, req.voice, factory);
  std::optional<std::string> saved;
  if (audio && audio->size() < 32) audio = std::unexpected(MediaFailure{"audio_failed", "audio too small"});
  if (audio) {
    const bool mp3 = is_mp3_audio(*audio);
    auto file = save_dated_media_file(app_home_dir() / "audio", prompt, mp3 ? "mp3" : "wav", *audio);
    if (!file) {
      audio = std::unexpected(MediaFailure{"audio_failed", "write: " + file.error()});
    } else {
      learn_scope_of(*file, ScopeLesson{});
      saved = path_text(*file);
      out["path"] = *saved;
      out["mime"] = mp3 ? "audio/mpeg" : "audio/wav";
      out["bytes"] = audio->size();
      out["prompt"] = prompt;
      out["model"] = kind.model;
      out["source"] = "membership";
    }
  }
  if (!audio) {
    out["errorCode"] = audio.error().code;
    out["message"] = json_or_null(audio.error().message);
  }
  if (req.sessionId && !req.sessionId->empty()) {
    std::string assistant_text;
    std::vector<std::string> attachments;
    if (saved) {
      std::string alt = req.prompt;
      for (char& c : alt) {
        if (c == '\n') c = ' ';
      }
      alt = utf8_first_chars(alt, 120);
      assistant_text = fmt::format("![{}]({})\n\n`{}`\n\n_{}_", alt, *saved, *saved, kind.title);
      attachments.push_back(*saved);
    } else {
      assistant_text = audio.error().message.value_or(audio.error().code);
    }
    (void)append_media_exchange(journal, *req.sessionId, user_id, assistant_id, user_text, assistant_text, attachments,
                                !saved);
  }
  return out;
}

}  // namespace morvet
