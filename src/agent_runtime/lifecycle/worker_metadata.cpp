#include "agent_runtime/lifecycle/worker_metadata.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>

#include <string>

namespace zorvane::agent_runtime::lifecycle {

WorkerMetadata read_worker_metadata(const std::filesystem::path& path, std::string_view read_failure) {
  std::string text;
  try {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw util::IoError::last_os_error();
    text = util::read_to_end(fd.get());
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
