/*
 * Arguments of the file watcher worker: the required workspace root to watch.
 */
#pragma once

#include "cli/values.hpp"

namespace zorvane::cli::commands {

struct FileWatcherWorkerArgs {
  PathArg root;
  bool operator==(const FileWatcherWorkerArgs&) const = default;
};

}  // namespace zorvane::cli::commands
