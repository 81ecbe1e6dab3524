// How the mirror's remote calls read their params: texts, request ids, flags, attachments and audio.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// The first of `keys` whose value is a string that is not blank, trimmed; a value of another type or
// a blank string passes on to the next key.
std::optional<std::string> read_str_param(const Json& params, std::initializer_list<std::string_view> keys);

// "rpcId", then "rpc_id": a non-negative integral number (2^64 and more give the largest id) or a
// decimal string with an optional "+"; a key that gives none passes on to the next.
std::optional<uint64_t> read_rpc_id_param(const Json& params);

// The first key present decides; only a JSON boolean counts, anything else is false.
bool read_bool_param(const Json& params, std::initializer_list<std::string_view> keys);

// The value under the key, copied; absent when the key is.
std::optional<Json> read_json_param(const Json& params, std::string_view key);

// "attachments" (else "Attachments"): each object with a non-blank "path" gives one attachment; an
// array that gives none counts as no attachments.
std::optional<std::vector<MessageAttachmentStored>> read_attachments_param(const Json& params);

// The first of "audioBase64" and "audio_base64" present decides: a non-blank string, trimmed.
std::optional<std::string> read_audio_param(const Json& params);

}  // namespace morvet
