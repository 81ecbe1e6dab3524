// The shared runtime's Asio event loop, for the few modules that serve sockets themselves.
#pragma once
#include <boost/asio/io_context.hpp>

namespace morvet::runtime {

// The event context, run by the runtime's event threads.
boost::asio::io_context& io_context();

}  // namespace morvet::runtime
