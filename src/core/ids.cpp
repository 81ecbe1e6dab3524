// Version-4 UUIDs from the operating system's random source.
#include "core/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace morvet {

std::string make_uuid_v4() {
  // random_generator draws from the OS source (getrandom) and sets the version and variant bits.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace morvet
