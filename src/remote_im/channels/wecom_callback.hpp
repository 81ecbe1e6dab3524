// The WeCom callback receiver: URL verification and signed, encrypted callback posts.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Serves until shutdown. Fails without "callback_token" or a usable "encoding_aes_key" (every call is
// checked with them), or when the port cannot be bound ("wecom bind: {error}"). Takes an AI bot's JSON
// posts and an application's XML posts; the latter only with "corp_id", the id they are encrypted for.
Status run_wecom_callback_server(ChannelInstanceConfig instance, InboundSender inbound,
                                 std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks);

// The callback signature: the SHA-1 of token, timestamp, nonce and the encrypted text, sorted and
// joined, in lower-case hexadecimal.
std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view encrypted);

// The 32-byte AES key of an EncodingAESKey (43 Base64 characters without their "=").
Result<std::string> wecom_aes_key(std::string_view encoding_aes_key);

struct WecomPlain {
  std::string message;
  std::string receive_id;  // whom the platform encrypted it for: a corporation id, empty for an AI bot
};

// The message inside an encrypted callback text (AES-256-CBC, the key's first 16 bytes as IV; random
// prefix, length, message, receive id).
Result<WecomPlain> wecom_decrypt(std::string_view aes_key, std::string_view encrypted_base64);

}  // namespace morvet
