#include "daemon_api/paths/daemon_paths.hpp"

#include "daemon_api/socket/private_directory.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorvane::daemon_api::paths {

namespace {

const std::filesystem::path kInstance = std::filesystem::path("daemons") / "default";

std::optional<std::filesystem::path> env_path(const char* name) {
  if (const char* value = std::getenv(name)) {
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

// An explicitly configured root must be absolute; a relative one is a mistake worth reporting.
std::optional<std::filesystem::path> configured_root(const char* name) {
  std::optional<std::filesystem::path> value = env_path(name);
  if (value && !value->is_absolute()) {
    throw util::Error(std::string(name) + " must be an absolute path");
  }
  return value;
}

// An XDG base directory counts only when set, non-empty and absolute.
std::optional<std::filesystem::path> xdg_root(const char* name) {
  std::optional<std::filesystem::path> value = env_path(name);
  if (value && value->is_absolute()) {
    return *value / "zorvane";
  }
  return std::nullopt;
}

std::filesystem::path user_tmp_root_for(uid_t euid) {
  return std::filesystem::path("/tmp") / ("zorvane-" + std::to_string(euid));
}

}  // namespace

std::filesystem::path user_tmp_root() { return user_tmp_root_for(::geteuid()); }

DaemonPaths DaemonPaths::discover() {
  const uid_t euid = ::geteuid();
  std::filesystem::path runtime_root;
  if (auto configured = configured_root("ZORVANE_DAEMON_RUNTIME_DIR")) {
    runtime_root = std::move(*configured);
  } else if (auto xdg = xdg_root("XDG_RUNTIME_DIR")) {
    runtime_root = std::move(*xdg);
  } else {
    runtime_root = user_tmp_root_for(euid);
  }

  std::filesystem::path state_root;
  if (auto configured = configured_root("ZORVANE_DAEMON_STATE_DIR")) {
    state_root = std::move(*configured);
  } else if (auto xdg = xdg_root("XDG_STATE_HOME")) {
    state_root = std::move(*xdg);
  } else if (auto home = env_path("HOME")) {
    state_root = *home / ".local" / "state" / "zorvane";
  } else {
    throw util::Error("HOME is not set");
  }
  return from_roots(std::move(runtime_root), std::move(state_root));
}

DaemonPaths DaemonPaths::from_roots(std::filesystem::path runtime_root, std::filesystem::path state_root) {
  DaemonPaths paths;
  paths.runtime_dir_ = runtime_root / kInstance;
  paths.state_dir_ = state_root / kInstance;
  paths.runtime_root_ = std::move(runtime_root);
  paths.state_root_ = std::move(state_root);
  return paths;
}

void DaemonPaths::prepare() const {
  for (const std::filesystem::path* directory : {&runtime_root_, &runtime_dir_, &state_root_, &state_dir_}) {
    socket::ensure_private_directory(*directory);
  }
}

std::filesystem::path DaemonPaths::socket() const {
  std::filesystem::path regular = runtime_dir_ / "daemon.sock";
  if (regular.native().size() <= kMaxRegularSocketPathBytes) {
    return regular;
  }
  // The name depends only on the runtime root and the user, so every process of the user that
  // sees the same root computes the same short path.
  const std::string digest = util::sha256_hex(runtime_root_.native()).substr(0, 32);
  return user_tmp_root() / "daemon-sockets" / (digest + ".sock");
}

void DaemonPaths::prepare_socket_directory() const {
  const std::filesystem::path directory = socket().parent_path();
  if (directory == runtime_dir_) {
    socket::ensure_private_directory(directory);
    return;
  }
  // Everything below /tmp on the way is checked, not only the last directory: a
  // /tmp/zorvane-{euid} made by someone else would let them swap the socket directory.
  socket::ensure_private_directory(directory.parent_path());
  socket::ensure_private_directory(directory);
}

}  // namespace zorvane::daemon_api::paths
