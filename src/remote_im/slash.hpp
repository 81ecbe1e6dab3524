// Chat slash commands ("/p 2", "/status", "/compact note"): the parsed command and its parser.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

struct SlashCommand {
  enum class Kind { Help, New, Whoami, Status, Compact, Context, Stop, Account, Project, Resume, Unknown };
  Kind kind = Kind::Unknown;
  // Compact: the note; Account, Project, Resume: the query (absent when none was typed); Unknown: the
  // normalised command name (possibly empty).
  std::optional<std::string> arg;
  bool operator==(const SlashCommand&) const = default;
};

// The command a message text holds, or none when it is not a command.
std::optional<SlashCommand> parse_slash(std::string_view text);

// "Status", "Project { query: 2 }", "Unknown { raw: x }": how log lines show a command.
std::string slash_command_log_text(const SlashCommand& command);

}  // namespace morvet
