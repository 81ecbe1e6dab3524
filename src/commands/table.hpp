// The front-end's command table: every command name, whether it runs in place, its state objects and its
// keyed arguments with their types.
#pragma once
#include <span>
#include <string_view>
#include <vector>

namespace morvet {

// Record: a JSON object read by its owner's field rules; Ident: one of a fixed set of identifier strings.
enum class ArgType { Str, Bool, U16, U32, U64, F64, StrList, Map, Any, Record, RecordList, Ident, IdentList };

// The managed state objects that commands take, by kind.
enum class StateKind { SessionManager, Mirror, Voice, RemoteIm };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;
  std::string_view record;  // the record's (or identifier set's) name for Record, RecordList, Ident, IdentList
};

struct StateSpec {
  std::string_view key;
  StateKind kind;
};

struct CommandSpec {
  std::string_view name;
  bool sync;
  std::vector<StateSpec> states;
  std::vector<ArgSpec> args;
};

// All commands, sorted by name.
std::span<const CommandSpec> command_table();

// Exact, byte-for-byte lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

// The identifiers an Ident argument may take, in their declared order; empty for an unknown name.
std::span<const std::string_view> identifier_variants(std::string_view name);

// Whether the record's own reader also takes its positional form (a JSON array of its fields).
bool record_reads_positional_form(std::string_view record);

}  // namespace morvet
