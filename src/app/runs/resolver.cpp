/*
 * Decides what kind of resource a project file is and which editor opens it, and writes resource
 * descriptors as JSON. ResourceResolver::resolve either stats the file itself or takes a stamp the
 * caller already has. Both call resolve_stamped, which returns the cached descriptor while size
 * and modification time are unchanged and otherwise classifies and caches again. classify tests
 * the name first and then the content, and its probes read only a bounded prefix. kind_tag and
 * editor_id map each kind to strings, where a PlainKind value indexes arrays that must follow the
 * enum's order.
 */
#include "app/runs/resolver.hpp"

#include "app/previews/recordings.hpp"
#include "app/run_discovery/run_detail.hpp"
#include "ascii/ascii.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "replay/transcript_image.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/no_follow.hpp"
#include "util/time.hpp"
#include "world/config.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>

namespace zorvane::app::runs {

namespace {

constexpr std::size_t kFirstLineLimit = 65536;
// A report longer than 1 MiB is cut here, fails to parse and so is not taken as a report.
constexpr std::size_t kReportLimit = 1048576;
constexpr std::size_t kSceneLimit = 65536;

// At most `limit` bytes from the start of the regular file `file`; nothing when it cannot be
// opened or read, or is no regular file (opened without waiting: a FIFO never blocks the pool).
std::optional<std::string> read_prefix(const std::filesystem::path& file, std::size_t limit) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  // The type is checked on the opened descriptor, so it is the thing actually opened that must be
  // a regular file.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string out;
  char buffer[8192];
  try {
    while (out.size() < limit) {
      // Each read asks only for what is still allowed: with a limit of 65536 and an 8192-byte
      // buffer, at most 8 reads fill it.
      const std::size_t count = util::read_some(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
      if (count == 0) break;
      out.append(buffer, count);
    }
  } catch (const util::Error&) {
    return std::nullopt;
  }
  return out;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // Text that is not UTF-8 is refused before decoding, and any error::Error from decoding also
  // means no value.
  if (!utf8::is_valid(text)) return std::nullopt;
  try {
    return json::decode<nlohmann::json>(text);
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  for (std::string_view ending : endings) {
    if (text.ends_with(ending)) return true;
  }
  return false;
}

bool is_metrics(const std::filesystem::path& file) {
  std::optional<std::string> prefix = read_prefix(file, kFirstLineLimit);
  if (!prefix) return false;
  // Only the first line, with its line feed, is parsed; with no line feed in the 64 KiB prefix the
  // whole prefix is tried.
  if (const std::size_t end = prefix->find('\n'); end != std::string::npos) prefix->resize(end + 1);
  const std::optional<nlohmann::json> value = parse_json(*prefix);
  if (!value || !value->is_object()) return false;
  const auto type = value->find("type");
  const auto version = value->find("schema_version");
  // {"type":"zorvane.metrics","schema_version":1} passes, while a version written as 1.0 decodes
  // as a float and fails is_number_unsigned.
  return type != value->end() && *type == "zorvane.metrics" && version != value->end() &&
         version->is_number_unsigned() && version->get<std::uint64_t>() == 1;
}

bool is_report(const std::string& path, const std::filesystem::path& file) {
  // The path test matches is_report_path's rule (a "reports" segment above "report.json"), and the
  // content must then be an object of type "doc" whose "content" is missing or an array.
  if (!path.ends_with("/report.json")) return false;
  bool in_reports = false;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (std::string_view(path).substr(start, end - start) == "reports") in_reports = true;
    start = end + 1;
  }
  if (!in_reports) return false;
  const std::optional<std::string> text = read_prefix(file, kReportLimit);
  if (!text) return false;
  const std::optional<nlohmann::json> value = parse_json(*text);
  if (!value || !value->is_object()) return false;
  const auto type = value->find("type");
  const auto content = value->find("content");
  return type != value->end() && *type == "doc" && (content == value->end() || content->is_array());
}

bool is_three_scene(const std::filesystem::path& file) {
  const std::optional<std::string> text = read_prefix(file, kSceneLimit);
  if (!text || !utf8::is_valid(*text)) return false;
  // A plain text search, no parse: all three markers must appear somewhere in the first 64 KiB.
  return text->find("\"Object3D.toJSON\"") != std::string::npos && text->find("\"type\"") != std::string::npos &&
         text->find("\"Object\"") != std::string::npos;
}

std::optional<ResourceKind> run_kind(const std::filesystem::path& file) {
  try {
    run_discovery::RunDetail detail = run_discovery::load_run_detail(file);
    // A run found by file is never marked live here.
    return RunKind{.run_file = std::move(detail.run_file), .run_id = std::move(detail.run.id), .live = false};
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

std::optional<ResourceKind> world_kind(const std::filesystem::path& root, const std::filesystem::path& file) {
  if (!file.has_parent_path()) return std::nullopt;
  const std::filesystem::path dir = file.parent_path();
  try {
    const world::WorldConfig config = world::from_game_dir(dir);
    const std::optional<std::filesystem::path> below = util::relative_below(root, dir);
    // The folder is empty text when it is the root itself or not below the root.
    std::string relative = below && *below != "." ? run_discovery::path_value(root, dir) : std::string();
    return WorldKind{.dir = std::move(relative), .name = config.name, .runnable = config.run.command.has_value()};
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

FileStamp metadata(const std::filesystem::path& file) {
  struct stat status {};
  // stat follows links, so a link to a regular file is stamped as regular; any failure throws.
  if (::stat(file.c_str(), &status) != 0) {
    throw util::Error("resource metadata: " + util::os_error_text(errno));
  }
  return FileStamp{.size = static_cast<std::uint64_t>(status.st_size),
                   .modified = util::modified_ns(status),
                   .regular = S_ISREG(status.st_mode)};
}

}  // namespace

std::string_view kind_tag(const ResourceKind& kind) {
  struct Tag {
    std::string_view operator()(const RunKind&) const { return "run"; }
    std::string_view operator()(const WorldKind&) const { return "world"; }
    std::string_view operator()(const RecordingKind&) const { return "recording"; }
    std::string_view operator()(PlainKind plain) const {
      constexpr std::string_view kTags[] = {"metrics",  "agent_session", "report", "html", "image",
                                            "markdown", "three_scene",   "json",   "file"};
      // The array order must match PlainKind's, as the value is used directly as the index.
      return kTags[static_cast<std::size_t>(plain)];
    }
  };
  return std::visit(Tag{}, kind);
}

std::string_view editor_id(const ResourceKind& kind) {
  struct Editor {
    std::string_view operator()(const RunKind&) const { return "zorvane.run"; }
    std::string_view operator()(const WorldKind& world) const {
      // A world without a run command opens as a plain file.
      return world.runnable ? "zorvane.world" : "workbench.file";
    }
    std::string_view operator()(const RecordingKind&) const { return "zorvane.recording"; }
    std::string_view operator()(PlainKind plain) const {
      constexpr std::string_view kEditors[] = {"zorvane.metrics",
                                               "zorvane.agentSession",
                                               "zorvane.report",
                                               "workbench.webPreview",
                                               "workbench.imagePreview",
                                               "workbench.markdownPreview",
                                               "workbench.threeScenePreview",
                                               "workbench.file",
                                               "workbench.file"};
      return kEditors[static_cast<std::size_t>(plain)];
    }
  };
  return std::visit(Editor{}, kind);
}

// Every entry carries path, revision, editor_id and kind; runs and worlds add their own fields, a
// recording only those it has, and plain kinds nothing more.
std::string descriptors_json(const std::vector<ResourceDescriptor>& descriptors) {
  json::Writer w;
  w.begin_array();
  for (const ResourceDescriptor& descriptor : descriptors) {
    w.begin_object();
    const auto field = [&w](std::string_view name, std::string_view value) {
      w.key(name);
      w.string(value);
    };
    const auto flag = [&w](std::string_view name, bool value) {
      w.key(name);
      w.boolean(value);
    };
    field("path", descriptor.path);
    field("revision", descriptor.revision);
    field("editor_id", editor_id(descriptor.kind));
    field("kind", kind_tag(descriptor.kind));
    if (const auto* run = std::get_if<RunKind>(&descriptor.kind)) {
      field("run_file", run->run_file);
      field("run_id", run->run_id);
      flag("live", run->live);
    } else if (const auto* world = std::get_if<WorldKind>(&descriptor.kind)) {
      field("dir", world->dir);
      field("name", world->name);
      flag("runnable", world->runnable);
    } else if (const auto* recording = std::get_if<RecordingKind>(&descriptor.kind)) {
      if (recording->source) field("source", *recording->source);
      if (recording->run_file) field("run_file", *recording->run_file);
      if (recording->recording) field("recording", *recording->recording);
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

ResourceKind classify(const std::filesystem::path& root, const std::string& path, const std::filesystem::path& file) {
  const std::string raw = file.filename().string();
  // A filename that is not UTF-8 matches no name or suffix test, leaving only the path-based
  // report test before the plain file kind.
  const std::string name = utf8::is_valid(raw) ? raw : std::string();
  const std::string lower = ascii::to_lower(name);
  // A run.json that fails to load as a run falls through to the later tests and ends as a three.js
  // scene or plain JSON.
  if (name == "run.json") {
    if (std::optional<ResourceKind> kind = run_kind(file)) return *kind;
  }
  if (name == "world.toml") {
    if (std::optional<ResourceKind> kind = world_kind(root, file)) return *kind;
  }
  if (lower.ends_with(".jsonl")) {
    if (is_metrics(file)) return PlainKind::Metrics;
    if (replay::is_supported_agent_transcript(file)) return PlainKind::AgentSession;
  }
  if (lower.ends_with(".h5") && previews::probe_standalone_recording(file)) {
    return RecordingKind{.source = path, .run_file = std::nullopt, .recording = std::nullopt};
  }
  // The report test comes before the ".json" tests, since "report.json" would match them too.
  if (is_report(path, file)) return PlainKind::Report;
  if (lower.ends_with(".json") && is_three_scene(file)) return PlainKind::ThreeScene;
  if (ends_with_any(lower, {".html", ".htm"})) return PlainKind::Html;
  if (ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".ico", ".svg", ".avif"})) {
    return PlainKind::Image;
  }
  if (ends_with_any(lower, {".md", ".markdown"})) return PlainKind::Markdown;
  if (lower.ends_with(".json")) return PlainKind::Json;
  return PlainKind::File;
}

ResourceDescriptor ResourceResolver::resolve(const std::filesystem::path& root, const std::string& path,
                                             const std::filesystem::path& file) {
  // This overload stats the file itself; the path is already at hand for the probes.
  return resolve_stamped(root, path, metadata(file), [&file] { return file; });
}

ResourceDescriptor ResourceResolver::resolve(const std::filesystem::path& root, const std::string& path,
                                             const std::filesystem::path& folder, const std::string& name,
                                             const FileStamp& stamp) {
  // Here the caller supplies the stamp, and the path is only joined when classification runs.
  return resolve_stamped(root, path, stamp, [&folder, &name] { return folder / name; });
}

ResourceDescriptor ResourceResolver::resolve_stamped(const std::filesystem::path& root, const std::string& path,
                                                     const FileStamp& times,
                                                     const std::function<std::filesystem::path()>& file) {
  {
    // The lock covers only the cache, not classification, so slow probes never block other
    // lookups; two threads may classify one path at once and the later insert wins.
    const std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(path);
        found != cache_.end() && found->second.size == times.size && found->second.modified == times.modified) {
      return found->second.descriptor;
    }
  }
  ResourceDescriptor descriptor{
      .path = path,
      .revision = std::to_string(times.size) + "-" + json::format_uint128(times.modified),
      // Something swapped in for the checked file (a FIFO) is no content to probe.
      .kind = times.regular ? classify(root, path, file()) : ResourceKind{PlainKind::File},
  };
  const std::lock_guard lock(mutex_);
  cache_.insert_or_assign(path, Cached{.size = times.size, .modified = times.modified, .descriptor = descriptor});
  return descriptor;
}

}  // namespace zorvane::app::runs
