/*
 * Carries one HTTP/1.1 request and its answer over a plain or TLS connection. Do checks the
 * address and picks the stream type; run sets up an I/O context for this call alone, arms the
 * limits and drives the coroutine exchange on the calling thread until its result is stored. A
 * timeout or cancellation closes the stream under the pending operation, and exchange then asks
 * Limits for the reason to report.
 */
#include "net/client_io.h"

namespace orvane::net {
namespace {

using namespace clientio;

constexpr size_t kHeaderLimit = 64 << 10;

template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, tcp::resolver& resolver, const URL& u,
                                           const Request& req, const Limits& limits) {
  if (auto r = co_await Open(stream, resolver, u, req.tls, limits); !r) {
    co_return tl::unexpected(r.error());
  }
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);

  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(u.target);
  out.version(11);
  // insert keeps repeated names, so a field added twice is sent twice.
  for (const auto& [k, v] : req.headers.All()) out.insert(k, v);
  if (!req.headers.Get("Host")) out.set(http::field::host, u.HostHeader());
  if (!req.headers.Get("User-Agent")) out.set(http::field::user_agent, "orvane-remote");
  out.body() = req.body;
  if (!req.headers.Get("Content-Length")) out.prepare_payload();
  co_await http::async_write(stream, out, on_error);
  if (ec) co_return tl::unexpected(limits.Explain("send to " + limits.HostPort(), ec));

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(req.max_body);
  // An answer to HEAD may state a Content-Length but carries no body; without this the parser
  // would wait for one.
  if (EqualFold(req.method, "HEAD")) parser.skip(true);
  // Part by part, each time checking the cap ourselves: Beast 1.74's parser skips its body
  // limit when it parses eagerly, as its whole-message read does.
  auto over = [&] {
    if (!parser.is_header_done()) return false;
    // A stated length over the cap ends the call before the body is read in full: 2000000 against
    // the default 1048576. Otherwise the bytes received so far are counted, which covers chunked
    // answers; exactly max_body bytes still pass.
    if (auto n = parser.content_length(); n && *n > req.max_body) return true;
    return parser.get().body().size() > req.max_body;
  };
  while (!ec && !parser.is_done() && !over()) {
    co_await http::async_read_some(stream, buf, parser, on_error);
  }
  // A server that ends an answer of unstated length by closing, without TLS's closing alert.
  if (ec == ssl::error::stream_truncated && !parser.is_done()) parser.put_eof(ec);
  // After a truncated TLS stream, put_eof has rewritten ec: cleared if the close properly ended
  // the answer, an error if stated content was still due.
  if (ec == http::error::body_limit || over()) {
    co_return Fail(Format("answer from %s is over %d bytes", limits.HostPort(), req.max_body),
                   kTooBig);
  }
  if (ec) co_return tl::unexpected(limits.Explain("answer from " + limits.HostPort(), ec));

  auto& in = parser.get();
  Response res;
  res.status = int(in.result_int());
  res.reason = std::string(in.reason());
  for (const auto& f : in) {
    res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  res.body = std::move(in.body());
  co_return res;
}

template <class Stream>
Result<Response> run(const Context& ctx, const URL& u, const Request& req) {
  auto io = std::make_shared<asio::io_context>(1);
  auto limits = std::make_shared<Limits>(io->get_executor(), u.HostPort(), "request");
  tcp::resolver resolver(*io);
  // Declared before the stream that is built on it, so it is destroyed after it.
  std::optional<ssl::context> tls;
  std::optional<Stream> stream;
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    tls.emplace(ClientContext(req.tls));
    stream.emplace(*io, *tls);
  } else {
    stream.emplace(*io);
  }
  // Cancelling the resolver ends a pending look-up; closing the socket ends a connect, handshake,
  // write or read.
  limits->Arm(ctx, req.limit, [&] {
    resolver.cancel();
    beast::get_lowest_layer(*stream).close();
  });
  auto reg = clientio::OnCancel(ctx, io, limits);

  Result<Response> result = Fail("request not run");
  asio::co_spawn(*io, exchange(*stream, resolver, u, req, *limits),
                 [&](std::exception_ptr e, Result<Response> r) {
                   // Finish cancels the timer; left pending, it would keep io->run() from
                   // returning until the limit passed.
                   limits->Finish();
                   result = e ? Fail("request failed inside the network library") : std::move(r);
                 });
  io->run();
  return result;
}

}  // namespace

std::string Response::StatusText() const {
  if (!reason.empty()) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(unsigned(status))));
}

Result<Response> Do(const Context& ctx, const Request& req) {
  auto u = ORV_TRY(ParseURL(req.url));
  if (u.IsWS()) return Fail(Format("%s is a websocket address", req.url));
  // An ended Context fails here, before a connection is tried, but a bad address is reported
  // first.
  if (ctx.Done()) return Fail("request cancelled", kCancelled);
  return u.Secure() ? run<TLSStream>(ctx, u, req) : run<beast::tcp_stream>(ctx, u, req);
}

}  // namespace orvane::net
