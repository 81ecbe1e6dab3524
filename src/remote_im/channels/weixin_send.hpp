// Text replies to Weixin peers through the iLink bot API, quoting the peer's latest context token.
#pragma once
#include <map>
#include <string>

#include "core/result.hpp"

namespace morvet {

// Sends `text` to the peer `chat_id` (trimmed) of the instance named by the "_instance_id" setting.
// Without a recorded context token for that peer nothing is sent.
Status send_weixin_text(const std::map<std::string, std::string>& settings, const std::string& chat_id,
                        const std::string& text);

}  // namespace morvet
