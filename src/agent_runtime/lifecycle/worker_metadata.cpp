#include "agent_runtime/lifecycle/worker_metadata.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"

#include <string>

namespace zorvane::agent_runtime::lifecycle {

WorkerMetadata read_worker_metadata(const std::filesystem::path& path, std::string_view read_failure) {
  std::string text;
  try {
    // Without waiting and regular files only: a FIFO planted there would hold the reader forever.
    text = util::read_file_within(path.parent_path(), path);
  } catch (const util::IoError& error) {
    throw util::Error(std::string(read_failure) + error.what());
  }
  try {
    return json::decode<WorkerMetadata>(text);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid worker metadata: ") + error.what());
  }
}

}  // namespace zorvane::agent_runtime::lifecycle
