#include "app_client.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace zorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

HttpAnswer http_call(const std::string& address, std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
  // Version 11 is HTTP/1.1. Host is set before the caller's headers, so one of them can replace or
  // remove it.
  beast::http::request<beast::http::string_body> request(beast::http::string_to_verb(call.method), call.target, 11);
  request.set(beast::http::field::host, "localhost:" + std::to_string(port));
  // The first header of a name replaces any existing one, and later ones are added beside it; e.g.
  // two X-A headers are both sent.
  std::set<std::string> named;
  for (const auto& [name, value] : call.headers) {
    if (value.empty()) {
      request.erase(name);
    } else if (named.insert(name).second) {
      request.set(name, value);
    } else {
      request.insert(name, value);
    }
  }
  request.body() = call.body;
  // Content-Length is set for any body, and also for POST, PUT and PATCH with no body, which send
  // Content-Length: 0.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    request.prepare_payload();
  }
  // A server may answer and close before the whole body is sent; its answer is still read.
  beast::error_code write_error;
  beast::http::write(socket, request, write_error);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // A HEAD answer may carry a Content-Length but no body, so the parser must not wait for one. The
  // body limit is lifted so large answers are read whole.
  parser.skip(call.method == "HEAD");
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser);
  return parser.release();
}

AppProcess::AppProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                       std::optional<unsigned> descriptor_limit, std::optional<unsigned> file_size_blocks,
                       std::optional<std::filesystem::path> cwd) {
  for (const char* name : {"runtime", "state", "home", "bin", "root"}) fs::create_directories(dir_ / name);
  // The stub opener records its arguments.
  write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "opened").string() + "'\n");
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  // The shell sets both limits and then becomes the app.
  const bool limited = descriptor_limit || file_size_blocks;
  // With limits, /bin/sh -c runs e.g. ulimit -n 64 && exec "$0" "$@", with the app binary as $0
  // and the arguments after it, so the limits are inherited by the exec'd app.
  util::Command command(limited ? std::string("/bin/sh") : zorvane::test::zorvane_bin());
  if (limited) {
    std::string limits;
    if (descriptor_limit) limits += "ulimit -n " + std::to_string(*descriptor_limit) + " && ";
    if (file_size_blocks) limits += "ulimit -f " + std::to_string(*file_size_blocks) + " && ";
    command.arg("-c").arg(limits + "exec \"$0\" \"$@\"").arg(zorvane::test::zorvane_bin());
  }
  command.arg("app");
  bool has_port = false;
  // --port 0 lets the system pick a free port, unless the caller gave --port.
  for (const std::string& arg : args) has_port = has_port || arg == "--port";
  if (!has_port) command.arg("--port").arg("0");
  command.args(args);
  // Inherited variables that could point the app at another runtime, control URL or tmux session
  // are removed.
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "ZORVANE_CONTROL_URL", "TMUX", "TMUX_PANE"}) {
    command.env_remove(name);
  }
  const char* path = std::getenv("PATH");
  command.env("ZORVANE_DAEMON_RUNTIME_DIR", (dir_ / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (dir_ / "state").string())
      .env("HOME", (dir_ / "home").string())
      .env("ZORVANE_HOME", (dir_ / "home").string())
      .env("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  for (const auto& [key, value] : env) command.env(key, value);
  if (cwd) command.current_dir(*cwd);
  command.set_stdin(util::Stdio::null()).set_stderr(util::Stdio::piped()).kill_on_drop(util::KillOnDrop::Process);
  child_.emplace(command.spawn());
  read_err_until("Root: ", 30s);
  const std::string marker = "Zorvane app: http://";
  std::size_t at = err_.find(marker);
  std::size_t end = err_.find('\n', at);
  if (at != std::string::npos && err_.find("Root: ") != std::string::npos && end != std::string::npos) {
    std::string url = err_.substr(at, end - at);
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
}

AppProcess::~AppProcess() {
  // Resetting the child ends the app, which was spawned with kill on drop, before its daemon is
  // stopped.
  child_.reset();
  // The app started a daemon for this world; it goes with the world.
  util::Command stop(zorvane::test::zorvane_bin());
  stop.arg("daemon").arg("stop");
  stop.env("ZORVANE_DAEMON_RUNTIME_DIR", (dir_ / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (dir_ / "state").string())
      .env("HOME", (dir_ / "home").string());
  try {
    stop.output_within(10s);
  } catch (const std::exception&) {
    // Nothing to stop, or it would not stop: the world is removed either way.
  }
}

void AppProcess::read_err_until(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = child_->stderr_pipe().get();
  // Keeps reading until the text has appeared and a newline follows it, i.e. its line is complete;
  // a timeout, a poll failure or end of pipe returns early.
  while (err_.find(text) == std::string::npos || err_.find('\n', err_.find(text)) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    err_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool AppProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  read_err_until(text, timeout);
  return err_.find(text) != std::string::npos;
}

std::optional<int> AppProcess::end_with(int signal) {
  ::kill(child_->pid(), signal);
  return wait_exit();
}

std::optional<int> AppProcess::wait_exit() {
  std::optional<util::ExitStatus> status;
  // Waits up to 30 seconds; if the process has not ended, the result is empty.
  eventually([&] { return (status = child_->try_wait()).has_value(); }, 30s);
  // The rest of what it wrote, up to the end of the pipe.
  read_err_until("\x01never", 2s);
  if (!status) return std::nullopt;
  return status->code();
}

std::optional<std::string> AppProcess::opened() const {
  std::optional<std::string> content;
  eventually(
      [&] {
        std::ifstream in(dir_ / "opened");
        if (!in) return false;
        content = std::string(std::istreambuf_iterator<char>(in), {});
        // A trailing newline marks the stub's line as fully written. After 10 seconds, the last
        // content read is returned, or nothing if the file never appeared.
        return !content->empty() && content->back() == '\n';
      },
      10s);
  return content;
}

std::string error_of(const HttpAnswer& answer) {
  const nlohmann::json body = nlohmann::json::parse(answer.body(), nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : answer.body();
}

}  // namespace zorvane::test
