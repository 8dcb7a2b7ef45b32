#pragma once

// What the runs' routes use of the app.

#include "app/bus/app_event.hpp"
#include "app/runs/resolver.hpp"
#include "app/workspace/service.hpp"
#include "async/broadcast.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

namespace zorvane::app::runs {

struct Context {
  std::filesystem::path root;  // canonical
  boost::asio::any_io_executor blocking;
  daemon_api::paths::DaemonPaths daemon_paths;
  // How long a handler waits for the daemon's answer.
  std::chrono::steady_clock::duration daemon_answer_limit;
  async::Broadcast<AppEvent> events;
  // The workspace file service over `root`.
  std::shared_ptr<workspace::FileService> files;
  // What each workspace file is, remembered while it stays unchanged.
  std::shared_ptr<ResourceResolver> resources;
};
using ContextRef = std::shared_ptr<const Context>;

}  // namespace zorvane::app::runs
