// The least a relay between a client and a server on this machine can do: each accepted
// connection is paired with a new connection to 127.0.0.1:UPSTREAM_PORT on the same thread, and
// bytes are copied both ways as they come (one read, then writes until all is out), with nothing
// parsed, checked or rewritten. THREADS threads, each with its own epoll and its own listener on
// the shared port (SO_REUSEPORT), so a connection pair never changes threads. The floor of any
// proxy in host_routed.sh: a request through it costs two reads and two writes more than a direct
// one, and no fewer.
//
//   bare_tcp_relay PORT_FILE UPSTREAM_PORT THREADS
// Binds 127.0.0.1 on a free port, writes the port to PORT_FILE, relays until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on `port` (0: a free one) that other threads may bind as well.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const sockaddr_in address = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    std::perror("bare_tcp_relay: listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// One end of a pair; the epoll entry of `fd` points at it.
struct End {
  int fd;
  End* peer;
};

void close_pair(End* end) {
  ::close(end->fd);
  ::close(end->peer->fd);
  delete end->peer;
  delete end;
}

void relay(int listener, std::uint16_t upstream) {
  const int epoll = ::epoll_create1(0);
  epoll_event listening{.events = EPOLLIN, .data = {.ptr = nullptr}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &listening);
  std::vector<char> piece(std::size_t{256} << 10);
  std::array<epoll_event, 64> ready{};
  const int one = 1;
  for (;;) {
    const int count = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < count; ++i) {
      auto* end = static_cast<End*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if (!end) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(upstream);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* from_client = new End{client, nullptr};
        auto* from_server = new End{server, from_client};
        from_client->peer = from_server;
        epoll_event client_event{.events = EPOLLIN, .data = {.ptr = from_client}};
        epoll_event server_event{.events = EPOLLIN, .data = {.ptr = from_server}};
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &client_event);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, server, &server_event);
        continue;
      }
      const ssize_t got = ::read(end->fd, piece.data(), piece.size());
      if (got <= 0) {
        close_pair(end);
        continue;
      }
      // Blocking writes: the peer of a benchmark reads all the time.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t wrote = ::write(end->peer->fd, piece.data() + sent, static_cast<std::size_t>(got - sent));
        if (wrote <= 0) break;
        sent += wrote;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare_tcp_relay PORT_FILE UPSTREAM_PORT THREADS\n");
    return 2;
  }
  const auto upstream = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int threads = std::max(std::atoi(argv[3]), 1);
  const int first = listen_on(0);
  const std::uint16_t port = port_of(first);
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back([port, upstream] { relay(listen_on(port), upstream); });
  std::ofstream(argv[1]) << port << '\n';
  relay(first, upstream);
}
