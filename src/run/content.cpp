/*
 * Builds the revision texts declared in content.hpp. inspect collects every trimmed artifact path
 * the record names and stats each one under the run directory. It then hashes a fixed prefix, the
 * compact run JSON, and each path with its revision into one SHA-256, with NUL bytes between the
 * fields. The artifact map is ordered, so the same record and the same file metadata always give
 * the same digest.
 */
#include "run/content.hpp"

#include "json/error.hpp"
#include "run/paths.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/whitespace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string_view>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentPrefix = "zorvane.run-content.v1";

void add_artifact(std::set<std::string>& paths, std::string_view value) {
  const std::string_view trimmed = util::trim_unicode(value);
  // Blank entries are skipped, and the set drops duplicates, so a path named twice is inspected
  // once.
  if (!trimmed.empty()) paths.emplace(trimmed);
}

std::set<std::string> artifact_paths(const ZorvaneRun& run) {
  std::set<std::string> paths;
  for (const RunMetrics& metrics : run.metrics) add_artifact(paths, metrics.path);
  for (const RunRecording& recording : run.recordings) {
    add_artifact(paths, recording.path);
    if (recording.events) add_artifact(paths, *recording.events);
  }
  for (const RunAgent& agent : run.agents) {
    add_artifact(paths, agent.events);
    for (const std::string& transcript : agent.transcripts) add_artifact(paths, transcript);
  }
  return paths;
}

// Only ordinary names and "." may make up an artifact path.
bool is_contained(std::string_view path) {
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  // Splits on '/' and rejects any ".." segment. The loop runs until start passes the size, so the
  // last segment is checked too. "a/../b" fails and "a/./b" passes.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Writes the 128-bit nanosecond time in decimal, which std::to_string cannot do for this type.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

std::string artifact_revision(const fs::path& run_dir, const std::string& path) {
  if (!is_contained(path)) return "invalid-path";
  struct stat info;
  // stat follows links. A NotFound errno gives "missing"; any other failure gives "unavailable".
  if (::stat((run_dir / path).c_str(), &info) != 0) {
    return util::io_error_kind(errno) == util::IoErrorKind::NotFound ? "missing" : "unavailable";
  }
  if (!S_ISREG(info.st_mode)) return "not-a-file";
  // A 512-byte file modified 1.5 s after the epoch gives "512-1500000000".
  return std::to_string(static_cast<unsigned long long>(info.st_size)) + "-" + decimal(util::modified_ns(info));
}

RunContentInspection inspect(const fs::path& run_file, const ZorvaneRun& run) {
  const fs::path run_dir = run_dir_for_run_file(run_file);
  RunContentInspection result;
  for (const std::string& path : artifact_paths(run)) {
    result.artifact_revisions.emplace(path, artifact_revision(run_dir, path));
  }

  util::Sha256 digest;
  digest.update(kContentPrefix);
  // NUL bytes keep the field boundaries unambiguous in the hash input, so different paths and
  // revisions cannot join into the same bytes.
  digest.update(std::string_view("\0", 1));
  std::string compact;
  compact.reserve(128);
  try {
    append_compact(compact, run);
  } catch (const json::EncodeError&) {
    // A record that cannot be encoded still gets a revision, and it then changes only with its
    // artifacts.
    compact = "manifest-unavailable";
  }
  digest.update(compact);
  for (const auto& [path, revision] : result.artifact_revisions) {
    digest.update(std::string_view("\0", 1));
    digest.update(path);
    digest.update(std::string_view("\0", 1));
    digest.update(revision);
  }
  result.content_revision = digest.finish_hex();
  return result;
}

}  // namespace zorvane::run
