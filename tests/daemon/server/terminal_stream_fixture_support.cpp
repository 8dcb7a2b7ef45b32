/*
 * Client and fixture helpers for terminal stream tests. StreamClient reads frames from a blocking
 * socket with poll-based time-outs. next is the primitive, expect turns end of stream into an
 * error, until and until_output loop over expect under one shared deadline, and closes drains
 * frames until end of stream. TerminalStreamFixture runs handler and registry coroutines to
 * completion with run, records each terminal it creates so the destructor can stop them, and
 * attach serves a stream on one end of a socketpair while the test holds the other.
 * welcomed_stream and attached_stream instead connect to a live daemon socket and do the hello
 * exchange first.
 */
#include "daemon_api/protocol/frame_json.hpp"
#include "json/codec.hpp"
#include "terminal_stream_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zorvane::daemon::server::test {

namespace asio = async::asio;
using Clock = std::chrono::steady_clock;

// ---- StreamClient ----

std::optional<Received> StreamClient::next(std::chrono::milliseconds limit) {
  pollfd entry{fd_.get(), POLLIN, 0};
  // Both poll's 0 (time-out) and -1 (error) throw. The limit is narrowed to int milliseconds, so
  // the 20 s default becomes 20000.
  const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  if (ready <= 0) throw std::runtime_error("timed out waiting for a frame from the daemon");
  // An empty result means the daemon closed its end, reported as nullopt rather than as an error.
  std::optional<daemon_api::protocol::Frame> frame = daemon_api::protocol::read_frame(fd_.get());
  if (!frame) return std::nullopt;
  Received out{frame->kind, std::move(frame->payload), std::nullopt};
  // Only JSON frames are decoded into a Response; terminal bytes and screen frames keep their raw
  // payload.
  if (out.kind == daemon_api::protocol::FrameKind::Json)
    out.response = json::decode<daemon_api::protocol::Response>(out.payload);
  return out;
}

Received StreamClient::expect(std::chrono::milliseconds limit) {
  std::optional<Received> frame = next(limit);
  if (!frame) throw std::runtime_error("the daemon closed the connection");
  return std::move(*frame);
}

std::vector<Received> StreamClient::until(const std::function<bool(const Received&)>& done,
                                          std::chrono::milliseconds limit) {
  // The deadline is fixed once, so limit bounds the whole loop rather than each frame: with 20 s
  // and a first frame after 3 s, about 17 s remain for the rest.
  const auto deadline = Clock::now() + limit;
  std::vector<Received> frames;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is clamped to zero, so past the deadline poll returns at once and expect
    // throws unless a frame is already waiting.
    frames.push_back(expect(std::max(left, std::chrono::milliseconds(0))));
    if (done(frames.back())) return frames;
  }
}

std::vector<Received> StreamClient::until_output(std::string_view text, std::chrono::milliseconds limit) {
  std::string seen;
  return until(
      [&](const Received& frame) {
        // seen accumulates across frames, so text split over two byte frames, such as "mark" then
        // "42", still matches "mark42".
        if (frame.bytes()) seen += frame.payload;
        return seen.find(text) != std::string::npos;
      },
      limit);
}

bool StreamClient::closes(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Unlike expect, next returns nullopt at end of stream, which is the success case here. Frames
    // before it are skipped.
    try {
      if (!next(left)) return true;
    } catch (const std::runtime_error&) {
      // next's time-out error means the connection stayed open, so it is reported as false rather
      // than thrown.
      return false;
    }
  }
}

void StreamClient::send(daemon_api::protocol::RequestId id, daemon_api::protocol::RequestBody body) {
  const daemon_api::protocol::Request request{std::move(id), std::move(body)};
  daemon_api::protocol::write_json(fd_.get(), request);
}

void StreamClient::send_frame(daemon_api::protocol::FrameKind kind, std::string_view payload) {
  daemon_api::protocol::write_frame(fd_.get(), kind, payload);
}

std::optional<std::string> Attachment::finish() {
  // A stream still running after kDeadline fails the test instead of blocking it.
  if (result.wait_for(kDeadline) != std::future_status::ready) {
    throw std::runtime_error("the terminal stream did not end");
  }
  return result.get();
}

// ---- TerminalStreamFixture ----

TerminalStreamFixture::TerminalStreamFixture() {
  // A known shell whose login profile stays quiet.
  environment_.set("SHELL", "/bin/sh").set("HOME", dir.path().string());
}

// Each started terminal is stopped inside its own try, so one failure neither skips the rest nor
// escapes the destructor.
TerminalStreamFixture::~TerminalStreamFixture() {
  for (const auto& terminal : started_) {
    try {
      terminal->stop();
    } catch (const std::exception&) {
    }
  }
}

daemon_api::protocol::RuntimeDescriptor TerminalStreamFixture::create_terminal(std::optional<std::string> command,
                                                                               std::uint16_t rows, std::uint16_t cols) {
  daemon_api::protocol::CreateTerminalRequest request{dir.path().string(), std::nullopt, std::move(command), rows,
                                                      cols};
  const HandlerResult result = run(handle_create_terminal(state, request));
  const auto created = answer<daemon_api::protocol::CreateTerminalResponse>(result);
  // Only a terminal the registry actually returns is recorded for stopping at teardown.
  if (auto runtime = terminal(created.runtime.runtime_id)) started_.push_back(std::move(runtime));
  return created.runtime;
}

std::shared_ptr<terminal::TerminalRuntime> TerminalStreamFixture::terminal(const std::string& runtime_id) {
  return run(state->runtimes.terminal(runtime_id));
}

std::optional<daemon_api::protocol::RuntimeDescriptor> TerminalStreamFixture::descriptor(
    const std::string& runtime_id) {
  return run(state->runtimes.descriptor(runtime_id));
}

std::vector<daemon_api::protocol::RuntimeDescriptor> TerminalStreamFixture::runtimes() {
  return run(state->runtimes.snapshot());
}

void TerminalStreamFixture::insert_descriptor(daemon_api::protocol::RuntimeDescriptor descriptor) {
  run(state->runtimes.insert(std::move(descriptor)));
}

Attachment TerminalStreamFixture::attach(daemon_api::protocol::AttachTerminalRequest request,
                                         daemon_api::protocol::RequestId request_id) {
  int fds[2];
  // CLOEXEC keeps both ends from leaking into the shells the terminals spawn.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  Stream daemon_end(io);
  // fds[0] now belongs to the daemon-side stream and fds[1] to the client's UniqueFd, so each end
  // is closed by its own owner.
  daemon_end.assign(asio::local::stream_protocol(), fds[0]);
  Attachment attachment;
  attachment.client = std::make_unique<StreamClient>(util::UniqueFd(fds[1]));
  // use_future makes result ready with serve_terminal_stream's return value (nullopt or a failure
  // text), which finish waits on.
  attachment.result =
      asio::co_spawn(io, serve_terminal_stream(state, std::move(daemon_end), std::move(request_id), std::move(request)),
                     asio::use_future);
  return attachment;
}

daemon_api::protocol::AttachTerminalRequest TerminalStreamFixture::request(
    const std::string& runtime_id, daemon_api::protocol::TerminalPresentation presentation, bool read_only) {
  daemon_api::protocol::AttachTerminalRequest r;
  r.runtime_id = runtime_id;
  r.read_only = read_only;
  r.presentation = presentation;
  return r;
}

std::optional<terminal::TerminalEvent> TerminalStreamFixture::next_event(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto wait = [](SharedState s,
                 std::chrono::milliseconds limit) -> async::Task<std::optional<terminal::TerminalEvent>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The receive races a timer. With the || operator the variant's index 0 means the event
    // arrived first; the timer winning yields nullopt.
    auto outcome = co_await (s->terminal_events.recv() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
  };
  return run(wait(state, limit));
}

std::uint64_t announced_sequence(const Received& frame) {
  // Only a JSON frame answering the terminal-output id carries a sequence, so any other frame
  // throws with its payload.
  if (!frame.is(daemon_api::protocol::kTerminalOutputId))
    throw std::runtime_error("not an output announcement: " + frame.payload);
  return std::get<daemon_api::protocol::TerminalOutput>(frame.response->body).sequence;
}

std::unique_ptr<StreamClient> welcomed_stream(const std::filesystem::path& socket) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialized, so the bytes after the copied path stay zero.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to " + socket.string());
  }
  auto client = std::make_unique<StreamClient>(std::move(fd));
  client->send("hello-1", daemon_api::protocol::RequestBody{daemon_api::protocol::Hello::current("stream-test", "0")});
  // The first frame must answer "hello-1"; the daemon serves nothing else on the connection before
  // that exchange.
  if (!client->expect().is("hello-1")) throw std::runtime_error("the daemon did not welcome the client");
  return client;
}

std::unique_ptr<StreamClient> attached_stream(const std::filesystem::path& socket, const std::string& runtime_id,
                                              daemon_api::protocol::TerminalPresentation presentation, bool read_only,
                                              std::optional<std::uint64_t> after_sequence) {
  // The attach answer is left unread, so the caller sees it as its first frame.
  std::unique_ptr<StreamClient> client = welcomed_stream(socket);
  daemon_api::protocol::AttachTerminalRequest request;
  request.runtime_id = runtime_id;
  request.read_only = read_only;
  request.presentation = presentation;
  request.after_sequence = after_sequence;
  client->send("attach-1", daemon_api::protocol::RequestBody{request});
  return client;
}

std::string output_of(const std::vector<Received>& frames) {
  std::string out;
  for (const Received& frame : frames) {
    // Only terminal-bytes frames count; JSON announcements and screen frames are skipped.
    if (frame.bytes()) out += frame.payload;
  }
  return out;
}

}  // namespace zorvane::daemon::server::test
