// The WeCom, OneBot (QQ), Weibo and WPS reply senders; as the chat senders, each gives success once the
// platform accepted every message, else an error text without secrets or URLs.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "remote_im/channels/chat_senders.hpp"

namespace morvet {

inline constexpr size_t kWecomTextLimitBytes = 2048;

Status send_wecom_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
// `chat_type` "group" sends to the group only, any other known type privately only; without one both
// actions are tried, the group first.
Status send_qq_text(const SenderSettings& s, const std::string& chat_id, const std::string& text,
                    const std::optional<std::string>& chat_type);
Status send_weibo_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
Status send_wps_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);

}  // namespace morvet
