/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls over an accepted plain or
 * TLS connection. A calling thread dispatches work to the stream's strand and waits on a future
 * that the completion handler fulfils, so calls that wait for stream I/O must not run on that
 * strand, which they would block. Reads gather a message part by part under a size limit kept
 * here; writes and the normal close race a timer. Expired timers, cancelled reads and oversized
 * messages end in closeNow, which closes the socket so that pending operations complete with an
 * error and release their waiters.
 */
#include <atomic>

#include "net/server_io.h"

namespace orvane::net::serverio {
namespace {

// All stream operations run on the connection's strand; the calling task blocks on their
// completion.
template <class Stream>
class BeastWS final : public AcceptedWS, public std::enable_shared_from_this<BeastWS<Stream>> {
 public:
  BeastWS(std::shared_ptr<asio::io_context> io, Stream&& s, const WSSettings& settings)
      : io_(std::move(io)), ws_(std::move(s)), settings_(settings), limit_(settings.read_limit) {
    ws_.read_message_max(0);  // see SetReadLimit
  }

  error_code Accept(const http::request<http::string_body>& req, const Headers& extra) override {
    // The WebSocket layer's timeouts take over from here; an expiry left running on the tcp_stream
    // could cut the session off midway.
    beast::get_lowest_layer(ws_).expires_never();
    if (settings_.idle_ping) {
      ws_.set_option(
          websocket::stream_base::timeout{settings_.handshake_limit, *settings_.idle_ping, true});
    } else {
      ws_.set_option(websocket::stream_base::timeout{settings_.handshake_limit,
                                                     websocket::stream_base::none(), false});
    }
    if (!extra.All().empty()) {
      // The stream stores the decorator, so it owns a copy of extra. set replaces a field of the
      // same name: the last value of a repeated name wins.
      ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [k, v] : extra.All()) res.set(k, v);
      }));
    }
    return Await(ws_.get_executor(), [&](auto h) { ws_.async_accept(req, std::move(h)); });
  }

  // The limit is ours, not the library's: over it, the library would answer with a closing
  // frame (1009), where such a peer is simply dropped.
  void SetReadLimit(size_t limit) override {
    RunOn(ws_.get_executor(), [&] { limit_ = limit; });
  }

  Result<Message> ReadMessage(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    auto st = std::make_shared<ReadState>();
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st] {
      // Taken once per message: a SetReadLimit during a read applies from the next message.
      st->limit = self->limit_;
      self->readSome(st);
    });
    {
      auto reg = ctx.OnCancel([self] { self->Close(); });
      if (auto deadline = ctx.Deadline()) {
        if (f.wait_until(*deadline) == std::future_status::timeout) Close();
      }
      // Close only starts the abort, so the read's own completion is awaited in either case; the
      // block keeps reg alive until then.
      f.wait();
    }
    error_code ec = f.get();
    std::string_view kind = ec == websocket::error::message_too_big ? kTooBig : "";
    if (ec) return Fail(ctx.Done() ? std::string("connection ended") : ec.message(), kind);
    return Message{beast::buffers_to_string(st->buf.data()), st->text};
  }

  Result<std::string> Read(const Context& ctx) override {
    auto m = ReadMessage(ctx);
    if (!m) return tl::unexpected(m.error());
    // The message is already consumed and the connection stays open.
    if (!m->text) return Fail("binary message");
    return std::move(m->data);
  }

  Result<> WriteMessage(const Message& m, std::chrono::milliseconds limit) override {
    if (closed_) return Fail("connection closed");
    struct State {
      explicit State(const typename WSStream::executor_type& ex) : timer(ex) {}
      std::string data;
      asio::steady_timer timer;
      std::promise<error_code> done;
    };
    // The completion handler holds st, keeping the data and timer alive during the write. The
    // timer's handler takes self instead, since holding st would make a cycle through the timer.
    auto st = std::make_shared<State>(ws_.get_executor());
    st->data = m.data;
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    bool text = m.text;
    asio::dispatch(ws_.get_executor(), [self, st, limit, text] {
      st->timer.expires_after(limit);
      st->timer.async_wait([self](error_code ec) {
        if (!ec) self->closeNow();
      });
      self->ws_.text(text);
      self->ws_.async_write(asio::buffer(st->data), [st](error_code ec, size_t) {
        st->timer.cancel();
        st->done.set_value(ec);
      });
    });
    error_code ec = f.get();
    if (ec) return Fail(ec == asio::error::operation_aborted ? "write timed out" : ec.message());
    return {};
  }

  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    return WriteMessage(Message{std::string(text), true}, limit);
  }

  void CloseNormal() override {
    if (closed_) return;
    auto self = this->shared_from_this();
    auto st = std::make_shared<std::promise<void>>();
    auto f = st->get_future();
    asio::dispatch(ws_.get_executor(), [self, st] {
      auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor());
      timer->expires_after(std::chrono::seconds(2));
      timer->async_wait([self](error_code ec) {
        if (!ec) self->closeNow();
      });
      // The handler's copy of timer keeps it alive after this lambda returns; destroying it would
      // cancel the two-second limit. The socket is closed whether or not the handshake succeeded.
      self->ws_.async_close(websocket::close_code::normal, [self, st, timer](error_code) {
        timer->cancel();
        self->closeNow();
        st->set_value();
      });
    });
    f.wait();
  }

  void Close() override {
    // One caller wins the exchange. New reads and writes fail from then on, though the socket may
    // close a little later on the strand.
    if (closed_.exchange(true)) return;
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  using WSStream = websocket::stream<Stream>;
  struct ReadState {
    beast::flat_buffer buf;
    size_t limit = 0;
    std::promise<error_code> done;
    bool text = false;
  };

  // On the strand: reads the message's next part, holding at most one byte over the limit.
  void readSome(const std::shared_ptr<ReadState>& st) {
    // With a limit of 10 and 7 bytes held, room is 4: an eleventh byte proves the message too long
    // without buffering the rest.
    size_t room = st->limit + 1 - st->buf.size();
    ws_.async_read_some(st->buf, room,
                        [self = this->shared_from_this(), st](error_code ec, size_t) {
                          if (ec) {
                            st->done.set_value(ec);
                          } else if (st->buf.size() > st->limit) {
                            // Closed before the promise is set, so the woken reader already finds
                            // closed_ true.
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
    // Timers and oversized reads get here without Close having set the flag.
    closed_ = true;
    auto& low = beast::get_lowest_layer(ws_);
    if (settings_.close_shutdown) {
      error_code ignored;
      low.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Cancels the pending operations, whose handlers then fulfil the promises callers wait on.
    low.close();
  }

  std::shared_ptr<asio::io_context> io_;  // declared first: outlives the stream
  WSStream ws_;
  WSSettings settings_;
  std::atomic<bool> closed_{false};
  size_t limit_;  // on the strand
};

}  // namespace

std::shared_ptr<AcceptedWS> NewServerWS(std::shared_ptr<asio::io_context> io, PlainStream&& s,
                                        const WSSettings& settings) {
  // Must be owned by a shared_ptr: reads, writes and closes call shared_from_this.
  return std::make_shared<BeastWS<PlainStream>>(std::move(io), std::move(s), settings);
}

std::shared_ptr<AcceptedWS> NewServerWS(std::shared_ptr<asio::io_context> io, TLSStream&& s,
                                        const WSSettings& settings) {
  return std::make_shared<BeastWS<TLSStream>>(std::move(io), std::move(s), settings);
}

}  // namespace orvane::net::serverio
