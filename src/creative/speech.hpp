// Speech and music clips from the membership service, saved under the application home.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "installer/http_fetcher.hpp"

namespace morvet {

struct SpeechRequest {
  std::string prompt;
  std::optional<std::string> kind = {}, voice = {}, sessionId = {}, displayText = {}, userMessageId = {},
                             assistantMessageId = {};
};

// The SpeechResult record: {"path","mime","bytes","prompt","model","source","errorCode","message",
// "userMessageId","assistantMessageId"}; failures travel inside it.
Json synthesize_speech(const SpeechRequest& req, const HttpClientFactory& factory);

}  // namespace morvet
