// Finding a file named loosely by the agent: suffix candidates, a bounded tree search, wildcard lookup.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

inline constexpr size_t kTreeSearchBudgetPath = 30000;
inline constexpr size_t kTreeSearchBudgetBare = 50000;
inline constexpr size_t kMaxSuffixComponents = 5;

// Trailing component sequences of a path, longest first (at most five components).
std::vector<std::string> path_suffix_candidates(std::string_view path);

// The one file below `root` matching the longest unambiguous suffix of `target`, if any.
std::optional<std::filesystem::path> find_in_project_tree(const std::filesystem::path& root, std::string_view target);

// One regular file in base/<folders> whose name matches the wildcard last component.
std::optional<std::filesystem::path> glob_in_dir(const std::filesystem::path& base, std::string_view pattern);

// Whole-name wildcard match: '?' one byte, '*' any run of bytes.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace morvet
