/*
 * Recursively searches a folder tree for ".jsonl" files whose names contain a given text, and
 * picks the greatest path among them. Both public functions share one recursive walker that
 * carries a set of (device, inode) pairs, so a folder reached twice through links is listed only
 * once. find_latest_matching_jsonl collects into a fresh vector and then compares the whole
 * result.
 */
#include "provider/common/jsonl_search.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "vocabulary/provider_error.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

namespace zorvane::provider {

namespace fs = std::filesystem;

namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

void walk(const fs::path& directory, std::string_view needle, std::vector<fs::path>& found, Visited& visited) {
  struct stat info;
  // stat follows links, so the pair names the real folder; a folder that cannot be stat'ed, or was
  // already seen, returns without adding anything.
  if (::stat(directory.c_str(), &info) != 0 || !visited.emplace(info.st_dev, info.st_ino).second) return;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  // A listing that cannot be opened is skipped silently; only an error while advancing the listing
  // reaches the throw below.
  if (error) return;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path path = entries->path();
    struct stat entry;
    // An entry whose stat fails, such as a broken link, is not a folder here and still goes
    // through the name check.
    if (::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      walk(path, needle, found, visited);
      continue;
    }
    const std::string name = path.filename().native();
    if (utf8::is_valid(name) && name.size() >= 6 && name.find(needle) != std::string::npos &&
        name.ends_with(".jsonl")) {
      found.push_back(path);
    }
  }
  // Files found before the failure stay appended to `found` when this throws.
  if (error) throw vocabulary::ProviderError::io(util::os_error_text(error.value()), error.value());
}

}  // namespace

void collect_matching_jsonl(const fs::path& directory, std::string_view needle, std::vector<fs::path>& found) {
  Visited visited;
  walk(directory, needle, found, visited);
}

std::optional<fs::path> find_latest_matching_jsonl(const fs::path& directory, std::string_view needle) {
  std::vector<fs::path> found;
  collect_matching_jsonl(directory, needle, found);
  if (found.empty()) return std::nullopt;
  // fs::path compares component by component.
  return *std::max_element(found.begin(), found.end());
}

}  // namespace zorvane::provider
