// The system's text of an errno value, written in one place.
#pragma once
#include <string>

namespace morvet {

// The system's description of an errno value (the thread-safe form of strerror's text).
std::string errno_text(int err);

}  // namespace morvet
