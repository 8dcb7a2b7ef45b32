#pragma once

// A scripted daemon for client tests. It speaks the real protocol records and answers each
// request from a table by method, or through a handler, or through a stream behaviour (a terminal
// to attach to). It serves one end of a socket pair, connections accepted on a socket, or, in
// stand_in_daemon_main.cpp, a process of its own that the launcher starts.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "util/fd.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvane::test {

// The daemon's side of one connection. Writes are whole frames, safe from any thread.
class StandInConnection {
 public:
  explicit StandInConnection(util::UniqueFd fd) : fd_(std::move(fd)) {}

  void send(const daemon_api::protocol::Response& response);
  void write(daemon_api::protocol::FrameKind kind, std::string_view payload);
  // shutdown(2) on the socket: SHUT_RD, SHUT_WR or SHUT_RDWR.
  void shutdown(int how) const;
  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
  std::mutex write_mutex_;
};

// Requests a stand-in hands to a behaviour before its answer table: attaching to a terminal and
// what follows it. Called on the connection's thread.
class StandInStream {
 public:
  enum class Outcome { NotMine, Answered, Close };

  virtual ~StandInStream() = default;
  virtual Outcome answer(const std::shared_ptr<StandInConnection>& connection,
                         const daemon_api::protocol::Request& request) = 0;
  // Keyboard bytes the client sent.
  virtual void typed(std::string_view bytes) = 0;
  // The connection ended (either side).
  virtual void ended(const std::shared_ptr<StandInConnection>& connection) = 0;
};

class StandInDaemon {
 public:
  // Answers by request method ("status", "list_runtimes", ...).
  using Answers = std::map<std::string, daemon_api::protocol::ResponseBody>;
  // The whole answer to one request; nothing closes the connection.
  using Handler = std::function<std::optional<daemon_api::protocol::Response>(const daemon_api::protocol::Request&)>;

  struct Script {
    // A hello gets the welcome below unless the table has "hello"; a method without an answer
    // gets an "unsupported_request" error.
    Answers answers;
    // Ends the connection instead of answering this method.
    std::optional<std::string> close_on;
    // When set, answers every request (hello included) in place of the table.
    Handler handler;
    // Runs after each answer is written (the process stand-in exits after "stop").
    std::function<void(const daemon_api::protocol::Request&)> after_answer;
    // Takes the requests it knows before the table.
    std::shared_ptr<StandInStream> stream;
  };

  // The welcome every stand-in gives unless told otherwise.
  static daemon_api::protocol::Welcome welcome();

  explicit StandInDaemon(Script script);
  explicit StandInDaemon(Answers answers = {}, std::optional<std::string> close_on = std::nullopt)
      : StandInDaemon(Script{std::move(answers), std::move(close_on), {}, {}, {}}) {}
  // Stops listening, cuts every connection and waits for their threads.
  ~StandInDaemon();
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  // Serves the connection on a thread of its own.
  void serve(util::UniqueFd connection);
  // Serves one end of a new socket pair and gives the other.
  util::UniqueFd connect();
  // A client handshaken over connect(), made on first use.
  daemon_api::client::DaemonClient& client();

  // Accepts connections at the socket path (which must not exist) until stop_listening(),
  // which also removes the file; listen() may be called again afterwards.
  void listen(const std::filesystem::path& socket);
  void stop_listening();
  // Cuts every connection, as a daemon that goes away does.
  void drop_connections();

  // Every request read, hello included, once every connection has ended: closes client() and
  // stops listening first, then waits for the clients to close their ends.
  std::vector<daemon_api::protocol::Request> requests();
  // The same without the hello requests.
  std::vector<daemon_api::protocol::Request> requests_after_hello();

 private:
  void accept_loop(int listener);
  void run(const std::shared_ptr<StandInConnection>& connection);
  // False when the connection is to end.
  bool answer(const std::shared_ptr<StandInConnection>& connection, const daemon_api::protocol::Request& request);
  void join_connections();

  const Script script_;
  std::optional<daemon_api::client::DaemonClient> client_;

  std::mutex mutex_;
  std::vector<daemon_api::protocol::Request> requests_;
  std::vector<std::shared_ptr<StandInConnection>> connections_;
  std::vector<std::thread> threads_;

  std::filesystem::path socket_;
  util::UniqueFd listener_;
  util::UniqueFd wake_read_;
  util::UniqueFd wake_write_;
  std::thread acceptor_;
};

// The stand-in's answer to a hello, for handlers.
inline daemon_api::protocol::Response welcome_for(const daemon_api::protocol::Request& hello) {
  return {hello.request_id, StandInDaemon::welcome()};
}

}  // namespace zorvane::test
