/*
 * Derives the daemon's key for an active run from its run file's path.
 */
#include "daemon_api/protocol/active_run_id.hpp"

#include "utf8/utf8.hpp"
#include "util/sha256.hpp"

namespace zorvane::daemon_api::protocol {

std::string active_run_id_for_file(const std::filesystem::path& run_file) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(run_file, error);
  // canonical fails for a path that does not exist; two spellings of such a file then give two
  // ids.
  if (error) canonical = run_file;
  return "active:" + util::sha256_hex(utf8::lossy(canonical.native()));
}

}  // namespace zorvane::daemon_api::protocol
