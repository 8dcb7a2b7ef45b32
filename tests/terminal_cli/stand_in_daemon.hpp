#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/paths/daemon_paths.hpp"
#include "daemon/protocol/envelope.hpp"
#include "util/fd.hpp"
#include "vt/terminal.hpp"

namespace zorvane::terminal_cli::test {

// A daemon with one terminal, enough for the attach client: it answers hello, list_runtimes and
// attach_terminal on its socket and then streams the terminal in the screen presentation (a
// snapshot, then each output chunk followed by a screen correction) and takes keyboard bytes,
// resize and detach requests. The test plays the terminal's program through `output`.
class StandInDaemon {
 public:
  StandInDaemon(daemon::paths::DaemonPaths paths, std::string runtime_id, std::uint16_t rows, std::uint16_t cols);
  ~StandInDaemon();
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  const std::string& runtime_id() const { return runtime_id_; }

  // Output of the terminal's program: onto the daemon's screen and to every attached client.
  void output(std::string_view bytes);
  // Cuts every connection, as a daemon that goes away does.
  void drop_connections();
  // Stops reading from the attached connections, so that the clients' writes fail.
  void refuse_input();
  // Stops answering on the socket (and removes it); listen() binds it again.
  void stop_listening();
  void listen();
  // The terminal leaves the runtime list.
  void forget_terminal();
  // Sends an error answer to every attached client.
  void send_error(std::string_view code, std::string_view message);
  // Answers a detach request without closing the connection afterwards.
  void keep_connection_after_detach() { close_after_detach_ = false; }

  std::vector<daemon::protocol::AttachTerminalRequest> attach_requests() const;
  // resize_terminal, detach_terminal and heartbeat requests on attached connections, in order.
  std::vector<daemon::protocol::Request> controls() const;
  // Keyboard bytes received from attached clients.
  std::string input() const;
  std::size_t attached_count() const;
  // The daemon's screen.
  vt::Screen screen() const;

 private:
  struct Connection;

  void accept_loop();
  void serve(const std::shared_ptr<Connection>& connection);
  void serve_requests(const std::shared_ptr<Connection>& connection);
  void attach(Connection& connection, const daemon::protocol::Request& request);

  daemon::paths::DaemonPaths paths_;
  std::string runtime_id_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::atomic<bool> close_after_detach_{true};

  mutable std::mutex mutex_;
  vt::Terminal emulator_;
  bool listed_ = true;
  std::uint64_t sequence_ = 0;
  std::vector<daemon::protocol::AttachTerminalRequest> attach_requests_;
  std::vector<daemon::protocol::Request> controls_;
  std::string input_;
  std::vector<std::shared_ptr<Connection>> connections_;

  util::UniqueFd listener_;
  std::atomic<bool> stop_accepting_{false};
  std::thread acceptor_;
};

}  // namespace zorvane::terminal_cli::test
