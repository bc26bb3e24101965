// base/asio.h: the one way into Boost.Asio and Beast for the few files that talk to sockets.
//
// Boost 1.74's coroutine support uses std::exchange without including <utility>, so it comes
// first. Keep this header out of other headers: it is slow to compile.
#pragma once

// clang-format off
#include <utility>
#include <memory>
// clang-format on

// Boost 1.74 looks for coroutine support under clang only through libc++'s
// <experimental/coroutine>; with libstdc++ (the fuzz and sanitizer builds use clang with it) it
// would find none, and the server's coroutines would not compile. The compiler says it has them.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#include <coroutine>
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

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
