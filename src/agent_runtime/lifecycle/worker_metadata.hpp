#pragma once

// Reading the worker.json a worker announces itself with.

#include "agent_runtime/launch_records.hpp"

#include <filesystem>
#include <string_view>

namespace zorvane::agent_runtime::lifecycle {

// The file read whole and decoded; a link, FIFO or anything but a regular file fails to read. Throws util::Error
// "{read_failure}{cause}" when it cannot be read, "invalid worker metadata: {cause}" when it does not decode.
WorkerMetadata read_worker_metadata(const std::filesystem::path& path, std::string_view read_failure);

}  // namespace zorvane::agent_runtime::lifecycle
