#pragma once

// Reads of a run's files and of the app root's files for the browser: chunks of text, whole
// images. A run's file is located by the shared run rule (run/artifact_path.hpp) and opened
// beneath the run's real folder; a root file is opened beneath the app root; neither follows a
// link planted after the check nor waits on a FIFO. Blocking; failures throw util::Error with the
// text a client sees.

#include "app/run_discovery/run_detail.hpp"
#include "app/workspace/disk.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app::runs {

// One chunk of a file: the client's path text as received, the size when it was opened, the
// effective offset (lowered to the size), the bytes read (lossy UTF-8; a character cut by the
// border shows as U+FFFD on both sides).
struct FileChunk {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool eof = false;
  std::string content;
  ZORVANE_RECORD(FileChunk, ZORVANE_FIELD(path), ZORVANE_FIELD(size), ZORVANE_FIELD(offset), ZORVANE_FIELD(length),
                 ZORVANE_FIELD(eof), ZORVANE_FIELD(content))
};

// A run as its files are read: the record, and the real path of its folder.
struct RunFolder {
  run_discovery::RunDetail detail;
  std::filesystem::path real_dir;
};

// Throws load_run_detail's texts, and "failed to open '{}': {}" for a folder that vanished.
RunFolder load_run_folder(const std::filesystem::path& run_file);

// How an open failure reads: a chunk's "failed to open '{}': {}" or an image's "failed to stat {}: {}".
enum class OpenFor { Chunk, Image };

// The file `client_path` names for the run of `run_file` (relative to its folder, or absolute).
// Throws load_run_detail's texts, "path '{}' is outside the run directory" (also for a path that
// lands outside through a link or "..", and for a declared path outside), "artifact is an agent's
// private file", and the open failure of `purpose` with the path opened.
workspace::OpenFile open_run_file(const std::filesystem::path& run_file, const std::string& client_path,
                                  OpenFor purpose);
workspace::OpenFile open_run_file(const RunFolder& folder, const std::string& client_path, OpenFor purpose);

// The regular file `client_path` names under the canonical app root (relative to it, or
// absolute), its real path checked inside and then opened beneath the root. Throws "root file
// path: {}", "root file is outside the app root", "root file not found: {}", "failed to open '{}': {}".
workspace::OpenFile open_root_file(const std::filesystem::path& root, const std::string& client_path);

// A chunk at `offset` of at most `limit` bytes (capped at 2 MiB; 256 KiB without one), reported
// as `reported`. Throws "failed to read '{}': {}".
FileChunk read_file_chunk(const workspace::OpenFile& file, std::string reported, std::uint64_t offset,
                          std::optional<std::uint64_t> limit);

// The whole file, read to its end however it grew since it was opened, but never more than
// workspace::kImageLimit (64 MiB) + 1 byte. Throws "image exceeds the 64 MiB preview limit", "failed to read {}: {}".
std::string read_image(const workspace::OpenFile& file);

}  // namespace zorvane::app::runs
