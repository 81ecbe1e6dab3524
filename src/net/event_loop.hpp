// The shared runtime's Asio event loop, for the few modules that serve sockets themselves: the whole type of
// the context that net/runtime.hpp's io_context() gives.
#pragma once
#include <boost/asio/io_context.hpp>

#include "net/runtime.hpp"
