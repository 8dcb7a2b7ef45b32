/*
 * Reads the whole spec from a descriptor, decodes it as JSON and checks its session id, turning
 * each failure into a util::Error with its own prefix.
 */
#include "agent_runtime/worker_spec.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zorvane::agent_runtime {

AgentRuntimeSpec read_worker_spec(int fd, std::string_view session_id) {
  std::string input;
  try {
    input = util::read_to_end(fd);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to read worker specification: ") + error.what());
  }
  AgentRuntimeSpec spec;
  try {
    spec = json::decode<AgentRuntimeSpec>(input);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid worker specification: ") + error.what());
  }
  if (spec.session_id != session_id) throw util::Error("worker session identity does not match its launch command");
  return spec;
}

}  // namespace zorvane::agent_runtime
