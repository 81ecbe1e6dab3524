// The system's text of an errno value, written in one place.
#pragma once
#include <string>

namespace morvet {

// The system's description of an errno value (the thread-safe form of strerror's text).
std::string errno_text(int err);

// Throws what a start that could not be made throws where a caller catches the standard library's own (a
// std::system_error, as a thread's start throws): `what`, then the errno value's text in the same words.
[[noreturn]] void throw_errno_error(int err, const std::string& what);

}  // namespace morvet
