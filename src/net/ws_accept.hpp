// The WebSocket handshake on an HTTP connection the server has read a request from (Boost inside:
// included only by the HTTP server).
#pragma once
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/ws_server.hpp"

namespace morvet::net {

// Answers the handshake of `request` on `stream` (the transport's own refusal when it is not a valid
// one) and hands the open connection to `upgrade.on_open`.
void accept_websocket(boost::beast::tcp_stream stream,
                      boost::beast::http::request<boost::beast::http::string_body> request, WsUpgrade upgrade);

}  // namespace morvet::net
