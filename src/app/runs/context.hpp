#pragma once

// What the runs' routes use of the app.

#include "app/daemon_link/catalog_watch.hpp"
#include "app/daemon_link/link.hpp"
#include "app/runs/resolver.hpp"
#include "app/workspace/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

namespace zorvane::app::runs {

struct Context {
  std::filesystem::path root;  // canonical
  boost::asio::any_io_executor blocking;
  daemon_link::DaemonLink daemon;
  // The one publisher of runtime and run changes: a route that changed something asks it to look.
  std::shared_ptr<daemon_link::CatalogWatch> catalog;
  // The workspace file service over `root`.
  std::shared_ptr<workspace::FileService> files;
  // What each workspace file is, remembered while it stays unchanged.
  std::shared_ptr<ResourceResolver> resources;
};
using ContextRef = std::shared_ptr<const Context>;

}  // namespace zorvane::app::runs
