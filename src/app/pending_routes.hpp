#pragma once

// The rows of the subsystems this build does not have yet: each answers 501 naming what is
// missing, after its access rule. A subsystem, once built, takes its group into its own file.

#include "app/route.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> run_file_routes();

}  // namespace zorvane::app
