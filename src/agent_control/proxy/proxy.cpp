#include "agent_control/proxy/proxy.hpp"

#include "agent_control/proxy/proxy_shared.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/socket/owned_socket.hpp"
#include "daemon_api/socket/peer_credentials.hpp"
#include "utf8/utf8.hpp"
#include "util/accept_loop.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"
#include "util/thread.hpp"
#include "util/uuid.hpp"

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>

namespace zorvane::agent_control::proxy {

namespace fs = std::filesystem;
namespace client = daemon_api::client;

struct ProxyState {
  std::shared_ptr<ProxyShared> shared;
  fs::path socket_file;
  fs::path token_file;
  std::optional<client::UnixPathAlias> alias;
  // The listener's executor; never run (the accept thread accepts with blocking-free calls).
  boost::asio::io_context context;
  std::shared_ptr<daemon_api::socket::OwnedSocket> listener;
  std::optional<util::Thread> accept_thread;
  bool shut_down = false;
};

namespace {

std::string system_text(const std::error_code& error) { return util::os_error_text(error.value()); }

void serve_client(int fd, const std::shared_ptr<ProxyShared>& shared) {
  struct Served {
    ProxyShared& shared;
    ~Served() { --shared.serving; }
  } served{*shared};
  {
    std::lock_guard lock(shared->clients_mutex);
    if (shared->stop_requested) {
      shared->deadlines.clear(fd);
      ::close(fd);
      return;
    }
    shared->clients.insert(fd);
  }
  // A client that stops reading its answers holds its thread no longer than this per write.
  const timeval send_timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // A peer of another user gets nothing, as at the daemon's and the workers' sockets.
  try {
    if (daemon_api::socket::peer_is_current_user(fd)) (void)proxy_agent_control_session(fd, *shared);
  } catch (...) {
    // An internal fault ends this client only (its text goes nowhere, as a session's does).
  }
  shared->deadlines.clear(fd);
  std::lock_guard lock(shared->clients_mutex);
  shared->clients.erase(fd);
  ::close(fd);
}

void accept_loop(int listener, const std::shared_ptr<ProxyShared>& shared) {
  const std::size_t most = std::max<std::size_t>(shared->config.most_clients, 1);
  const auto room = [&] {
    shared->deadlines.sweep(Clock::now());
    // Full: the next client waits in the socket's queue until a session ends.
    return shared->serving < most;
  };
  const auto serve = [&](util::UniqueFd connection) {
    const int fd = connection.get();
    // Set before the thread starts, so that the sweep bounds the wait for the hello from here.
    shared->deadlines.set(fd, Clock::now() + shared->config.hello_time);
    ++shared->serving;
    try {
      util::Thread::start("zorvane-agent-control-unix-client", util::kSocketThreadStack, [fd, shared] {
        serve_client(fd, shared);
      }).detach();
      (void)connection.release();  // the client's thread closes it
    } catch (const util::IoError& error) {
      std::cerr << "failed to accept agent control socket client: " << error.what() << std::endl;
      --shared->serving;
      shared->deadlines.clear(fd);
    }
  };
  const auto notice = [](int error) {
    std::cerr << "failed to accept agent control socket client: " << util::os_error_text(error) << std::endl;
  };
  (void)util::run_accept_loop(util::AcceptLoop{
      .listeners = {listener}, .stop = &shared->stop_requested, .serve = serve, .notice = notice, .room = room});
}

// The token file, 0600 in a 0700 directory; a link standing at its path is replaced.
void write_token(const fs::path& token_file, const std::string& token) {
  const fs::path directory = token_file.parent_path();
  if (!directory.empty()) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (!error && ::chmod(directory.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
    if (error) {
      throw util::Error("failed to create agent control token directory " + utf8::lossy_path(directory) + ": " +
                        system_text(error));
    }
  }
  try {
    util::write_file_within(directory.empty() ? fs::path(".") : directory, token_file, token + "\n",
                            util::AtomicWrite{.mode = 0600, .exact_mode = true});
  } catch (const util::IoError& error) {
    throw util::Error("failed to write agent control token " + utf8::lossy_path(token_file) + ": " + error.what());
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

AgentControlProxy start_agent_control_proxy(AgentControlConfig config) {
  auto state = std::make_unique<ProxyState>();
  std::string token = util::new_uuid();
  write_token(config.token_file, token);
  std::error_code error;
  fs::create_directories(config.runtime_dir, error);
  if (error) {
    throw util::Error("failed to create agent control runtime directory " + utf8::lossy_path(config.runtime_dir) +
                      ": " + system_text(error));
  }
  state->socket_file = config.runtime_dir / kSocketName;
  state->token_file = config.token_file;
  // A stale socket of an earlier run, or whatever the agent planted in its runtime directory:
  // unlinked, a link never followed. A directory cannot be unlinked and is reported.
  struct stat stale {};
  if (::lstat(state->socket_file.c_str(), &stale) == 0) {
    if (S_ISDIR(stale.st_mode)) {
      throw util::Error("failed to bind agent control socket " + utf8::lossy_path(state->socket_file) +
                        ": a directory is in the way");
    }
    ::unlink(state->socket_file.c_str());
  }
  state->alias.emplace(client::UnixPathAlias::create(config.runtime_dir, std::string(kAliasLabel)));
  try {
    state->listener =
        daemon_api::socket::bind_owned_socket(state->context.get_executor(), state->alias->path() / kSocketName);
  } catch (const util::IoError& failure) {
    state->alias.reset();
    throw util::Error("failed to bind agent control socket " + utf8::lossy_path(state->socket_file) + ": " +
                      failure.what());
  }
  auto shared = std::make_shared<ProxyShared>(std::move(token), std::move(config));
  state->shared = shared;
  const int listener = state->listener->listener().native_handle();
  try {
    state->accept_thread = util::Thread::start("zorvane-agent-control-unix-proxy", util::kSocketThreadStack,
                                               [listener, shared] { accept_loop(listener, shared); });
  } catch (const util::IoError& failure) {
    state->listener.reset();
    state->alias.reset();
    throw util::Error(std::string("failed to start agent control socket thread: ") + failure.what());
  }
  return AgentControlProxy(std::move(state));
}

AgentControlProxy::AgentControlProxy(std::unique_ptr<ProxyState> state) : state_(std::move(state)) {}
AgentControlProxy::AgentControlProxy(AgentControlProxy&&) noexcept = default;
AgentControlProxy& AgentControlProxy::operator=(AgentControlProxy&& other) noexcept {
  if (this != &other) {
    AgentControlProxy replaced(std::move(*this));  // shut down and removed as it goes
    state_ = std::move(other.state_);
  }
  return *this;
}

AgentControlProxy::~AgentControlProxy() {
  if (!state_) return;
  shutdown();
  remove_quietly(state_->token_file);
  state_->listener.reset();  // removes the socket file while it is still this proxy's
  state_->alias.reset();
}

const fs::path& AgentControlProxy::socket_file() const { return state_->socket_file; }
const fs::path& AgentControlProxy::token_file() const { return state_->token_file; }
const fs::path& AgentControlProxy::alias() const { return state_->alias->path(); }

void AgentControlProxy::shutdown() {
  if (!state_ || state_->shut_down) return;
  state_->shut_down = true;
  ProxyShared& shared = *state_->shared;
  shared.stop_requested = true;
  if (state_->accept_thread) {
    (void)state_->accept_thread->join();
    state_->accept_thread.reset();
  }
  if (state_->listener) {
    // New clients are refused from here on; the file stays until the handle is dropped.
    boost::system::error_code ignored;
    state_->listener->listener().close(ignored);
  }
  {
    // Sessions end at their next read; a request in progress still finishes (and what it
    // creates after this point is undone at once, see session.cpp).
    std::lock_guard lock(shared.clients_mutex);
    for (const int fd : shared.clients) ::shutdown(fd, SHUT_RDWR);
  }
  std::unordered_map<std::string, PendingEnvironmentConnection> environments;
  {
    std::lock_guard lock(shared.environments.mutex);
    environments.swap(shared.environments.entries);
  }
  environments.clear();
  std::vector<std::pair<std::string, ControlledChild>> children;
  {
    std::lock_guard lock(shared.children.mutex);
    for (auto& entry : shared.children.entries) children.emplace_back(entry.first, std::move(entry.second));
    shared.children.entries.clear();
  }
  if (!children.empty()) stop_children(shared.config.daemon_paths, std::move(children));
  unregister_nested_runs(shared.runs, shared.config.daemon_paths);
}

}  // namespace zorvane::agent_control::proxy
