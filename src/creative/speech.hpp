// Speech and music clips from the membership service, saved under the application home.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_fetcher.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

struct SpeechRequest {
  std::string prompt;
  std::optional<std::string> kind = {}, voice = {}, sessionId = {}, displayText = {}, userMessageId = {},
                             assistantMessageId = {};
};

// MPEG audio by its first bytes (a frame header or an ID3 tag); anything else is saved as WAV.
bool is_mp3_audio(std::string_view bytes);

// The SpeechResult record: {"path","mime","bytes","prompt","model","source","errorCode","message",
// "userMessageId","assistantMessageId"}; failures travel inside it.
Json synthesize_speech(const SpeechRequest& req, const HttpClientFactory& factory, const ChatJournalDoor& journal);

}  // namespace morvet
