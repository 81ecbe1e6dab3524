// The system's text of an errno value.
#include "core/errno_text.hpp"

#include <system_error>

namespace morvet {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace morvet
