#pragma once

// Turning a world's source text, a local folder or a GitHub folder address, into a folder that
// holds world.toml. A GitHub folder is downloaded once, as the repository's tar.gz at the ref,
// into home/worlds/github/<owner>/<repo>/<ref>/<folder...>; later resolutions use that copy
// without any network access while its world.toml exists.

#include "error/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::world {

inline constexpr std::string_view kGitHubWebHost = "github.com";
inline constexpr std::string_view kGitHubArchiveHost = "codeload.github.com";

class WorldSourceError : public error::Error {
 public:
  enum class Kind { PathNotFound, MissingWorldToml, UnsupportedUrl, InvalidGitHubUrl, Other };

  // PathNotFound "path does not exist: {}"; MissingWorldToml "world directory must contain
  // world.toml: {}"; UnsupportedUrl and InvalidGitHubUrl name the URL and show the expected
  // form on a second line; Other is its text.
  WorldSourceError(Kind kind, const std::string& value);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ResolvedWorldSource {
  std::string source_text;
  std::filesystem::path dir;
  bool from_github = false;
};

struct GitHubTreeSource {
  std::string owner;
  std::string repo;
  std::string ref;
  // May hold "/".
  std::string path;
  bool operator==(const GitHubTreeSource&) const = default;
};

// Told what a resolution does, in this order of calls; every call may be ignored.
class WorldSourceReporter {
 public:
  virtual ~WorldSourceReporter() = default;
  virtual void resolving_world_source(std::string_view source) = 0;
  virtual void using_cached_world(const std::filesystem::path& cache_dir) = 0;
  virtual void downloading_github_world(std::string_view source, const std::filesystem::path& cache_dir) = 0;
  virtual void downloading_archive(std::string_view address) = 0;
  virtual void downloaded_file(std::string_view repository_path, std::uint64_t bytes) = 0;
  virtual void resolved_world(const std::filesystem::path& world_dir) = 0;
};

class NoopWorldSourceReporter : public WorldSourceReporter {
 public:
  void resolving_world_source(std::string_view) override {}
  void using_cached_world(const std::filesystem::path&) override {}
  void downloading_github_world(std::string_view, const std::filesystem::path&) override {}
  void downloading_archive(std::string_view) override {}
  void downloaded_file(std::string_view, std::uint64_t) override {}
  void resolved_world(const std::filesystem::path&) override {}
};

// Blocks for the length of a download. Throws WorldSourceError.
ResolvedWorldSource resolve_source_with_reporter(std::string_view source, WorldSourceReporter& reporter);

// Starts with "https://" or "http://" (case-sensitive).
bool looks_like_url(std::string_view text);

// https://github.com/<owner>/<repo>/tree/<ref>/<path...>. Throws WorldSourceError.
GitHubTreeSource parse_github_tree_url(std::string_view text);

// The cache folder of the source, downloading it unless its world.toml is there. Two
// resolutions of one folder at once take turns on a lock file beside the cache folder; the
// second finds the first one's copy. Throws WorldSourceError.
std::filesystem::path resolve_github_tree(const GitHubTreeSource& source, std::string_view source_text,
                                          WorldSourceReporter& reporter);

// Downloads the archive and extracts the folder into `staging_dir`. Redirects (at most 10) stay
// on HTTPS; a connection takes at most 30 s; a transfer slower than 1 KiB/s for 60 s ends. Past
// its first second the download shows "Downloading {address}: {n} MiB" on standard error. Throws
// WorldSourceError.
void download_github_tree_archive(const GitHubTreeSource& source, const std::filesystem::path& staging_dir,
                                  WorldSourceReporter& reporter);

// Writes the regular files under `folder` of a tar.gz held in memory into `staging_dir`. An
// entry whose path is absolute or has a ".." component refuses the whole archive ("unsafe path
// in GitHub archive: {}"); links and other non-regular entries are skipped. No file written
// gives MissingWorldToml. Throws WorldSourceError.
void extract_world_from_github_archive(std::string_view archive, std::string_view folder,
                                       const std::filesystem::path& staging_dir, WorldSourceReporter& reporter);

// world.toml in `dir` is a file (a link to one counts). Throws WorldSourceError.
void require_world_toml(const std::filesystem::path& dir);

// Keeps ASCII letters, digits, "-", "." and "_", every other character becomes "_"; "" becomes
// "_", and "." and ".." become "_" and "__" so a piece never names the folder or its parent.
std::string safe_component(std::string_view text);

}  // namespace zorvane::world
