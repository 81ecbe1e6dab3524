// Probes of a provider's HTTP endpoint: reachability, the model list and a DeepSeek balance.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr const char* DEEPSEEK_API_HOST = "api.deepseek.com";
inline constexpr std::chrono::seconds PING_TIMEOUT{12};
inline constexpr std::chrono::seconds LIST_MODELS_TIMEOUT{20};
inline constexpr std::chrono::seconds BALANCE_TIMEOUT{15};

Result<std::string> models_url_for(std::string_view base_url);
std::string balance_host_of(std::string_view base_url);
std::string balance_url_for(std::string_view base_url);
// is_available and the balance list.
Result<std::pair<bool, Json>> parse_balance_response(std::string_view body);
std::optional<std::string> balance_field_text(const Json& object, const char* key);

// The command replies. A saved key is only sent to the saved provider's own origin.
Result<Json> probe_ping(std::optional<std::string> base_url, std::optional<std::string> api_key,
                        std::optional<std::string> provider_id, std::chrono::milliseconds limit = PING_TIMEOUT);
Result<Json> probe_list_models(std::string base_url, std::optional<std::string> api_key,
                               std::optional<std::string> provider_id,
                               std::chrono::milliseconds limit = LIST_MODELS_TIMEOUT);
Result<Json> probe_balance(std::optional<std::string> base_url, std::optional<std::string> api_key,
                           std::optional<std::string> provider_id, std::chrono::milliseconds limit = BALANCE_TIMEOUT);

}  // namespace morvet
