// Dictation: a recorded clip sent to the speech-to-text endpoint with the zOD credential.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "voice/stt.hpp"

namespace morvet {

struct DictationClip {
  std::string file_name;
  std::string content_type;
};
// By plain substring of the recorder's mime type: webm, ogg, mpeg/mp3, mp4/m4a, else wav.
DictationClip dictation_clip_for_mime(std::string_view mime);

// {"text", "duration", "language"}, or the failure text. `options` points tests at a local fake.
Result<Json> transcribe_dictation(std::string_view audio_base64, const std::optional<std::string>& mime,
                                  const std::optional<std::string>& language, const SttOptions& options = {});

}  // namespace morvet
