// The system's text of an errno value.
#include "core/errno_text.hpp"

#include <system_error>

namespace morvet {

std::string errno_text(int err) { return std::generic_category().message(err); }

void throw_errno_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace morvet
