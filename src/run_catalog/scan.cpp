/*
 * Walks one root folder depth-first for run directories, each marked by a regular run.json, and
 * turns each valid manifest into a RunRow. A Walker builds the RootScan and also keeps a map keyed
 * by locator, so runs come out sorted by locator bytes whatever order the directory listing gave.
 * A folder that cannot be read or listed marks the scan incomplete, while a bad manifest only adds
 * an invalid entry. parse_manifest refuses top-level arrays before handing the text to the JSON
 * codec.
 */
#include "run_catalog/scan.hpp"

#include "error/error.hpp"
#include "run_catalog/text.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "vocabulary/run.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

namespace zorvane::run_catalog {

namespace fs = std::filesystem;

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Walker {
 public:
  explicit Walker(const std::string& root) { scan_.root_path = root; }

  RootScan walk() {
    // An explicit stack avoids recursion on deep trees. The visiting order shows only in seen,
    // since runs are reordered by the map.
    std::vector<fs::path> stack{fs::path(scan_.root_path)};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      const fs::path manifest = folder / "run.json";
      struct stat info {};
      // lstat does not follow links, so a run.json that is a symlink or a directory is not a
      // manifest, and its folder is listed like any other.
      if (::lstat(manifest.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) {
          run_directory(manifest);  // nothing below a run directory is indexed
          continue;
        }
      } else if (errno != ENOENT) {
        problem(manifest, util::os_error_text(errno));
        continue;
      }
      list(folder, stack);
    }
    for (auto& [locator, run] : runs_) {
      scan_.runs.push_back(std::move(run));
    }
    return std::move(scan_);
  }

 private:
  void problem(const fs::path& path, const std::string& message) {
    scan_.complete = false;
    scan_.invalid.push_back({path_text(path), message});
  }

  // Directory symlinks are never followed. d_type, or lstat when the file system reports
  // DT_UNKNOWN, shows them as links, which are treated like files, so only real subfolders are
  // pushed.
  void list(const fs::path& folder, std::vector<fs::path>& stack) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      problem(folder, util::os_error_text(errno));
      return;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only a cleared-then-set errno
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          problem(folder, util::os_error_text(errno));
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      const fs::path child = folder / entry->d_name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(child.c_str(), &info) != 0) {
          problem(child, util::os_error_text(errno));
          continue;
        }
        type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        stack.push_back(child);
      }
    }
    ::closedir(dir);
  }

  // The locator is the manifest's own path text, for example /data/r1/run.json, not its folder's,
  // and it goes into seen before any check can fail.
  void run_directory(const fs::path& manifest) {
    const std::string locator = path_text(manifest);
    scan_.seen.push_back(locator);
    // Problems with one run leave its row alone and do not make the root incomplete.
    auto invalid = [&](const std::string& message) { scan_.invalid.push_back({locator, message}); };
    ManifestSummary summary;
    try {
      // Reading stops at kMaxRunFileBytes. Any error::Error from reading or decoding becomes an
      // invalid entry for this run only.
      summary = parse_manifest(util::read_file_up_to(manifest, vocabulary::kMaxRunFileBytes));
    } catch (const error::Error& e) {
      invalid(e.what());
      return;
    }
    if (summary.schema != kRunSchema) {
      invalid("manifest schema must be 'zorvane.run'");
      return;
    }
    std::optional<std::string> run_id = nonempty(std::string_view(summary.id));
    if (!run_id) {
      invalid("manifest run id is empty");
      return;
    }
    struct stat info {};
    // stat follows links, but lstat has already shown this file to be regular. Its mtime and size
    // become the row's change markers.
    if (::stat(manifest.c_str(), &info) != 0) {
      invalid(util::os_error_text(errno));
      return;
    }
    RunRow run;
    run.locator = locator;
    run.root_path = scan_.root_path;
    run.run_id = std::move(*run_id);
    run.name = nonempty(summary.name);
    run.group = nonempty(summary.group);
    run.outcome = nonempty(summary.outcome);
    run.started_at = nonempty(summary.started_at);
    run.ended_at = nonempty(summary.ended_at);
    run.schema_version = summary.schema_version;
    run.modified_at_ms = epoch_ms(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    run.size_bytes = info.st_size < 0 ? 0 : static_cast<std::int64_t>(info.st_size);
    runs_.insert_or_assign(locator, std::move(run));
  }

  RootScan scan_;
  std::map<std::string, RunRow> runs_;
};

}  // namespace

// Leading JSON white space is skipped so that text like "  [1]" is refused too. Any other
// non-object text is left for the decoder to reject.
ManifestSummary parse_manifest(std::string_view text) {
  // The codec also takes a record's values as a JSON array; run.json must be an object.
  std::size_t first = 0;
  while (first < text.size() && json_space(text[first])) {
    ++first;
  }
  if (first < text.size() && text[first] == '[') {
    throw json::DecodeError("invalid type: sequence, expected struct ManifestSummary");
  }
  return json::decode<ManifestSummary>(text);
}

RootScan scan_root(const std::string& root) { return Walker(root).walk(); }

}  // namespace zorvane::run_catalog
