#include "agent_control/relay/tcp_to_unix_relay.hpp"

#include "daemon_api/client/unix_connect.hpp"
#include "utf8/utf8.hpp"
#include "util/accept_loop.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/no_follow.hpp"
#include "util/peer_owner.hpp"
#include "util/thread.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

namespace zorvane::agent_control::relay {

namespace fs = std::filesystem;
namespace client = daemon_api::client;

struct TcpToUnixRelay::Running {
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::optional<util::Thread> accept_thread;
  std::uint16_t port = 0;
};

namespace {

constexpr std::chrono::seconds kRelayConnectLimit{2};
constexpr std::size_t kCopyBuffer = 8192;

// The socket file a relay was set up for, held open: the agent may change what its name holds, but
// not this file. Shared by the accept thread and every connection thread that may still connect,
// so a descriptor number is never reused under them.
struct PinnedSocket {
  // The socket's folder, reached from the root without following a link.
  util::UniqueFd folder;
  // The socket file itself (O_PATH), never a link.
  util::UniqueFd file;
  std::string name;
  std::string shown;
  dev_t device = 0;
  ino_t inode = 0;
};

bool still_in_place(const PinnedSocket& pinned) {
  struct stat now {};
  return ::fstatat(pinned.folder.get(), pinned.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == pinned.device && now.st_ino == pinned.inode;
}

// Connects to the pinned file, never to its name. The kernel resolves "/proc/self/fd/N" to the file
// the descriptor holds and finds a Unix socket by that file's inode, so whatever is put at the name
// (a link to the daemon's socket, another socket) is out of reach, even when the swap falls between
// still_in_place and this connect: that check only makes a swap a refusal that is logged; this
// connect is what closes the race. The path is short whatever the folder's length.
util::UniqueFd connect_pinned(const PinnedSocket& pinned) {
  return client::connect_unix_direct("/proc/self/fd/" + std::to_string(pinned.file.get()),
                                     client::Clock::now() + kRelayConnectLimit);
}

// Copies until end of stream or an error, then ends the writing side of `to`.
void copy_stream(int from, int to) {
  char buffer[kCopyBuffer];
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    try {
      util::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)));
    } catch (const util::IoError&) {
      break;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void forward(util::UniqueFd tcp, const PinnedSocket& pinned) {
  if (!still_in_place(pinned)) {
    std::cerr << "nested environment relay refused a connection: " << pinned.shown
              << " no longer holds the socket the relay was set up for" << std::endl;
    return;
  }
  util::UniqueFd unix_side;
  try {
    unix_side = connect_pinned(pinned);
    // The environment's socket sits in a directory the agent controls: only a server of this user
    // is reached.
    client::require_peer_is_current_user(unix_side.get());
  } catch (const util::IoError&) {
    return;
  }
  const int tcp_fd = tcp.get();
  const int unix_fd = unix_side.get();
  std::optional<util::Thread> upstream;
  try {
    upstream =
        util::Thread::start("zorvane-unix-http-upstream", 0, [tcp_fd, unix_fd] { copy_stream(tcp_fd, unix_fd); });
  } catch (const util::IoError&) {
    return;
  }
  copy_stream(unix_fd, tcp_fd);
  (void)upstream->join();
}

void accept_connections(int listener, const std::shared_ptr<const PinnedSocket>& pinned,
                        const std::shared_ptr<std::atomic<bool>>& stop_requested) {
  const auto serve = [&](util::UniqueFd connection) {
    // The environment acts for this user alone: another user's connection is closed unread.
    if (const util::PeerCheck peer = util::check_peer(connection.get()); !util::admitted(peer)) {
      std::cerr << "nested environment relay: " << util::refusal_text(peer) << std::endl;
      return;
    }
    try {
      util::Thread::start("zorvane-unix-http-connection", 0, [connection = std::move(connection), pinned]() mutable {
        forward(std::move(connection), *pinned);
      }).detach();
    } catch (const util::IoError&) {
      // The connection closes with the body that could not start.
    }
  };
  const auto notice = [](int error) {
    std::cerr << "failed to accept nested environment relay client: " << util::os_error_text(error) << std::endl;
  };
  (void)util::run_accept_loop(
      util::AcceptLoop{.listeners = {listener}, .stop = stop_requested.get(), .serve = serve, .notice = notice});
  ::close(listener);
}

util::Error relay_failure(const char* step) { return util::Error(step + util::os_error_text(errno)); }

}  // namespace

TcpToUnixRelay TcpToUnixRelay::start(const fs::path& root, const fs::path& socket, std::uint16_t port) {
  if (!socket.has_parent_path()) throw util::Error("nested environment socket has no parent directory");
  if (!socket.has_filename()) throw util::Error("nested environment socket has no file name");
  auto pinned = std::make_shared<PinnedSocket>();
  pinned->shown = utf8::lossy_path(socket);
  pinned->name = socket.filename().native();
  const auto unavailable = [&](const std::string& why) {
    return util::Error("nested environment socket " + pinned->shown + " is unavailable: " + why);
  };
  try {
    pinned->folder = util::open_dir_within(root, socket.parent_path());
  } catch (const util::IoError& error) {
    throw unavailable(error.what());
  }
  // O_PATH with O_NOFOLLOW opens a link as the link itself: it is then no socket.
  pinned->file.reset(::openat(pinned->folder.get(), pinned->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!pinned->file || ::fstat(pinned->file.get(), &info) != 0) throw unavailable(util::os_error_text(errno));
  if (!S_ISSOCK(info.st_mode)) throw util::Error("nested environment endpoint is not a Unix socket: " + pinned->shown);
  pinned->device = info.st_dev;
  pinned->inode = info.st_ino;
  auto running = std::make_unique<Running>();
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    throw relay_failure("failed to bind nested environment relay: ");
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw relay_failure("failed to configure nested environment relay: ");
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw relay_failure("failed to inspect nested environment relay: ");
  }
  running->port = ntohs(address.sin_port);
  const int fd = listener.get();
  try {
    running->accept_thread =
        util::Thread::start("zorvane-unix-http-relay", 0,
                            [fd, pinned = std::shared_ptr<const PinnedSocket>(std::move(pinned)),
                             stop = running->stop_requested] { accept_connections(fd, pinned, stop); });
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start nested environment relay: ") + error.what());
  }
  (void)listener.release();  // the accept thread closes it
  return TcpToUnixRelay(std::move(running));
}

TcpToUnixRelay::TcpToUnixRelay(std::unique_ptr<Running> running) : running_(std::move(running)) {}
TcpToUnixRelay::TcpToUnixRelay(TcpToUnixRelay&&) noexcept = default;
TcpToUnixRelay& TcpToUnixRelay::operator=(TcpToUnixRelay&& other) noexcept {
  if (this != &other) {
    TcpToUnixRelay replaced(std::move(*this));
    running_ = std::move(other.running_);
  }
  return *this;
}

TcpToUnixRelay::~TcpToUnixRelay() {
  if (!running_) return;
  stop();
}

std::uint16_t TcpToUnixRelay::port() const { return running_->port; }

void TcpToUnixRelay::stop() {
  if (!running_ || !running_->accept_thread) return;
  *running_->stop_requested = true;
  (void)running_->accept_thread->join();
  running_->accept_thread.reset();
}

}  // namespace zorvane::agent_control::relay
