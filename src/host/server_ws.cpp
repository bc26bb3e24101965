#include <atomic>

#include "host/server_io.h"

namespace orvane::host::serverio {
namespace {

using WSStream = websocket::stream<TLSStream>;

// The signalling socket over the accepted TLS connection. All stream operations run on the
// connection's strand; the calling task blocks on their completion.
class BeastWS final : public ServerWS, public std::enable_shared_from_this<BeastWS> {
 public:
  BeastWS(std::shared_ptr<asio::io_context> io, TLSStream&& s)
      : io_(std::move(io)), ws_(std::move(s)) {
    ws_.read_message_max(0);  // see SetReadLimit
  }

  error_code Accept(const http::request<http::string_body>& req, const Headers& extra) override {
    beast::get_lowest_layer(ws_).expires_never();
    // Long-lived by design: no idle limit and no pings of our own; the handshake keeps the
    // server's header limit.
    ws_.set_option(
        websocket::stream_base::timeout{kHeaderLimit, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& [k, v] : extra.all()) res.set(k, v);
    }));
    return Await(ws_.get_executor(), [&](auto h) { ws_.async_accept(req, std::move(h)); });
  }

  // The limit is ours, not the library's: over it, the library would answer with a closing
  // frame (1009), where such a peer is simply dropped.
  void SetReadLimit(size_t limit) override {
    RunOn(ws_.get_executor(), [&] { limit_ = limit; });
  }

  Result<std::string> Read(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    auto st = std::make_shared<ReadState>();
    auto f = st->done.get_future();
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st] {
      st->limit = self->limit_;
      self->readSome(st);
    });
    {
      auto reg = ctx.OnCancel([self] { self->Close(); });
      if (auto deadline = ctx.Deadline()) {
        if (f.wait_until(*deadline) == std::future_status::timeout) Close();
      }
      f.wait();
    }
    error_code ec = f.get();
    if (ec) return Fail(ctx.Done() ? std::string("connection ended") : ec.message());
    if (!st->text) return Fail("binary message");
    return beast::buffers_to_string(st->buf.data());
  }

  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    if (closed_) return Fail("connection closed");
    struct State {
      explicit State(const WSStream::executor_type& ex) : timer(ex) {}
      std::string data;
      asio::steady_timer timer;
      std::promise<error_code> done;
    };
    auto st = std::make_shared<State>(ws_.get_executor());
    st->data.assign(text);
    auto f = st->done.get_future();
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st, limit] {
      st->timer.expires_after(limit);
      st->timer.async_wait([self](error_code ec) {
        if (!ec) self->closeNow();
      });
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(st->data), [st](error_code ec, size_t) {
        st->timer.cancel();
        st->done.set_value(ec);
      });
    });
    error_code ec = f.get();
    if (ec) return Fail(ec == asio::error::operation_aborted ? "write timed out" : ec.message());
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  struct ReadState {
    beast::flat_buffer buf;
    size_t limit = 0;
    std::promise<error_code> done;
    bool text = false;
  };

  // On the strand: reads the message's next part, holding at most one byte over the limit.
  void readSome(const std::shared_ptr<ReadState>& st) {
    size_t room = st->limit + 1 - st->buf.size();
    ws_.async_read_some(st->buf, room, [self = shared_from_this(), st](error_code ec, size_t) {
      if (ec) {
        st->done.set_value(ec);
      } else if (st->buf.size() > st->limit) {
        self->closeNow();
        st->done.set_value(websocket::error::message_too_big);
      } else if (!self->ws_.is_message_done()) {
        self->readSome(st);
      } else {
        st->text = self->ws_.got_text();
        st->done.set_value(error_code{});
      }
    });
  }

  // On the strand.
  void closeNow() {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<asio::io_context> io_;  // declared first: outlives the stream
  WSStream ws_;
  std::atomic<bool> closed_{false};
  size_t limit_ = 16 << 20;  // on the strand
};

}  // namespace

std::shared_ptr<ServerWS> NewServerWS(std::shared_ptr<asio::io_context> io, TLSStream&& stream) {
  return std::make_shared<BeastWS>(std::move(io), std::move(stream));
}

}  // namespace orvane::host::serverio
