// Parsing chat slash commands: Unicode-trimmed, ASCII-lower-cased names, bot suffixes cut.
#include "remote_im/slash.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/text_util.hpp"

namespace morvet {

namespace {
using Kind = SlashCommand::Kind;

struct SlashName {
  std::string_view name;
  Kind kind;
};

constexpr std::array<SlashName, 23> kSlashNames{{
    {"help", Kind::Help},       {"start", Kind::Help},       {"?", Kind::Help},         {"h", Kind::Help},
    {"new", Kind::New},         {"reset", Kind::New},        {"whoami", Kind::Whoami},  {"id", Kind::Whoami},
    {"status", Kind::Status},   {"compact", Kind::Compact},  {"context", Kind::Context}, {"ctx", Kind::Context},
    {"stop", Kind::Stop},       {"cancel", Kind::Stop},      {"account", Kind::Account}, {"accounts", Kind::Account},
    {"switch", Kind::Account},  {"quota", Kind::Account},    {"usage", Kind::Account},  {"project", Kind::Project},
    {"p", Kind::Project},       {"resume", Kind::Resume},    {"r", Kind::Resume},
}};

bool keeps_argument(Kind k) {
  return k == Kind::Compact || k == Kind::Account || k == Kind::Project || k == Kind::Resume;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Help: return "Help";
    case Kind::New: return "New";
    case Kind::Whoami: return "Whoami";
    case Kind::Status: return "Status";
    case Kind::Compact: return "Compact";
    case Kind::Context: return "Context";
    case Kind::Stop: return "Stop";
    case Kind::Account: return "Account";
    case Kind::Project: return "Project";
    case Kind::Resume: return "Resume";
    case Kind::Unknown: break;
  }
  return "Unknown";
}
}  // namespace

std::optional<SlashCommand> parse_slash(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  const std::string_view body = t.substr(1);
  std::string_view name = body;
  std::string_view arg;
  for (size_t i = 0; i < body.size(); i += utf8_char_len(body, i)) {
    if (size_t n = leading_space_len(body.substr(i))) {
      name = body.substr(0, i);
      arg = trim_unicode(body.substr(i + n));
      break;
    }
  }
  std::string lower = ascii_lower(name);
  if (size_t at = lower.find('@'); at != std::string::npos) lower.resize(at);
  for (const auto& entry : kSlashNames) {
    if (entry.name != lower) continue;
    SlashCommand c{entry.kind, std::nullopt};
    if (keeps_argument(entry.kind) && !arg.empty()) c.arg = std::string(arg);
    return c;
  }
  return SlashCommand{Kind::Unknown, std::move(lower)};
}

std::string slash_command_log_text(const SlashCommand& c) {
  std::string_view field = c.kind == Kind::Compact   ? "note"
                           : c.kind == Kind::Unknown ? "raw"
                           : keeps_argument(c.kind)  ? "query"
                                                     : "";
  if (field.empty()) return std::string(kind_name(c.kind));
  return fmt::format("{} {{ {}: {} }}", kind_name(c.kind), field, c.arg ? *c.arg : std::string("None"));
}

}  // namespace morvet
