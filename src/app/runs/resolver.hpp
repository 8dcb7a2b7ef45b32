#pragma once

// What a workspace file is, for the browser to open it in the right editor: a run, a world, a
// metrics log, an agent transcript, a recording, a report, a page, an image, Markdown, a three.js
// scene, JSON or a plain file. The resolver remembers each answer by path text and hands it back
// while the file's size and modification time stay the same.
//
// Thread safety: `resolve` may be called from any number of threads at once; one lock guards the
// cache and is never held while a file is read. Blocking: call it on the blocking pool only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvane::app::runs {

struct RunKind {
  std::string run_file;
  std::string run_id;
  bool live = false;  // false in the cache; set on the copy sent
  bool operator==(const RunKind&) const = default;
};

struct WorldKind {
  std::string dir;  // relative to the app root, "" for the root itself or outside it
  std::string name;
  bool runnable = false;
  bool operator==(const WorldKind&) const = default;
};

// Found by the resolver: `source` alone; declared by a run: `run_file` and `recording`.
struct RecordingKind {
  std::optional<std::string> source;
  std::optional<std::string> run_file;
  std::optional<std::string> recording;
  bool operator==(const RecordingKind&) const = default;
};

// The kinds without fields of their own, in the order the classification tries them.
enum class PlainKind { Metrics, AgentSession, Report, Html, Image, Markdown, ThreeScene, Json, File };

using ResourceKind = std::variant<RunKind, WorldKind, RecordingKind, PlainKind>;

std::string_view kind_tag(const ResourceKind& kind);
// "zorvane.run", "workbench.file", ...: from the kind alone (a world's from its `runnable`).
std::string_view editor_id(const ResourceKind& kind);

struct ResourceDescriptor {
  std::string path;      // workspace-relative, "/" separators
  std::string revision;  // "{size}-{modified ns}"
  ResourceKind kind;
  bool operator==(const ResourceDescriptor&) const = default;
};

// One flat object per descriptor: path, revision, editor_id, kind, then the kind's fields.
std::string descriptors_json(const std::vector<ResourceDescriptor>& descriptors);

// A file's metadata as the resolver keys its answers: size, modification time in ns, and whether
// it is a regular file (anything else is never read).
struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 modified = 0;
  bool regular = false;
};

class ResourceResolver {
 public:
  // `root` is the canonical app root, `path` the file's workspace-relative text (the cache key),
  // `file` its absolute path, already checked to be inside the root. Throws util::Error
  // "resource metadata: {}" when the file's metadata cannot be read; nothing else fails.
  ResourceDescriptor resolve(const std::filesystem::path& root, const std::string& path,
                             const std::filesystem::path& file);
  // The same for the file `name` in `folder`, with the metadata the caller read (a walk reads it
  // beside the listing); the file's path is made only when the cache has no answer. Nothing fails.
  ResourceDescriptor resolve(const std::filesystem::path& root, const std::string& path,
                             const std::filesystem::path& folder, const std::string& name, const FileStamp& stamp);

 private:
  // The cached answer for `path` at `times`, or a new one classifying the file `file` makes.
  ResourceDescriptor resolve_stamped(const std::filesystem::path& root, const std::string& path, const FileStamp& times,
                                     const std::function<std::filesystem::path()>& file);

  struct Cached {
    std::uint64_t size = 0;
    unsigned __int128 modified = 0;
    ResourceDescriptor descriptor;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Cached> cache_;  // guarded by mutex_
};

// The classification alone (no cache): the first of the tests in order that matches.
ResourceKind classify(const std::filesystem::path& root, const std::string& path, const std::filesystem::path& file);

}  // namespace zorvane::app::runs
