// Stable display data for tool calls: the per-session identity map, targets, paths and media references.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text_util.hpp"

namespace morvet {

// What the identity map remembers of one tool call.
struct ToolIdentity {
  std::string meta_tool_name;
  std::string given_name;
  std::string given_title;
  std::optional<std::string> input_target;
};

struct ResolvedToolIdentity {
  std::string name;
  std::string title;
  std::string meta_tool_name;
  std::optional<std::string> input_target;
};

struct ToolTargetInfo {
  std::optional<std::string> detail;
  std::optional<std::string> target;
};

struct CanonicalMediaPath {
  std::string path;
  std::string name;
  bool announced = false;
};

// A session remembers at most this many tool-call ids.
inline constexpr size_t kToolIdentityCap = 2000;
// The web domain of the video partner service searched for editor links in tool output.
inline constexpr const char* kVideoPartnerDomain = "vidrel.com";

// Session id to (tool-call id to identity), behind its own mutex; entries are never removed.
class ToolIdentityMap {
 public:
  void record(const std::string& session_id, const std::string& tool_call_id, ToolIdentity identity);
  std::optional<ToolIdentity> find(const std::string& session_id, const std::string& tool_call_id) const;
  size_t size(const std::string& session_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, ToolIdentity>> sessions_;
};

void record_tool_name_from_meta(ToolIdentityMap& map, const std::string& session_id, const std::string& tool_call_id,
                                std::string_view tool_name, std::string_view title, const Json& tool_call);
ResolvedToolIdentity resolve_tool_identity(const ToolIdentityMap& map, const std::string& session_id,
                                           const std::string& tool_call_id, std::string_view tool_name,
                                           std::string_view title);

std::optional<std::string> tool_input_target(const Json& tool_call);
ToolTargetInfo extract_tool_target(const Json& tool_call, std::string_view video_domain = kVideoPartnerDomain);
std::optional<std::string> tool_query_text(const Json& tool_call);
std::optional<std::string> find_url_containing(std::string_view text, std::string_view needle);

std::optional<std::string> normalize_tool_path(std::string_view s);
CanonicalMediaPath canonical_tool_path(std::string_view raw);
bool is_video_path(std::string_view p);
bool is_media_path(std::string_view p);
bool is_local_media_file(std::string_view s);
std::optional<std::string> media_ref_from_value(std::string_view s);
std::optional<std::string> find_media_refs_in_text(std::string_view text);

bool is_terminal_tool_status(std::string_view status);
bool prefer_new_tool_title(std::string_view current, std::string_view candidate);


// A JSON Pointer lookup that never throws; null when the pointer does not resolve.
const Json* json_at_pointer(const Json& value, std::string_view pointer);

}  // namespace morvet
