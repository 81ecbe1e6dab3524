// The Weixin per-peer context tokens (a process-wide table backed by one file per instance) and the
// long-poll cursor file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// remote/weixin/<instance id>, or nothing for an id that is not a valid instance id (such an instance
// keeps its tokens in memory only).
std::optional<std::filesystem::path> weixin_instance_dir(std::string_view instance_id);

// Records the latest token of a peer in the table and in the instance's context_tokens.json. Empty
// peer or token: nothing. File failures are silent; the token then lives in memory only.
void save_context_token(const std::string& instance_id, const std::string& peer_id, const std::string& token);

// The peer's token: from the table, else from the instance's file (that one entry is then cached).
std::optional<std::string> lookup_context_token(const std::string& instance_id, const std::string& peer_id);

// The cursor stored for the instance; nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> load_weixin_cursor(const std::string& instance_id);
// Replaces the stored cursor (an empty one included); failures are silent.
void save_weixin_cursor(const std::string& instance_id, const std::string& cursor);

}  // namespace morvet
