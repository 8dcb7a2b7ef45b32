/*
 * Converts paths into the forms a run record stores, working only on the native text. components
 * splits on '/', and run_dir_for_run_file and path_value compare and rebuild paths from those
 * parts without touching the file system. default_run_dir and sorted_entries locate and list
 * directories.
 */
#include "run/paths.hpp"

#include "utf8/utf8.hpp"
#include "util/home_dir.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace zorvane::run {

namespace {

// Components the way path comparison sees them: repeated separators and inner "." folded away,
// a leading "." kept, the root as "/".
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    i = 1;
  }
  bool first = true;
  // Using <= lets the text after the last slash be read. Once i passes the end after that final
  // part, the loop stops.
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(i, slash - i);
    // Example: "./a//./b/" gives ".", "a" and "b". The leading "." is kept only while out is
    // empty, so after a root "/" it is dropped.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::filesystem::path run_dir_for_run_file(const std::filesystem::path& run_file) {
  const std::vector<std::string_view> parts = components(run_file.native());
  // Example: "runs/r1/run.json" gives "runs/r1". "run.json" gives the empty path, because the loop
  // adds nothing.
  if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return ".";
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // No slash is added right after the root part, so {"/", "a", "b"} rebuilds as "/a" and not
    // "//a".
    if (i > 0 && parts[i - 1] != "/") parent += '/';
    parent += parts[i];
  }
  return parent;
}

std::string path_value(const std::filesystem::path& run_dir, const std::filesystem::path& path) {
  const std::vector<std::string_view> base = components(run_dir.native());
  // An empty run directory, as from a bare run file name, claims nothing, so every path is stored
  // as given.
  if (base.empty()) return utf8::lossy(path.native());
  const std::vector<std::string_view> parts = components(path.native());
  if (parts.size() < base.size()) return utf8::lossy(path.native());
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Comparison is whole component by component, so "runs/r1" does not claim "runs/r10/x".
    // Example: run dir "runs/r1" and path "runs/r1/world/log.txt" give "world/log.txt".
    if (parts[i] != base[i]) return utf8::lossy(path.native());
  }
  std::string rest;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return utf8::lossy(rest);
}

std::string display_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::filesystem::path default_run_dir(const std::string& run_id) { return util::zorvane_home_dir() / "runs" / run_id; }

std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir,
                                                  const std::function<bool(const std::filesystem::path&)>& keep) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return paths;
  // A failed increment sets error, and the check below stops the listing while keeping the entries
  // already gathered.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // keep sees only the file name, not the full path.
    if (keep(it->path().filename())) paths.push_back(it->path());
  }
  // Sorting the native strings byte by byte makes the order independent of the file system's
  // listing order.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return paths;
}

}  // namespace zorvane::run
