// The automatic reviewer of tool calls: fixed rules first, then one headless run of the agent CLI.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "permissions/project_permissions.hpp"

namespace morvet {

enum class AutoReviewTier { Rules, Model, Fallback };

struct AutoReviewVerdict {
  std::string reason;
  bool ask = true;
  AutoReviewTier tier = AutoReviewTier::Fallback;
  bool operator==(const AutoReviewVerdict&) const = default;
};

// "Rules", "Model", "Fallback".
std::string auto_review_tier_display(AutoReviewTier tier);
// "rules", "model", "fallback".
std::string auto_review_tier_json(AutoReviewTier tier);

// {"decision":"ask"|"allow","tier":...,"reason":...}
Json auto_review_verdict_json(const AutoReviewVerdict& verdict);

// Yes when the trimmed, lower-cased text names credentials or another tool's home.
bool touches_sensitive_path(std::string_view text);

// The rules tier: a verdict, or none when the next tier should decide. Pure.
std::optional<AutoReviewVerdict> auto_review_rules_tier(std::string_view tool_name, std::string_view command,
                                                        std::string_view target_path, bool outside);

std::string build_auto_review_prompt(std::string_view tool_name, std::string_view command,
                                     std::string_view target_path, const std::optional<std::string>& project_root,
                                     const AutoRunInstructions& instructions);

// The arguments of the headless reviewer run, the prompt after "-p".
std::vector<std::string> auto_review_cli_args(const std::string& prompt);

// Reads the reviewer's answer word from the last line of its output that holds a letter.
AutoReviewVerdict auto_review_verdict_from_output(std::string_view stdout_text);

inline constexpr std::chrono::seconds kAutoReviewLimit{6};

struct AutoReviewRunOptions {
  std::chrono::seconds limit = kAutoReviewLimit;
  // The CLI to run; when unset it is resolved from the settings.
  std::optional<std::filesystem::path> cli_path;
};

// Blocking (up to the limit); never fails: every failure is an ask verdict of the fallback tier.
AutoReviewVerdict run_auto_review_classifier(std::string_view tool_name, std::string_view command,
                                             std::string_view target_path,
                                             const std::optional<std::string>& project_root, bool outside,
                                             const AutoReviewRunOptions& options = {});

}  // namespace morvet
