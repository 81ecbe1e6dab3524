// The front-end's command table: every command name, whether it runs in place, its state objects and its
// keyed arguments with their types.
#pragma once
#include <span>
#include <string_view>
#include <vector>

namespace morvet {

enum class ArgType { Str, Bool, U16, U32, U64, F64, StrList, Map, Any, Record, RecordList };

// The managed state objects that commands take, by kind.
enum class StateKind { SessionManager, Mirror, Voice, RemoteIm };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;
  std::string_view record;  // the record's name for Record and RecordList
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

}  // namespace morvet
