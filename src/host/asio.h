// host/asio.h: the one way into Boost.Asio and Beast for the few files that talk to sockets.
//
// Boost 1.74's coroutine support uses std::exchange without including <utility>, so it comes
// first. Keep this header out of other headers: it is slow to compile.
#pragma once

// clang-format off
#include <utility>
#include <memory>
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace orvane::net
