#pragma once

// What the app's tests share: the real `zorvane app` in a private world (daemon directories,
// HOME, a stub URL opener), and a small HTTP client that sends exactly what a test says.

#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // Host defaults to "localhost:{port}"; a header given with an empty value is left out, one
  // given twice is sent twice.
  Headers headers;
  std::string body;
};

// Sends one request on a new connection to address:port and reads the answer (HEAD: no body).
HttpAnswer http_call(const std::string& address, std::uint16_t port, const HttpCall& call);

// The "error" text of a JSON error answer, else the whole body.
std::string error_of(const HttpAnswer& answer);

class AppProcess {
 public:
  // Starts `zorvane app --port 0` with `args` in a fresh world and waits for its "Root:" line;
  // with `descriptor_limit`, under that limit of open files (soft and hard); with
  // `file_size_blocks`, under that limit of a written file's size (512-byte blocks); with `cwd`, in
  // that working folder.
  explicit AppProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                      std::optional<unsigned> descriptor_limit = std::nullopt,
                      std::optional<unsigned> file_size_blocks = std::nullopt,
                      std::optional<std::filesystem::path> cwd = std::nullopt);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // Everything written on standard error so far.
  const std::string& err() const { return err_; }
  // Whether the process had ended before the "Root:" line.
  bool started() const { return port_ != 0; }
  // SIGINT, then the exit status (nothing when it did not end in time or ended by a signal).
  std::optional<int> interrupt() { return end_with(SIGINT); }
  // The signal, then the exit status as interrupt() gives it.
  std::optional<int> end_with(int signal);
  pid_t pid() const { return child_->pid(); }
  // Waits for the process to end (a start-up failure), with its status.
  std::optional<int> wait_exit();
  // The arguments the stub opener received, one call a line, once it has run.
  std::optional<std::string> opened() const;

  // Reads standard error until a line holding `text` has ended (or the time is up); true when seen.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);

  static std::filesystem::path world_root(const TempDir& dir) { return dir.path(); }
  const TempDir& dir() const { return dir_; }

 private:
  void read_err_until(const std::string& text, std::chrono::milliseconds timeout);

  TempDir dir_;
  std::optional<util::Child> child_;
  std::string err_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
