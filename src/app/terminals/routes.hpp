#pragma once

// The rows of the daemon's runtimes and terminals: the list of runtimes, a terminal's creation,
// stop and stream.

#include "app/daemon_link/catalog_watch.hpp"
#include "app/daemon_link/link.hpp"
#include "app/route/row.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <span>

namespace zorvane::app::terminals {

// What the routes use of the app.
struct Context {
  std::filesystem::path root;  // canonical
  boost::asio::any_io_executor blocking;
  daemon_link::DaemonLink daemon;
  // The one publisher of runtime and run changes: a route that changed something asks it to look.
  std::shared_ptr<daemon_link::CatalogWatch> catalog;
};
using ContextRef = std::shared_ptr<const Context>;

std::span<const route::Row<ContextRef>> routes();

}  // namespace zorvane::app::terminals
