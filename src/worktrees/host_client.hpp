// The worktree host client: the hosted copy of a repository on the maker's web site (blob write and
// read, folder listing, worktree match).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr const char* kWorktreeHostSignIn = "Sign in at Account to use the Morvet host tree.";

// The fixed origin of the maker's web site, unless a test replaced it.
std::string worktree_host_origin();

// The relative path with '/' separators, or "invalid_path" for ".", ".." or a segment starting ".git".
Result<std::string> normalize_host_path(std::string_view path);
// RFC 3986 unreserved bytes kept, every other byte %XX (upper case).
std::string encode_query_value(std::string_view text);
std::optional<std::string> non_empty_opt_string(const std::optional<std::string>& v);
// The reply's non-empty `error` string, else "http <status>".
std::string host_reply_error_text(long status, std::string_view body);

Result<Json> worktree_host_blob_put(std::string_view path, std::string_view content,
                                    const std::optional<std::string>& content_type);
Result<Json> worktree_host_blob_get(std::string_view repo, std::string_view ref, std::string_view path);
Result<Json> worktree_host_tree(std::string_view repo, std::string_view ref, const std::optional<std::string>& path);
Result<Json> worktree_host_match(const std::optional<std::string>& repo);

}  // namespace morvet
