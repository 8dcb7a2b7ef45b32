/*
 * Derives a worker's socket path from its agent directory: the SHA-256 of the canonical directory
 * names the socket, and the directory is chosen from XDG_RUNTIME_DIR or the per-user temporary
 * root.
 */
#include "agent_runtime/socket_path.hpp"

#include "daemon_api/paths/daemon_paths.hpp"
#include "util/sha256.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zorvane::agent_runtime {

std::filesystem::path socket_path(const std::filesystem::path& agent_dir) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(agent_dir, error);
  if (error) resolved = agent_dir;
  const std::string name = util::sha256_hex(resolved.native()).substr(0, 32) + ".sock";

  const std::filesystem::path fallback = daemon_api::paths::user_tmp_root();
  std::filesystem::path directory = fallback;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::filesystem::path root(runtime);
    if (root.is_absolute()) directory = root / "zorvane";
  }
  // Only the joined length is checked here, using zeros of the name's length (37: 32 digits plus
  // ".sock"); when that exceeds the regular socket path limit, the temporary root is used even
  // though XDG_RUNTIME_DIR was set.
  if ((directory / std::string(name.size(), '0')).native().size() > daemon_api::paths::kMaxRegularSocketPathBytes) {
    directory = fallback;
  }
  return directory / name;
}

}  // namespace zorvane::agent_runtime
