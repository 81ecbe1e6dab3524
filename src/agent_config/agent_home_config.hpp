// The agent home's config.toml: where it is, the shared-mode write guard, and line-based key editors.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr const char* kSharedConfigRefusal =
    "shared session mode: agent-home config.toml writes refused (never rewrite ~/.morvet)";

// <app home>/agent-home/config.toml; creates nothing.
fs::path agent_home_config_path();

// The config.toml the agent of this session data mode reads ("shared" matched exactly).
fs::path agent_config_toml_path(std::string_view session_data_mode);

// The private agent home's config.toml, or the refusal when the mode (trimmed, any ASCII case) is
// "shared".
Result<fs::path> resolve_agent_home_config_for_write(std::string_view session_data_mode);

// Sets `key = value` at top level; the value is inserted as given (already rendered). A value holding
// a control character (a line break among them) is written as a TOML basic string instead, so it can
// never end the line.
std::string upsert_toml_top_level_key(std::string_view text, std::string_view key, std::string_view value);

// Sets `key = value` inside the table `[section]`; with `quote` the value is written as a TOML basic
// string (a verbatim value holding a control character too).
std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quote);

// Sets `key = value` inside the table `[ui]`; with `quoted` the value is written as a TOML basic string.
std::string upsert_toml_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted);

// A TOML basic string: the value between double quotes with backslash, double quote and control
// characters escaped, so it can never end the line or open a table.
std::string toml_basic_string(std::string_view value);

// One read-edit-write cycle of a config file, serialised with every other cycle on the same path in
// this process; every writer of the agent's config.toml goes through it. A missing file edits the
// empty text; a file that exists but cannot be read, or is not UTF-8, is reported and left untouched.
// The new text goes to a temporary file in the same folder, renamed over the old one (mode 0600; a
// link is written through). Errors: "read config: <reason>" (the file is left alone), or the text of
// `write_error_prefix` followed by the reason.
Status edit_agent_config_file(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                              std::string_view write_error_prefix = "");

// The shared step of the switches mirrored at the top of config.toml: nothing in "shared" mode
// (trimmed, any ASCII case; gives nullopt), else the keys set in order with one read and one write.
// Errors: "create agent-home: <reason>", "write config: <reason>", or the read refusal.
Result<std::optional<fs::path>> sync_top_level_config_keys(
    std::string_view session_data_mode, const std::vector<std::pair<std::string, std::string>>& keys);

// The shared step of the switches mirrored into a table: nothing when the mode is exactly "shared"
// (gives nullopt), else `key = value` set inside `[section]`; bare system reasons as errors.
Result<std::optional<fs::path>> sync_section_config_key(std::string_view session_data_mode, std::string_view section,
                                                        std::string_view key, std::string_view value);


}  // namespace morvet
