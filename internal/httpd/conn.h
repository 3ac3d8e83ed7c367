// The hand-over of a connection from the HTTP server to the WebSocket code.
// Includes Asio and Beast: only for server.cpp and websocket.cpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "internal/base/context.h"
#include "internal/httpd/httpd.h"

namespace varnok::httpd::detail {

// A connection taken away from the HTTP server for another protocol. The
// socket's executor is the connection's strand.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::empty_body> request;  // the header that asked for it
  base::Context context;  // the request's context: ends at Stop or when the handler returns
  base::CancelFunc cancel;
};

// Takes the connection of the request that w answers. Fails when w is not the
// server's own writer, when a response has already been sent, or when the
// connection is gone. Called on the handler's thread; blocks briefly.
[[nodiscard]] base::Result<Hijacked> Hijack(ResponseWriter& w);

}  // namespace varnok::httpd::detail
