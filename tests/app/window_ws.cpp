// The window's end of /api/stream for the application's tests: app::WS over a Beast client
// WebSocket. All stream operations run on the stream's strand; the calling task blocks on their
// completion.
#include "window_ws.h"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "base/asio.h"
#include "net/strand_wait.h"

namespace orvane::app::testws {

using namespace orvane::net;

namespace {

// Callers block on a future while the work runs on the strand. The handlers hold a shared pointer
// to the object, so it must be owned by a shared_ptr, as Open does. Once closed_ is set, new reads
// and writes fail at once.
class BeastWS final : public WindowWS, public std::enable_shared_from_this<BeastWS> {
 public:
  using WSStream = websocket::stream<beast::tcp_stream>;

  BeastWS(std::shared_ptr<asio::io_context> io, beast::tcp_stream&& s)
      : io_(std::move(io)), ws_(std::move(s)) {
    // Zero turns off Beast's own message limit. The count is kept in readSome instead, which drops
    // the connection without sending a close frame.
    ws_.read_message_max(0);  // see SetReadLimit
  }

  WSStream& stream() { return ws_; }

  // Over the limit the peer is dropped rather than told (1009): both peers are ours or hostile.
  void SetReadLimit(size_t limit) override {
    // limit_ belongs to the strand. A Read copies it when it starts, so a change takes effect with
    // the next Read.
    RunOn(ws_.get_executor(), [&] { limit_ = limit; });
  }

  // Starts the read on the strand and blocks until its promise is set. A cancelled context or a
  // passed deadline closes the whole connection, not just this read, so the socket is of no use
  // afterwards.
  Result<std::string> Read(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    auto st = std::make_shared<ReadState>();
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st] {
      st->limit = self->limit_;
      self->readSome(st);
    });
    {
      auto reg = ctx.OnCancel([self] { self->Close(); });
      if (auto deadline = ctx.Deadline()) {
        // The deadline is watched by this wait. Closing makes the pending read complete with an
        // error, and the second wait collects it, so no read is still running when the function
        // returns.
        if (f.wait_until(*deadline) == std::future_status::timeout) Close();
      }
      f.wait();
    }
    error_code ec = f.get();
    if (ec == websocket::error::message_too_big) return Fail("message too big");
    // Once the context is done, the socket's own error is just a result of the closing, so the
    // caller gets a plain text instead.
    if (ec) return Fail(ctx.Done() ? std::string("connection ended") : ec.message());
    return beast::buffers_to_string(st->buf.data());
  }

  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    if (closed_) return Fail("connection closed");
    struct State {
      explicit State(const typename WSStream::executor_type& ex) : timer(ex) {}
      std::string data;
      asio::steady_timer timer;
      std::promise<error_code> done;
    };
    // Asio does not copy the bytes it sends, so the text is kept in the shared state, which the
    // completion handler holds until the write is over.
    auto st = std::make_shared<State>(ws_.get_executor());
    st->data.assign(text);
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st, limit] {
      // If the timer runs out, closeNow breaks off the pending write, whose handler then reports
      // the error and releases the caller. A write that finishes first cancels the timer, whose
      // handler gets an error code and leaves the connection open.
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

  // Does the closing handshake with code 1000 and waits for it. A peer that does not answer within
  // 2 s is cut off by the timer. Either way the socket is closed on return, and a connection
  // already closed is left as it is.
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
      self->ws_.async_close(websocket::close_code::normal, [self, st, timer](error_code) {
        timer->cancel();
        self->closeNow();
        st->set_value();
      });
    });
    f.wait();
  }

  int closeCode() override {
    int code = 0;
    // The close reason is written by reads on the strand, so it is fetched there too.
    RunOn(ws_.get_executor(), [&] { code = int(ws_.reason().code); });
    return code;
  }

  void Close() override {
    // The flag is set here, before the strand gets to the socket, so later calls fail straight
    // away, and a second Close does nothing. It does not wait, which lets a cancel callback use
    // it.
    if (closed_.exchange(true)) return;
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  struct ReadState {
    beast::flat_buffer buf;
    size_t limit = 0;
    std::promise<error_code> done;
  };

  // On the strand: reads the message's next part, holding at most one byte over the limit.
  void readSome(const std::shared_ptr<ReadState>& st) {
    // With a limit of 10 and 10 bytes held, the room is 1: an eleventh byte proves the message too
    // long, while a message of exactly 10 still passes. The room cannot reach 0, because a buffer
    // over the limit ends the read below.
    size_t room = st->limit + 1 - st->buf.size();
    ws_.async_read_some(st->buf, room,
                        [self = this->shared_from_this(), st](error_code ec, size_t) {
                          if (ec) {
                            st->done.set_value(ec);
                          } else if (st->buf.size() > st->limit) {
                            // Closed before the promise is set, so the caller finds the connection
                            // closed as soon as its Read returns.
                            self->closeNow();
                            st->done.set_value(websocket::error::message_too_big);
                          } else if (!self->ws_.is_message_done()) {
                            self->readSome(st);
                          } else {
                            st->done.set_value(error_code{});
                          }
                        });
  }

  // On the strand.
  void closeNow() {
    // Set here as well, since the timers and the size check come here without going through
    // Close(). Closing the stream makes pending operations complete with an error, which is what
    // frees blocked callers.
    closed_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<asio::io_context> io_;  // declared first: outlives the stream
  WSStream ws_;
  std::atomic<bool> closed_{false};
  // 16 MiB unless a test sets another limit.
  size_t limit_ = 16 << 20;  // on the strand
};

}  // namespace

struct IO::Impl {
  // The work guard keeps run() going while no socket has anything to do. The thread is the last
  // member, so it starts after the context exists and is joined before the context goes.
  Impl() : io(std::make_shared<asio::io_context>()), work(asio::make_work_guard(*io)) {
    thread = std::jthread([this] { io->run(); });
  }
  // stop() makes run() return even with operations pending, and their handlers are not run then.
  // No Read or Write may still be waiting when the IO is destroyed.
  ~Impl() {
    work.reset();
    io->stop();
  }
  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::jthread thread;
};

IO::IO() : impl_(std::make_unique<Impl>()) {}
IO::~IO() = default;

std::shared_ptr<WindowWS> Open(IO& io, int port, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               int* status) {
  beast::tcp_stream stream(asio::make_strand(*io.impl_->io));
  error_code ec;
  stream.socket().connect({asio::ip::make_address_v4("127.0.0.1"), uint16_t(port)}, ec);
  if (ec) return nullptr;
  auto ws = std::make_shared<BeastWS>(io.impl_->io, std::move(stream));
  // Adds the fields to the upgrade request. The list is captured by value, since the stream keeps
  // the decorator.
  ws->stream().set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  ec = Await(ws->stream().get_executor(),
             [&](auto h) { ws->stream().async_handshake(res, host, target, std::move(h)); });
  // Stored before the error check: a refused upgrade is an error of the handshake, but its answer,
  // such as 403, is already in res. If the TCP connection fails earlier, status is left untouched.
  if (status) *status = int(res.result_int());
  if (ec) return nullptr;
  return ws;
}

// Text that is not JSON gives a discarded value instead of an exception.
nlohmann::json Next(WS& w, std::chrono::seconds limit) {
  Context ctx = Context::WithTimeout(Context(), limit);
  auto m = w.Read(ctx);
  return m ? nlohmann::json::parse(*m, nullptr, false)
           : nlohmann::json{{"read", m.error().message()}};
}

}  // namespace orvane::app::testws
