// The least a browser terminal can be: one pseudo-terminal running the shell ($SHELL, else
// /bin/sh), and a WebSocket server on Beast relaying its bytes both ways as binary messages, on one
// event-loop thread. The yardstick of the app's terminal socket in terminal_stream.
//
//   bare_terminal_relay
// Binds 127.0.0.1 on a free port, prints the port on a line of its own, serves one connection and
// ends with it (or with the shell).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WebSocket = beast::websocket::stream<tcp::socket>;

namespace {

// Starts the shell on a new pseudo-terminal of 24x80; the master.
int start_shell() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ::ioctl(master, TIOCSWINSZ, &size);
  const std::string slave_name = ::ptsname(master);
  const char* shell = std::getenv("SHELL");
  const std::string program = shell && *shell ? shell : "/bin/sh";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return master;
}

asio::awaitable<void> pty_to_socket(asio::posix::stream_descriptor& pty, WebSocket& ws) {
  std::string buffer(16384, '\0');
  for (;;) {
    const std::size_t count = co_await pty.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(buffer.data(), count), asio::use_awaitable);
  }
}

asio::awaitable<void> socket_to_pty(asio::posix::stream_descriptor& pty, WebSocket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_await asio::async_write(pty, buffer.data(), asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

}  // namespace

int main() {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    // First, so that the shell inherits nothing of the server.
    const int master = start_shell();
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::posix::stream_descriptor pty(io, master);
    WebSocket ws(acceptor.accept());
    ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.accept();
    auto end = [&io](const std::exception_ptr&) { io.stop(); };
    asio::co_spawn(io, pty_to_socket(pty, ws), end);
    asio::co_spawn(io, socket_to_pty(pty, ws), end);
    io.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bare_terminal_relay: %s\n", error.what());
    return 1;
  }
  return 0;
}
