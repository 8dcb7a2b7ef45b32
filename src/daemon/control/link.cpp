/*
 * Keeps the daemon connected to the hosted control service over a WebSocket, as control.json
 * describes. spawn starts supervise on a fresh strand; supervise restarts run whenever it ends or
 * throws; run reads control.json, waits while it is absent, and calls connect, backing off after
 * failures. connect builds a plain or TLS Connection and serve_and_drop runs serve, which opens
 * the socket under a watchdog, starts read_frames, exchanges hello and welcome, then answers
 * frames and timer ticks taken from the connection's one event queue. Each state change is written
 * to the host's status record.
 */
#include "daemon/control/link.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/folder_entry_watch.hpp"
#include "async/signal_queue.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "json/codec.hpp"
#include "persistence/state_file.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

namespace zorvane::daemon::control {

namespace {

namespace asio = async::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Largest message read from the service, 16 MiB; open applies it through read_message_max, so a
// longer message fails the read and ends the connection.
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

std::string whole_seconds(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

using async::sleep_for;

// ---- what reaches the serving loop ------------------------------------------------------

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close } kind;
  std::string text;
};
struct StreamEnded {};
struct StreamFailed {
  std::string why;
};
// Snapshot, Reread and Silence repeat once the service has welcomed the daemon; WelcomeTimeout
// fires once, during the handshake.
enum class Tick { Snapshot, Reread, Silence, WelcomeTimeout };
using Event = std::variant<Frame, StreamEnded, StreamFailed, Tick>;

// A send cut short by the service closing the connection.
struct PeerClosed : util::Error {
  PeerClosed() : util::Error("control closed the connection") {}
};

// The parts of a ws(s) URL a connection needs.
struct Endpoint {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// Splits a URL made by websocket_endpoint into what the resolver, the Host header and the upgrade
// request need.
Endpoint parse_endpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw util::Error("invalid control URL: " + parsed.error().message());
  Endpoint endpoint;
  endpoint.secure = parsed->scheme() == "wss";
  endpoint.host = std::string(parsed->encoded_host());
  // The encoded form of an IPv6 literal keeps its brackets, which the resolver cannot take, so the
  // bare address is used instead.
  if (parsed->host_type() == boost::urls::host_type::ipv6) endpoint.host = parsed->host_ipv6_address().to_string();
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.secure ? "443" : "80");
  // The Host header keeps the URL's own form, brackets and any explicit port included; a default
  // port is not added.
  endpoint.host_header = std::string(parsed->encoded_host_and_port());
  endpoint.target = std::string(parsed->encoded_resource());
  if (endpoint.target.empty()) endpoint.target = "/";
  return endpoint;
}

// ---- one connection ---------------------------------------------------------------------

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One WebSocket connection and what shares its lifetime. It is held by shared_ptr because
// read_frames and each watchdog run as detached coroutines that can outlive the step that spawned
// them.
template <class Socket>
struct Connection {
  template <class... A>
  explicit Connection(std::shared_ptr<void> keep, const asio::any_io_executor& executor, A&&... args)
      : keep(std::move(keep)), ws(executor, std::forward<A>(args)...), events(executor) {}

  // What the socket refers to (the TLS context); destroyed after it.
  std::shared_ptr<void> keep;
  Socket ws;
  // Frames and ticks; ticks that fall due while the loop is busy are skipped rather than queued.
  async::SignalQueue<Event> events;
  beast::flat_buffer buffer;
  // Set once the service's close frame or the stream's end has been read: a send that fails
  // after it failed because of it.
  std::atomic<bool> peer_closed = false;
  bool ended = false;

  void drop() {
    if (ended) return;
    ended = true;
    events.close();
    // No close frame: the socket simply goes.
    beast::error_code ignored;
    // Shutting down and closing the socket fails the read pending in read_frames, which ends that
    // coroutine.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

// Reads every frame and hands it to the loop; control frames arrive through the callback.
template <class Socket>
async::Task<void> read_frames(std::shared_ptr<Connection<Socket>> conn) {
  // Runs until the first read error; every outcome becomes one event, so serve learns of the
  // stream's end through the same queue as data.
  for (;;) {
    auto [ec, size] = co_await conn->ws.async_read(conn->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == ssl::error::stream_truncated) {
      // These errors are an orderly end of the stream (close handshake, EOF, TLS close without
      // notify), so the peer is marked closed and later send failures report PeerClosed.
      conn->peer_closed = true;
      conn->events.send(StreamEnded{});
      co_return;
    }
    if (ec) {
      conn->events.send(StreamFailed{ec.message()});
      co_return;
    }
    // The message is copied out and then consumed, leaving the buffer empty for the next read.
    Frame frame{conn->ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                beast::buffers_to_string(conn->buffer.data())};
    conn->buffer.consume(size);
    conn->events.send(std::move(frame));
  }
}

// Drops the socket when `timer` fires first.
template <class Socket>
async::Task<void> watch(std::shared_ptr<Connection<Socket>> conn, std::shared_ptr<asio::steady_timer> timer,
                        std::shared_ptr<bool> fired) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancelled timer gives an error here: the step finished first and nothing is closed.
  if (ec) co_return;
  *fired = true;
  beast::error_code ignored;
  // Closing the lowest-layer socket fails whatever the step awaits on it, so the step returns.
  beast::get_lowest_layer(conn->ws).socket().close(ignored);
}

// Runs `step` with a watchdog that drops the socket when it is not done within `limit`; true
// when the watchdog fired.
template <class Socket, class Step>
async::Task<bool> within(std::shared_ptr<Connection<Socket>> conn, std::chrono::milliseconds limit, Step step) {
  // The watchdog and the step both run on this coroutine's executor; fired tells only whether the
  // timer closed the socket, and the step reports its own errors through what it captures.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto fired = std::make_shared<bool>(false);
  asio::co_spawn(executor, watch(conn, timer, fired), asio::detached);
  co_await step();
  timer->cancel();
  co_return *fired;
}

// Encodes the message and writes it as one text frame under a watchdog, turning each way it can
// fail (timeout, a close by the service, a write error) into a util::Error.
template <class Socket>
async::Task<void> send(std::shared_ptr<Connection<Socket>> conn, control_plane::DaemonMessage message,
                       std::chrono::milliseconds limit) {
  std::string text;
  try {
    text.reserve(128);
    text = control_plane::encode_daemon_message(message);
  } catch (const std::exception& error) {
    // The encoder and the allocator report through the standard library's types.
    throw util::Error(std::string("failed to encode control message: ") + error.what());
  }
  beast::error_code failure;
  // The write's error is captured rather than thrown, so the three failures can be told apart
  // after within returns.
  auto writing = [&]() -> async::Task<void> {
    conn->ws.text(true);
    auto [ec, written] = co_await conn->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    failure = ec;
  };
  const bool timed_out = co_await within(conn, limit, writing);
  // A timed-out write also leaves an error in failure; the timeout is checked first, so it is the
  // one reported.
  if (timed_out) throw util::Error("control send timed out after " + whole_seconds(limit) + " seconds");
  // Reading the service's close ends a write in flight; the close is the reason, not the write.
  if (failure && conn->peer_closed) throw PeerClosed();
  if (failure) throw util::Error("failed to send control message: " + failure.message());
}

async::Task<void> set_status(ControlHost& host, daemon_api::protocol::ControlConnectionState state,
                             std::optional<std::string> error) {
  auto guard = co_await host.status().write();
  guard->set_state(state, std::move(error), util::now_ms());
}

async::Task<void> record_contact(ControlHost& host) {
  auto guard = co_await host.status().write();
  guard->contact(util::now_ms());
}

std::optional<ControlConfig> read_control(const daemon_api::paths::DaemonPaths& paths) {
  return persistence::read_json<ControlConfig>(paths.control());
}

// Actions that change what the snapshot reports; after their result is sent, serve sends a fresh
// snapshot at once instead of waiting for the next tick.
bool asks_for_snapshot(const control_plane::ControlAction& action) {
  return std::holds_alternative<control_plane::Refresh>(action) ||
         std::holds_alternative<control_plane::StopRuntime>(action) ||
         std::holds_alternative<control_plane::StopRun>(action) ||
         std::holds_alternative<control_plane::AddRunRoot>(action);
}

// Opens the TCP connection, TLS when asked, and the WebSocket upgrade.
template <class Socket>
async::Task<void> open(std::shared_ptr<Connection<Socket>> conn, const Endpoint& endpoint,
                       const std::string& authorization) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
  // Each failing step throws system_error; serve's opening step catches it and reports its message
  // as "could not connect".
  if (resolve_error) throw beast::system_error(resolve_error);
  auto [connect_error, connected] =
      co_await beast::get_lowest_layer(conn->ws).async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (connect_error) throw beast::system_error(connect_error);
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto& tls = conn->ws.next_layer();
    beast::error_code address_error;
    // make_address succeeds only for an IP literal, so address_error is set exactly when the host
    // is a name.
    asio::ip::make_address(endpoint.host, address_error);
    // Server name indication for names only, never for an address.
    if (address_error && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
      // SSL_set_tlsext_host_name gives 0 on failure; the code at the head of OpenSSL's error queue
      // becomes the thrown error.
      throw beast::system_error(
          beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // Besides the chain check that verify_peer asks for, the certificate must match the host.
    tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
    auto [handshake_error] =
        co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) throw beast::system_error(handshake_error);
  }
  conn->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.set(beast::http::field::authorization, authorization);
  }));
  conn->ws.read_message_max(kMessageLimit);
  auto [upgrade_error] =
      co_await conn->ws.async_handshake(endpoint.host_header, endpoint.target, asio::as_tuple(asio::use_awaitable));
  if (upgrade_error) throw beast::system_error(upgrade_error);
}

// Runs one connection from open to end. It throws util::Error on every failure and returns
// normally only when control.json turns out changed, gone or unreadable, so run reads it again and
// reconnects.
template <class Socket>
async::Task<void> serve(std::shared_ptr<ControlHost> host, ControlConfig config, LinkTiming timing,
                        std::shared_ptr<Connection<Socket>> conn, Endpoint endpoint, std::string authorization) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  std::optional<std::string> open_failure;
  auto opening = [&]() -> async::Task<void> {
    try {
      co_await open(conn, endpoint, authorization);
    } catch (const beast::system_error& error) {
      open_failure = error.code().message();
    }
  };
  // A timeout is reported even when the open also failed, because the watchdog closing the socket
  // is what made it fail.
  if (co_await within(conn, timing.connect_timeout, opening)) {
    throw util::Error("connection timed out after " + whole_seconds(timing.connect_timeout) + " seconds");
  }
  if (open_failure) throw util::Error("could not connect: " + *open_failure);

  // The callback lives in the connection's socket, so the connection outlives it.
  conn->ws.control_callback(
      [events = conn->events.sender(), self = conn.get()](websocket::frame_type kind, beast::string_view payload) {
        // A close frame marks the peer closed before its event reaches the loop, so a send racing
        // with it reports PeerClosed.
        if (kind == websocket::frame_type::close) self->peer_closed = true;
        const Frame::Kind frame_kind = kind == websocket::frame_type::ping   ? Frame::Kind::Ping
                                       : kind == websocket::frame_type::pong ? Frame::Kind::Pong
                                                                             : Frame::Kind::Close;
        events(Frame{frame_kind, std::string(payload)});
      });
  // The reader starts only after the callback is set, so no control frame is read without it.
  asio::co_spawn(executor, read_frames(conn), asio::detached);

  try {
    co_await send(conn, control_plane::make_hello(host->daemon_id(), config.connection_id, config.label),
                  timing.send_timeout);
  } catch (const PeerClosed&) {
    throw util::Error("control closed during handshake");
  }

  conn->events.add_once(Tick::WelcomeTimeout, timing.welcome_timeout);
  for (bool welcomed = false; !welcomed;) {
    std::optional<Event> first = co_await conn->events.next();
    if (!first) throw util::Error("control closed during handshake");
    if (std::holds_alternative<Tick>(*first)) {
      if (std::get<Tick>(*first) == Tick::WelcomeTimeout) throw util::Error("control handshake timed out");
      continue;
    }
    if (std::holds_alternative<StreamEnded>(*first)) throw util::Error("control closed during handshake");
    if (auto* failed = std::get_if<StreamFailed>(&*first))
      throw util::Error("control handshake failed: " + failed->why);
    const Frame& frame = std::get<Frame>(*first);
    // The first frame after the hello must be the text welcome; any other kind ends the handshake.
    if (frame.kind != Frame::Kind::Text) throw util::Error("control returned an invalid handshake");
    // A frame that does not decode and a decoded message other than Welcome both count as a
    // rejection.
    try {
      welcomed = std::holds_alternative<control_plane::Welcome>(control_plane::decode_control_message(frame.text));
    } catch (const json::DecodeError&) {
      welcomed = false;
    }
    if (!welcomed) throw util::Error("control rejected the daemon handshake");
  }

  co_await set_status(*host, daemon_api::protocol::ControlConnectionState::Connected, std::nullopt);
  // Any frame from the service resets this; each Silence tick compares against it.
  SteadyClock::time_point last_message = SteadyClock::now();
  // Each now, then every period.
  conn->events.add_tick(Tick::Snapshot, timing.snapshot_period, /*first_now=*/true);
  conn->events.add_tick(Tick::Reread, timing.reread_period, /*first_now=*/true);
  conn->events.add_tick(Tick::Silence, timing.silence_check, /*first_now=*/true);

  // Takes a fresh snapshot from the host for this connection id and sends it; used by the Snapshot
  // tick and after commands that change state.
  auto send_snapshot = [&]() -> async::Task<void> {
    control_plane::DaemonSnapshot snapshot = co_await host->snapshot(config.connection_id);
    co_await send(conn, control_plane::DaemonMessage(std::move(snapshot)), timing.send_timeout);
  };

  for (;;) {
    std::optional<Event> event = co_await conn->events.next();
    if (!event || std::holds_alternative<StreamEnded>(*event)) throw util::Error("control closed the connection");
    if (auto* failed = std::get_if<StreamFailed>(&*event)) throw util::Error("control stream failed: " + failed->why);
    if (const Tick* tick = std::get_if<Tick>(&*event)) {
      // The handshake's one-shot timer can still fire after the welcome; it is ignored here.
      if (*tick == Tick::WelcomeTimeout) continue;
      if (*tick == Tick::Snapshot) {
        co_await send_snapshot();
      } else if (*tick == Tick::Reread) {
        std::optional<ControlConfig> now;
        bool readable = true;
        try {
          auto read = [paths = host->paths()] { return read_control(paths); };
          // The file is read on the host's blocking executor through run_blocking, not on this
          // one.
          now = co_await async::run_blocking(host->blocking(), std::move(read));
        } catch (const util::Error&) {
          readable = false;  // the worker loop reads it again and reports it
        }
        // Returning normally is how the link reconnects: serve_and_drop drops the socket, and run
        // reads the file again and starts over with what it finds.
        if (!readable || !now || *now != config) co_return;
      } else if (SteadyClock::now() - last_message > timing.silence_limit) {
        throw util::Error("control received no server messages for " + whole_seconds(timing.silence_limit) +
                          " seconds");
      }
      continue;
    }
    const Frame& frame = std::get<Frame>(*event);
    last_message = SteadyClock::now();
    // Every frame, control frames included, counts as contact before its kind is looked at.
    co_await record_contact(*host);
    if (frame.kind == Frame::Kind::Close) throw util::Error("control closed the connection");
    // Binary, ping and pong frames only refresh the silence clock.
    if (frame.kind != Frame::Kind::Text) continue;
    control_plane::ControlMessage message;
    try {
      message = control_plane::decode_control_message(frame.text);
    } catch (const json::DecodeError& error) {
      throw util::Error(std::string("invalid control message: ") + error.what());
    }
    // Only Ping and ControlCommand are acted on; other decoded messages are passed over.
    if (std::holds_alternative<control_plane::Ping>(message)) {
      co_await send(conn, control_plane::DaemonMessage(control_plane::Pong{}), timing.send_timeout);
    } else if (auto* command = std::get_if<control_plane::ControlCommand>(&message)) {
      const bool then_snapshot = asks_for_snapshot(command->action);
      ActionOutcome outcome = co_await host->execute(command->action);
      control_plane::CommandResult result;
      result.command_id = command->command_id;
      // ok holds exactly when the outcome has no error; the error text becomes the message, and
      // output is sent only on success.
      result.ok = !outcome.error.has_value();
      result.message = std::move(outcome.error);
      if (result.ok) result.output = std::move(outcome.output);
      co_await send(conn, control_plane::DaemonMessage(std::move(result)), timing.send_timeout);
      // The result goes out before the snapshot, so the service sees the command answered first.
      if (then_snapshot) co_await send_snapshot();
    }
  }
}

// Serves one connection and drops it however serving ended.
template <class Socket>
async::Task<void> serve_and_drop(std::shared_ptr<ControlHost> host, ControlConfig config, LinkTiming timing,
                                 std::shared_ptr<Connection<Socket>> conn, Endpoint endpoint,
                                 std::string authorization) {
  // Drops the socket whether serve returned or threw, so the reader and any watchdog see it
  // closed; the exception passes on unchanged.
  try {
    co_await serve(std::move(host), std::move(config), timing, conn, std::move(endpoint), std::move(authorization));
  } catch (...) {
    conn->drop();
    throw;
  }
  conn->drop();
}

// Keeps run alive for the daemon's lifetime. run's loop never returns normally, so either way it
// ends is logged, published as Retrying and followed by a restart after worker_restart.
async::Task<void> supervise(std::shared_ptr<ControlHost> host, LinkTiming timing, LinkLog log) {
  for (;;) {
    std::string text;
    try {
      co_await run(host, timing, log);
      text = "cloud connection worker stopped unexpectedly";
    } catch (const std::exception& error) {
      // Whatever escaped the worker, the standard library's and Boost's errors included.
      text = std::string("cloud connection worker panicked: ") + error.what();
    }
    log(text);
    co_await set_status(*host, daemon_api::protocol::ControlConnectionState::Retrying, text);
    co_await sleep_for(timing.worker_restart);
  }
}

}  // namespace

void log_to_stderr(const std::string& text) { std::fprintf(stderr, "zorvane daemon: %s\n", text.c_str()); }

// Builds the Bearer value for the Authorization header. Control bytes other than tab, and DEL, are
// refused because an HTTP header value cannot hold them; bytes from 0x80 up pass.
std::string authorization_value(std::string_view token) {
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      throw util::Error("control token is not a valid HTTP header value");
    }
  }
  return "Bearer " + std::string(token);
}

// supervise and everything it awaits run on one fresh strand of executor.
void spawn(asio::any_io_executor executor, std::shared_ptr<ControlHost> host, LinkTiming timing, LinkLog log) {
  asio::co_spawn(async::new_strand(executor), supervise(std::move(host), timing, std::move(log)), asio::detached);
}

// Reads control.json, then waits for it or connects, forever. backoff doubles after each failed
// connect and goes back to backoff_start after a connection that ended normally; waits, when
// given, is told each pause before it is slept.
async::Task<void> run(std::shared_ptr<ControlHost> host, LinkTiming timing, LinkLog log, WaitObserver waits) {
  std::chrono::milliseconds backoff = timing.backoff_start;
  auto pause = [&](std::chrono::milliseconds delay) -> async::Task<void> {
    if (waits) waits(delay);
    co_await sleep_for(delay);
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Whether to watch the folder for control.json: at start, and again after the file was found
  // gone.
  bool watch_folder = true;
  for (;;) {
    // While control.json is absent the loop sleeps until its folder says it came. The watch opens
    // before the read, so a file written just after the read still ends the wait.
    std::optional<async::FolderEntryWatch> appearance;
    if (watch_folder) {
      const std::filesystem::path& file = host->paths().control();
      appearance = async::FolderEntryWatch::open(executor, file.parent_path(), file.filename());
    }
    std::optional<ControlConfig> config;
    std::optional<std::string> unreadable;
    try {
      auto read = [paths = host->paths()] { return read_control(paths); };
      config = co_await async::run_blocking(host->blocking(), std::move(read));
    } catch (const util::Error& error) {
      unreadable = std::string("invalid control configuration: ") + error.what();
    }
    // An unreadable file is read again after invalid_wait, not on a folder change.
    if (unreadable) {
      log(*unreadable);
      co_await set_status(*host, daemon_api::protocol::ControlConnectionState::Retrying, unreadable);
      co_await pause(timing.invalid_wait);
      continue;
    }
    if (!config) {
      co_await set_status(*host, daemon_api::protocol::ControlConnectionState::NotConfigured, std::nullopt);
      if (appearance) {
        co_await appearance->changed();
      } else if (!watch_folder) {
        watch_folder = true;  // gone just now: look again at once, watching the folder
      } else {
        // Its folder cannot be watched (not made yet): look again after a while.
        co_await pause(timing.absent_wait);
      }
      continue;
    }
    // No watch is kept while a configuration exists; if the file later goes, the absent branch
    // sets watch_folder again and loops at once.
    watch_folder = false;
    co_await set_status(*host, daemon_api::protocol::ControlConnectionState::Connecting, std::nullopt);
    auto connecting = [&]() { return connect(host, *config, timing); };
    const async::Attempt<void> served = co_await async::attempt<util::Error>(connecting);
    // A connection that ended normally, because its configuration changed, resets the backoff and
    // reads the file again at once.
    if (served) {
      backoff = timing.backoff_start;
      continue;
    }
    log("control connection failed: " + served.failure());
    co_await set_status(*host, daemon_api::protocol::ControlConnectionState::Retrying, served.failure());
    co_await pause(backoff);
    // Example: with backoff_start 1 s and backoff_max 30 s, failed attempts pause 1, 2, 4, 8, 16,
    // 30, 30 s.
    backoff = std::min(backoff * 2, timing.backoff_max);
  }
}

async::Task<void> connect(std::shared_ptr<ControlHost> host, ControlConfig config, LinkTiming timing) {
  // The URL and token checks throw util::Error before any socket exists.
  const std::string url = websocket_endpoint(config.url, config.connection_id);
  Endpoint endpoint = parse_endpoint(url);
  std::string authorization = authorization_value(config.token);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (endpoint.secure) {
    // The context outlives the stream: both belong to the connection's frame.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
    context->set_verify_mode(ssl::verify_peer);
    // The context is passed twice: as keep, so it lives as long as the connection, and as the TLS
    // stream's context.
    auto conn = std::make_shared<Connection<TlsSocket>>(context, executor, *context);
    co_await serve_and_drop(host, std::move(config), timing, conn, std::move(endpoint), std::move(authorization));
  } else {
    auto conn = std::make_shared<Connection<PlainSocket>>(nullptr, executor);
    co_await serve_and_drop(host, std::move(config), timing, conn, std::move(endpoint), std::move(authorization));
  }
}

}  // namespace zorvane::daemon::control
