#include <atomic>
#include <cassert>
#include <future>
#include <thread>

#include "net/client_io.h"

namespace orvane::net {
namespace {

using namespace clientio;

// The dialled socket. Every stream operation runs on io_'s one thread (thread_); the calling
// threads post to it and block on a future. Handlers hold only `this`: the destructor closes
// the socket and joins the thread after the last of them has run, so none outlives the object
// and none ever runs its destructor on the I/O thread.
template <class Next>
class WS final : public DialedWS, public std::enable_shared_from_this<WS<Next>> {
 public:
  // A plain socket needs no trust store loaded: its context only fills a slot.
  explicit WS(const DialOptions& opt)
      : tls_(std::is_same_v<Next, TLSStream> ? ClientContext(opt.tls)
                                             : ssl::context(ssl::context::tls_client)),
        ws_(makeNext()),
        limit_(opt.read_limit) {
    ws_.read_message_max(0);  // see SetReadLimit
    thread_ = std::jthread([this] { io_.run(); });
  }

  ~WS() override {
    Close();
    work_.reset();
    thread_.join();
  }

  // On the I/O thread: everything up to an open WebSocket.
  asio::awaitable<Result<>> Dial(URL u, DialOptions opt, const Limits& limits) {
    if (auto r = co_await Open(ws_.next_layer(), resolver_, u, opt.tls, limits); !r) {
      co_return tl::unexpected(r.error());
    }
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([opt](websocket::request_type& req) {
      req.set(http::field::user_agent, "orvane-remote");
      for (const auto& [k, v] : opt.headers.All()) req.set(k, v);
    }));
    error_code ec;
    websocket::response_type res;
    co_await ws_.async_handshake(res, u.HostHeader(), u.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      Response r;
      r.status = int(res.result_int());
      r.reason = std::string(res.reason());
      co_return Fail("upgrade refused: " + r.StatusText(), StatusKind(r.status));
    }
    if (ec) co_return tl::unexpected(limits.Explain("upgrade with " + limits.HostPort(), ec));
    co_return Result<>{};
  }

  // For the dial: closes whatever it waits on.
  void Abort() {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  asio::io_context& IO() { return io_; }

  // The limit is ours, not the library's: over it, the library would answer with a closing
  // frame (1009) and wait for the peer's, where such a peer is simply dropped.
  void SetReadLimit(size_t limit) override { limit_ = limit; }

  Result<std::string> Read(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    auto st = std::make_shared<ReadState>();
    st->limit = limit_;
    auto f = st->done.get_future();
    asio::dispatch(io_, [this, st] { readSome(st); });
    {
      auto reg = ctx.OnCancel(closer());
      if (auto deadline = ctx.Deadline()) {
        if (f.wait_until(*deadline) == std::future_status::timeout) Close();
      }
      f.wait();
    }
    error_code ec = f.get();
    if (ec == websocket::error::message_too_big) {
      return Fail(Format("message over %d bytes", st->limit), kTooBig);
    }
    if (ec) {
      if (ctx.Done()) return Fail("connection ended", kCancelled);
      if (ec == websocket::error::closed) return Fail("connection closed by the peer");
      return Fail(ErrorText(ec.message()));
    }
    if (!st->text) return Fail("binary message");
    return beast::buffers_to_string(st->buf.data());
  }

  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    return write(text, Clock::now() + limit, nullptr);
  }

  Result<> Write(const Context& ctx, std::string_view text) override {
    return write(text, ctx.Deadline(), &ctx);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(io_, [this] { beast::get_lowest_layer(ws_).close(); });
  }

 private:
  struct ReadState {
    beast::flat_buffer buf;
    size_t limit = 0;
    std::promise<error_code> done;
    bool text = false;
  };

  Next makeNext() {
    if constexpr (std::is_same_v<Next, TLSStream>) {
      return Next(io_, tls_);
    } else {
      return Next(io_);
    }
  }

  // A Context callback that closes this socket if it still exists (it may run on the
  // cancelling thread after the call that registered it has returned).
  std::function<void()> closer() {
    return [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    };
  }

  Result<> write(std::string_view text, std::optional<Clock::time_point> until,
                 const Context* ctx) {
    if (closed_) return Fail("connection closed");
    // Writes are one at a time (WSConn's contract): a second one would corrupt the frames.
    bool was_writing = writing_.exchange(true);
    assert(!was_writing && "DialedWS::Write called while another write runs");
    (void)was_writing;
    auto done = std::make_shared<std::promise<error_code>>();
    auto f = done->get_future();
    asio::dispatch(io_, [this, data = std::string(text), done]() mutable {
      auto owned = std::make_shared<std::string>(std::move(data));
      ws_.text(true);
      ws_.async_write(asio::buffer(*owned),
                      [owned, done](error_code ec, size_t) { done->set_value(ec); });
    });
    bool timed_out = false;
    {
      Context::Registration reg;
      if (ctx) reg = ctx->OnCancel(closer());
      if (until && f.wait_until(*until) == std::future_status::timeout) {
        timed_out = true;
        Close();
      }
      f.wait();
    }
    writing_ = false;
    error_code ec = f.get();
    if (!ec) return {};
    if (timed_out && !ctx) return Fail("write timed out", kTimeout);
    if (ctx && ctx->Done()) return Fail("write cancelled", kCancelled);
    return Fail(ErrorText(ec.message()));
  }

  // On the I/O thread: reads the message's next part, holding at most one byte over the limit.
  void readSome(const std::shared_ptr<ReadState>& st) {
    size_t room = st->limit + 1 - st->buf.size();
    ws_.async_read_some(st->buf, room, [this, st](error_code ec, size_t) {
      if (ec) {
        st->done.set_value(ec);
      } else if (st->buf.size() > st->limit) {
        closed_ = true;
        beast::get_lowest_layer(ws_).close();
        st->done.set_value(websocket::error::message_too_big);
      } else if (!ws_.is_message_done()) {
        readSome(st);
      } else {
        st->text = ws_.got_text();
        st->done.set_value(error_code{});
      }
    });
  }

  // Declared first: the context outlives everything bound to it, and the work guard keeps its
  // thread running between calls.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ssl::context tls_;
  tcp::resolver resolver_{io_};
  websocket::stream<Next> ws_;
  std::atomic<size_t> limit_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
  std::jthread thread_;  // last: joined (by the destructor) before the rest goes
};

template <class Next>
Result<std::shared_ptr<DialedWS>> dial(const Context& ctx, const URL& u, const DialOptions& opt) {
  auto ws = std::make_shared<WS<Next>>(opt);
  // The limits live on the connection's I/O thread like the dial; the cancel callback holds a
  // share of a context of its own only to post into, so it never keeps the connection alive.
  auto limits = std::make_shared<Limits>(ws->IO().get_executor(), u.HostPort(), "dial");
  std::promise<Result<>> done;
  auto f = done.get_future();
  asio::dispatch(ws->IO(), [&] {
    limits->Arm(ctx, opt.limit, [&ws] { ws->Abort(); });
    asio::co_spawn(ws->IO(), ws->Dial(u, opt, *limits), [&](std::exception_ptr e, Result<> r) {
      limits->Finish();
      done.set_value(e ? Fail("dial failed inside the network library") : std::move(r));
    });
  });
  Result<> r;
  {
    std::weak_ptr<Limits> weak = limits;
    std::weak_ptr<WS<Next>> conn = ws;
    auto reg = ctx.OnCancel([weak, conn] {
      if (auto c = conn.lock()) {
        asio::post(c->IO(), [weak] {
          if (auto l = weak.lock()) l->Cancel();
        });
      }
    });
    r = f.get();
  }
  // The limits' timer is bound to the connection's I/O: it goes on that thread, before the
  // connection could.
  std::promise<void> gone;
  asio::dispatch(ws->IO(), [&] {
    limits.reset();
    gone.set_value();
  });
  gone.get_future().get();
  if (!r) return tl::unexpected(r.error());
  return std::shared_ptr<DialedWS>(std::move(ws));
}

}  // namespace

Result<std::shared_ptr<DialedWS>> DialWS(const Context& ctx, const DialOptions& opt) {
  auto u = ORV_TRY(ParseURL(opt.url));
  if (!u.IsWS()) return Fail(Format("%s is not a websocket address", opt.url));
  if (ctx.Done()) return Fail("dial cancelled", kCancelled);
  return u.Secure() ? dial<TLSStream>(ctx, u, opt) : dial<beast::tcp_stream>(ctx, u, opt);
}

}  // namespace orvane::net
