#pragma once

// The run files, resources and reports routes: chunks of a run's files and of the app root's
// files, a run's images, transcripts, resources and the import of a report.

#include "app/route/row.hpp"
#include "app/runs/context.hpp"

#include <span>

namespace zorvane::app::runs {

std::span<const route::Row<ContextRef>> file_routes();

}  // namespace zorvane::app::runs
