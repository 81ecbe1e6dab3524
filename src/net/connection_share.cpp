// The even split of a share of connection places between the servers seated in it.
#include "net/connection_share.hpp"

#include <algorithm>

namespace morvet::net {

size_t ConnectionShare::per_server() const {
  const size_t seats = std::max<size_t>(1, seats_.load(std::memory_order_relaxed));
  return std::max<size_t>(1, total_.load(std::memory_order_relaxed) / seats);
}

}  // namespace morvet::net
