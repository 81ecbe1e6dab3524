// Where the last run of a polling instance left the platform's queue (Telegram's update offset, Matrix's
// since token), kept for the life of the process, so that the next run of the instance (a reload, a
// restart of the bridge or of its pump) goes on from there and nothing the platform queued between the
// two runs is dropped; the first run in a process starts as its platform's start rule says.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// The position the last run of the instance (of this app home, with this credential) left; none for a
// first run, or when the credential changed (another account's queue).
std::optional<std::string> carried_position(std::string_view instance_id, std::string_view credential);
// Records how far the instance's run has handed on what the platform delivered.
void carry_position(std::string_view instance_id, std::string_view credential, std::string position);

}  // namespace morvet
