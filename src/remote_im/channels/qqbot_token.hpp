// The QQ Bot app access token, fetched anew for every use, and the text replies that carry it.
#pragma once
#include <map>
#include <string>

#include "core/result.hpp"

namespace morvet {

// One token request for the app (no cache: every call asks the platform). The token, or the client's
// failure, the parser's error, or "qqbot token: {reply}" when the reply holds no string token.
Result<std::string> qqbot_access_token(const std::string& app_id, const std::string& client_secret);

// Sends `text` with a fresh token, first to the user `chat_id`, then, when that is refused, to the
// group of that id.
Status send_qqbot_text(const std::map<std::string, std::string>& settings, const std::string& chat_id,
                       const std::string& text);

}  // namespace morvet
