// The agent home's config.toml: where it is, the shared-mode write guard, and line-based key editors.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_config/toml_lines.hpp"
#include "core/file_io.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr const char* kSharedConfigRefusal =
    "shared session mode: agent-home config.toml writes refused (never rewrite ~/.morvet)";

// The refusal of the allowlisted-key editors in the shared mode; editors append " <subject>" when they have one.
inline constexpr const char* kSharedModeEditRefusal =
    "shared session mode: agent-home config.toml is not the live MORVET_HOME; switch to independent to edit";

// The one shared-mode rule: the mode, trimmed, equals "shared" in any ASCII case.
bool is_shared_session_mode(std::string_view session_data_mode);
// "shared" or "independent" by that rule.
std::string_view session_mode_word(std::string_view session_data_mode);

// <app home>/agent-home; creates nothing.
fs::path app_agent_home_dir();

// <app home>/agent-home/config.toml; creates nothing.
fs::path agent_home_config_path();

// The config.toml the agent of this session data mode reads (the shared-mode rule above).
fs::path agent_config_toml_path(std::string_view session_data_mode);

// The private agent home's config.toml, or the refusal when the mode (trimmed, any ASCII case) is
// "shared".
Result<fs::path> resolve_agent_home_config_for_write(std::string_view session_data_mode);

// One key a sync sets: at top level (an empty table) or inside `[table]`; the value as given (already
// rendered), or with `quote` as a TOML basic string. A replaced key line of a table leaves the text
// ending as it did, or with `replace_ends_with_lf` always with a line feed (the [ui] editor's rule).
struct ConfigKeyWrite {
  std::string table;
  std::string key;
  std::string value;
  bool quote = false;
  bool replace_ends_with_lf = false;
};

// What a line edit of config.toml gives: the new text, and its document when the edit kept one (its
// lines inside values known without a parse).
// An edit held back (a table the app cannot add to) gives the text read and why.
struct ConfigEdit {
  std::string text;
  std::optional<TomlDocument> doc;
  std::optional<std::string> held_back;
};

// The keys set in order on the document's lines, each as its one-key editor below sets it on the text
// the one before left; the document is not parsed again.
ConfigEdit upsert_toml_keys(const TomlDocument& doc, const std::vector<ConfigKeyWrite>& keys);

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

// One read-edit-write cycle of a config file, the careful edit of a file (core/careful_edit) with its
// text's line document, serialised with every other careful edit of the same path in this process;
// every writer of the agent's config.toml goes through it. A missing file edits the
// empty text; a file that exists but cannot be read, or is not UTF-8, is reported and left untouched.
// The new text goes to a temporary file in the same folder, renamed over the old one (mode 0600; a
// link is written through, its target keeping its bits and, where this process may give it, its
// owner). Other processes write the file too (the user's editor, the agent CLI, a
// program writing its output into it), so the cycle never goes on from a file that is not at rest: one
// read torn (fewer or more bytes than the file held at its opening), another file or size than the
// read before, or modification or change times within the rest window (file_rest_timing) unless this
// process's last edit left the file so, is read again once the window has passed. A file that came to
// rest empty or no TOML after such a change is left as it is (a writer may fill it after a longer
// pause): the cycle writes nothing, logs it and fails, and a later cycle, of the file at rest, writes. Just before the
// rename the file must still be the one read (inode, size, change and modification time), else the cycle starts again
// from what the other writer saved. Nor is a file renamed over while another process holds it open for writing
// or mapped writable (core/file_writers): such a writer may be in a pause of any length, and its next bytes
// would go to the replaced file. One cycle waits at most the timing's bound, then gives up with a log line and the
// other writer's bytes kept; a cycle within a bound of one that gave up so does not wait again. Errors: "read config:
// <reason>" (the file is left alone), or the text of `write_error_prefix` followed by the reason ("<name> left as it
// is: ..." when it held back).
Status edit_agent_config_file(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                              std::string_view write_error_prefix = "");
// The same cycle for an edit that may decline: nothing (std::nullopt) leaves the file as it is, unwritten.
Status edit_agent_config_file_if(const fs::path& path,
                                 const std::function<std::optional<std::string>(const std::string&)>& edit,
                                 std::string_view write_error_prefix = "");
// The same cycle handing the edit the text's line document too, built with the cycle's one TOML parse
// (none when the same large bytes were read or written a moment ago). In all three a linked .toml whose
// target is no TOML (a script of the user's) is not the user's config: held back, left as it is.
Status edit_agent_config_lines_if(
    const fs::path& path, const std::function<std::optional<ConfigEdit>(const std::string&, const TomlDocument&)>& edit,
    std::string_view write_error_prefix = "");

// The same cycle for a document the app writes whole (the table in core/careful_edit.hpp names the
// owner of each file the cycle writes): `whole` gives it from the text read (any bytes,
// UTF-8 or not: the file is the app's; nothing leaves the file unwritten), and a file that holds it
// already is not written again. A link leads to the user's own file, never replaced by the document:
// `in_users` gets its text and gives it with the app's keys set inside, every other byte kept (nothing:
// no write), or an error; without `in_users`, or on its error, the file is left as it is, logged, and
// "<prefix><name> left as it is: it leads to <target>, the user's own file: <why>" returned.
Status write_agent_owned_file(const fs::path& path,
                              const std::function<std::optional<std::string>(const std::string&)>& whole,
                              const std::function<Result<std::optional<std::string>>(const std::string&)>& in_users,
                              std::string_view write_error_prefix = "");

// The keys set in one cycle of the mode's private config.toml (nothing in the shared mode: nullopt);
// a text that holds them all already is not written. Errors: the read refusal, "create agent-home:
// <reason>" and the write failure after `write_error_prefix` (with an empty prefix both bare).
Result<std::optional<fs::path>> sync_agent_config_keys(std::string_view session_data_mode,
                                                       const std::vector<ConfigKeyWrite>& keys,
                                                       std::string_view write_error_prefix = "");

// What one sync sets and says: its keys in order and its info line (the path follows " → "; none when empty).
struct SyncedKeys {
  std::vector<ConfigKeyWrite> keys;
  std::string log_target;
  std::string log_line;
};

// The syncs' keys set in one edit of the mode's private config.toml (nothing in the shared mode), then
// each sync's line logged. A text that holds every key already is not written. Errors as
// sync_agent_config_keys gives them.
Status sync_agent_config_switches(std::string_view session_data_mode, const std::vector<SyncedKeys>& syncs,
                                  std::string_view write_error_prefix);

// Equal component by component, or after each side is canonicalised (a side that cannot be stands for itself).
bool is_same_path(const fs::path& a, const fs::path& b);

// Lets exactly the agent-home config.toml through (and only in the agent home); gives that path.
// Errors: "path not allowed: only agent-home config.toml may be edited (<allowed>)", "path not under agent-home".
Result<fs::path> guard_agent_home_config_path(const fs::path& path);

// At most this many bytes of config.toml are read for a view.
inline constexpr size_t kConfigReadCap = 262144;
struct CappedConfigText {
  std::string text;
  bool exists = false;
};
// The first kConfigReadCap bytes as UTF-8 (invalid sequences replaced), with a truncation line when the
// file is larger; a missing, unreadable or non-regular file gives ("", false).
CappedConfigText read_config_text_capped(const fs::path& path);

// The value of a `key = value` line: a TOML string's text; else the inside of a quoted value, or the text
// before '#', trimmed.
std::string toml_value_text(std::string_view value);
// true/false, quoted or not, in any letter case; anything else gives nullopt.
std::optional<bool> parse_toml_bool(std::string_view value);

// Masks secret-bearing lines and vendor tokens of configuration text with "[REDACTED]".
std::string redact_config_secrets(std::string_view text);

// One line of config text by the view scan rules: the table it lies in (nullopt before the first header),
// and for a key line its key and value, both trimmed.
struct ConfigScanLine {
  std::optional<std::string> table;
  std::string key;
  std::string value;
};
// The key lines of the text, in order (comments, headers, blank lines and lines without '=' carry nothing).
// With `empty_header_is_top`, a header whose name is empty puts the following lines back at top level.
std::vector<ConfigScanLine> scan_config_lines(std::string_view text, bool empty_header_is_top = false);

// The patch steps every allowlisted-key editor follows: the shared-mode refusal (with `subject`), the
// guard, the folder, one locked atomic read-edit-write in which `edit` changes the text; `warn_on_redacted`
// is logged when the text on disk already holds "[REDACTED]". Gives the path written.
Result<fs::path> patch_agent_home_config(std::string_view session_data_mode, std::string_view subject,
                                         std::string_view warn_on_redacted,
                                         const std::function<std::string(const std::string&)>& edit);

}  // namespace morvet
