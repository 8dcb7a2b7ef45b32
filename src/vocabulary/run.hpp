#pragma once

// The words for runs in the run catalogue, shared by the catalogue, the daemon protocol and the
// account sent to the control service.

#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvane::vocabulary {

// The largest run.json any reader takes in: real ones are a few KiB, and a larger file would
// otherwise be read whole into memory on every registration and scan.
inline constexpr std::size_t kMaxRunFileBytes = 4 * 1024 * 1024;

// Whether a catalogued run is still going, as far as its source knows.
enum class RunActivity : std::uint8_t { Running, Inactive, Unknown };
ZORVANE_ENUM(RunActivity, "running", "inactive", "unknown")

// One root of the run catalogue: a local directory, or a remote source's root identifier.
struct RunRoot {
  std::string source_id;
  std::string path;

  bool operator==(const RunRoot&) const = default;
  ZORVANE_RECORD(RunRoot, ZORVANE_FIELD(source_id), ZORVANE_FIELD(path))
};

}  // namespace zorvane::vocabulary
