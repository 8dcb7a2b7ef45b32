#pragma once

// A terminal a stand-in daemon offers for attaching, enough for the attach client: it lists
// itself in list_runtimes, answers attach_terminal and then streams in the screen presentation
// (a snapshot, then each output chunk followed by a screen correction), and takes keyboard bytes,
// resize, heartbeat and detach requests. The test plays the terminal's program through `output`.
//
//   auto terminal = std::make_shared<StandInTerminal>("rt-1", 24, 80);
//   StandInDaemon daemon({.stream = terminal});
//   daemon.listen(paths.socket());

#include "test_support/stand_in_daemon.hpp"
#include "vt/terminal.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::test {

class StandInTerminal : public StandInStream {
 public:
  StandInTerminal(std::string runtime_id, std::uint16_t rows, std::uint16_t cols);

  const std::string& runtime_id() const { return runtime_id_; }

  // Output of the terminal's program: onto the daemon's screen and to every attached client.
  void output(std::string_view bytes);
  // Stops reading from the attached connections, so that the clients' writes fail.
  void refuse_input();
  // The terminal leaves the runtime list.
  void forget_terminal();
  // Sends an error answer to every attached client.
  void send_error(std::string_view code, std::string_view message);

  std::vector<daemon_api::protocol::AttachTerminalRequest> attach_requests() const;
  // resize_terminal and detach_terminal requests on attached connections, in order.
  std::vector<daemon_api::protocol::Request> controls() const;
  // Keyboard bytes received from attached clients.
  std::string input() const;
  std::size_t attached_count() const;
  // The daemon's screen.
  vt::Screen screen() const;

  Outcome answer(const std::shared_ptr<StandInConnection>& connection,
                 const daemon_api::protocol::Request& request) override;
  void typed(std::string_view bytes) override;
  void ended(const std::shared_ptr<StandInConnection>& connection) override;

 private:
  // What one attached client shows, for the corrections.
  struct Viewer {
    std::shared_ptr<StandInConnection> connection;
    std::uint16_t rows;
    std::uint16_t cols;
    std::unique_ptr<vt::Terminal> viewport;
  };

  daemon_api::protocol::RuntimeDescriptor descriptor() const;
  void attach(const std::shared_ptr<StandInConnection>& connection, const daemon_api::protocol::Request& request);

  const std::string runtime_id_;
  const std::uint16_t rows_;
  const std::uint16_t cols_;

  mutable std::mutex mutex_;
  vt::Terminal emulator_;
  bool listed_ = true;
  std::uint64_t sequence_ = 0;
  std::map<StandInConnection*, Viewer> viewers_;
  std::vector<daemon_api::protocol::AttachTerminalRequest> attach_requests_;
  std::vector<daemon_api::protocol::Request> controls_;
  std::string input_;
};

}  // namespace zorvane::test
