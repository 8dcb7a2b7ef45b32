#pragma once

// The run files, resources and reports routes: chunks of a run's files and of the app root's
// files, a run's images; the rows not built yet answer 501.

#include "app/route/row.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> run_file_routes();

}  // namespace zorvane::app
