// The GitHub download's extraction, from memory: the first byte picks the folder asked for, the rest
// is the archive. Only a WorldSourceError escapes; whatever was written lies inside the staging
// folder as plain folders and regular files (no link, nothing outside), and an extraction that
// succeeded wrote at least one file. Memory stays bounded by what the archive really holds, not by
// what its headers claim.

#include "world/source.hpp"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
namespace world = zorvane::world;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string path = (fs::temp_directory_path() / "zorvane-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    return fs::path(path);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kFolders[] = {"", "world", "worlds/demo"};
  const std::string_view folder = kFolders[data[0] % 3];
  const std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path staging = scratch() / "staging";
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(scratch());

  world::NoopWorldSourceReporter reporter;
  bool extracted = true;
  try {
    world::extract_world_from_github_archive(archive, folder, staging, reporter);
  } catch (const world::WorldSourceError&) {
    extracted = false;
  }
  // Nothing beside the staging folder.
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch())) {
    if (entry.path() != staging) std::abort();
  }
  std::size_t files = 0;
  if (fs::exists(staging)) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staging)) {
      const fs::file_status status = entry.symlink_status();
      if (fs::is_regular_file(status)) {
        ++files;
      } else if (!fs::is_directory(status)) {
        std::abort();
      }
    }
  }
  if (extracted && files == 0) std::abort();
  return 0;
}
