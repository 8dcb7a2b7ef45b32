/*
 * Copies the metrics file of each requested run, and every image its JSON lines point to, into the
 * report's artifacts folder. import_resources canonicalises the project root and the report, opens
 * the report's folder once, then calls import_resource for each resource. That call checks the run
 * file and derives the resource id from a slug of the label plus a hash. It opens artifacts/{id}
 * and its images folder through descriptors and streams the metrics file through read_run_file,
 * cutting the pieces into lines. Each line is decoded, rewrite_images swaps its image paths for
 * content-addressed copies, and the collected lines are written atomically as metrics.jsonl.
 */
#include "app/runs/report_import.hpp"

#include "app/run_discovery/run_detail.hpp"
#include "app/workspace/content.hpp"
#include "ascii/ascii.hpp"
#include "json/codec.hpp"
#include "utf8/case.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/no_follow.hpp"
#include "util/sha256.hpp"
#include "util/whitespace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>

namespace zorvane::app::runs {

namespace {

namespace stdfs = std::filesystem;

// Shared write settings for both kinds of artifact written here, the metrics file and each copied
// image.
const util::AtomicWrite kArtifactWrite{
    .mode = 0666, .exact_mode = false, .report_directory_sync = false, .stem_temporary = true};

// Only the code's value is used, so the text is whatever util::os_error_text gives for that
// number.
std::string system_text(const std::error_code& error) { return util::os_error_text(error.value()); }

// True when `path` lies at or below `root`, as util::relative_below decides; used both for the
// project root and for a run's folder.
bool inside(const stdfs::path& root, const stdfs::path& path) { return util::relative_below(root, path).has_value(); }

// The folder `parts` below the open folder `base`, made when missing, never through a link.
util::UniqueFd open_artifact_dir(int base, const std::vector<std::string>& parts) {
  // Works on a duplicate so the caller's descriptor stays open while `current` is replaced at each
  // step.
  util::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) throw util::Error(util::IoError::last_os_error().what());
  std::string shown;
  for (const std::string& part : parts) {
    // Builds the path shown in errors: for {"artifacts", "x", "images"} the third step gives
    // "artifacts/x/images".
    shown += shown.empty() ? part : "/" + part;
    // EEXIST is accepted so a repeated import reuses its folders; a file or link already in that
    // place is caught by the openat below.
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      throw util::Error(util::IoError::last_os_error().what());
    }
    util::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // With O_NOFOLLOW and O_DIRECTORY, a link gives ELOOP and a non-folder gives ENOTDIR, both
      // reported as not a directory.
      if (errno == ELOOP || errno == ENOTDIR) throw util::Error("report artifact path is not a directory: " + shown);
      throw util::Error(util::IoError::last_os_error().what());
    }
    // The move assignment closes the folder one level up, so only the deepest folder stays open.
    current = std::move(next);
  }
  return current;
}

std::string too_large(std::string_view what) {
  // Shifting the byte limit right by 20 gives it in MiB: 64 MiB prints as "64".
  return std::string(what) + ": larger than the " + std::to_string(kImportFileLimit >> 20) + " MiB limit";
}

// Reads a file inside the run's folder, reached with no link followed and never waited on, a piece
// at a time into `take`; at most kImportFileLimit bytes, else util::Error "{what}: larger than ...".
// Throws IoError when a read fails.
void read_run_file(const stdfs::path& run_dir, const stdfs::path& file, std::string_view what,
                   const std::function<void(std::string_view)>& take) {
  const util::OpenedFile opened = util::open_file_within(run_dir, file);
  // The size taken at open rejects an oversized file before any byte is read.
  if (static_cast<std::uint64_t>(opened.status.st_size) > kImportFileLimit) throw util::Error(too_large(what));
  // `take` gets views into this buffer that hold only until the next read, so a consumer must copy
  // what it keeps.
  std::array<char, 65536> piece;
  // The file may grow while it is read: the limit counts what was read.
  for (std::uint64_t total = 0;;) {
    const ssize_t got = ::read(opened.fd.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw util::IoError::last_os_error();
    if (got == 0) return;
    total += static_cast<std::uint64_t>(got);
    // The running total is checked before handing the piece on, so no byte past the limit ever
    // reaches `take`.
    if (total > kImportFileLimit) throw util::Error(too_large(what));
    take(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
}

// The whole image is gathered because its hash, and so its stored name, needs every byte.
std::string read_run_image(const stdfs::path& run_dir, const stdfs::path& file) {
  std::string bytes;
  read_run_file(run_dir, file, "metric image", [&bytes](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

// Holds a reference to the run folder and a descriptor owned by the caller's UniqueFd, so it must
// not outlive either.
struct ImportTarget {
  const stdfs::path& run_dir;
  int images;               // artifacts/{id}/images
  std::string images_path;  // the same, relative to the report's folder
};

// Walks arrays and objects; an object whose "type" is "image" and whose "path" is a string has
// that path rewritten and is not walked further, while any other object has every member walked.
void rewrite_images(nlohmann::json& value, const ImportTarget& target) {
  if (value.is_array()) {
    for (nlohmann::json& element : value) rewrite_images(element, target);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  const auto path = value.find("path");
  if (type == value.end() || *type != "image" || path == value.end() || !path->is_string()) {
    for (auto& [key, member] : value.items()) rewrite_images(member, target);
    return;
  }
  const stdfs::path image = resolve_run_artifact(target.run_dir, path->get<std::string>());
  // The extension is checked before any byte is read, so an unsupported image costs no read.
  if (!workspace::image_content_type(image)) throw util::Error("unsupported metric image: " + utf8::lossy_path(image));
  std::string bytes;
  try {
    bytes = read_run_image(target.run_dir, image);
  } catch (const util::IoError& error) {
    throw util::Error(error.what());
  }
  // The stored name is the content hash plus the lower-cased extension without its dot: "plot.PNG"
  // becomes "{64 hex}.png", so identical images share one file.
  const std::string name =
      util::sha256_hex(bytes) + "." + ascii::to_lower(utf8::lossy_path(image.extension()).substr(1));
  struct stat status {};
  // A regular file with that name already holds these bytes, so it is kept; a link in that place
  // is not regular and gets written over.
  const bool present =
      ::fstatat(target.images, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
  if (!present) {
    try {
      util::write_file_atomic_at(target.images, name, bytes, kArtifactWrite, name);
    } catch (const util::IoError& error) {
      throw util::Error(error.what());
    }
  }
  *path = target.images_path + "/" + name;
}

std::string label_hash(const stdfs::path& run_file, const std::string& metrics_path) {
  // The first 8 hex digits of the hash of "run_file:metrics_path": one label used for two runs
  // gives two ids, while the same pair again gives the same id.
  return util::sha256_hex(run_file.string() + ":" + metrics_path).substr(0, 8);
}

ImportedResource import_resource(const stdfs::path& root, int report_dir, const ImportResource& resource) {
  std::error_code error;
  // Canonical form resolves links, so the check below sees where the run file really lies.
  const stdfs::path run_file = stdfs::canonical(resource.run_file, error);
  if (error) throw util::Error("run file: " + system_text(error));
  if (!inside(root, run_file)) throw util::Error("run file is outside the project");
  // Loading the run's detail checks that the file is a run and supplies its id for a blank label.
  const run_discovery::RunDetail detail = run_discovery::load_run_detail(run_file);
  const stdfs::path run_dir = stdfs::canonical(run_file.parent_path(), error);
  if (error) throw util::Error(system_text(error));
  const stdfs::path metrics_file = resolve_run_artifact(run_dir, resource.metrics_path);

  const std::string_view trimmed = util::trim_unicode(resource.label);
  ImportedResource imported;
  imported.label = trimmed.empty() ? detail.run.id : std::string(trimmed);
  // For the label "Loss Curve!" the id is "loss-curve-" followed by the 8 hex digits.
  imported.id = slug(imported.label) + "-" + label_hash(run_file, resource.metrics_path);
  imported.path = "artifacts/" + imported.id + "/metrics.jsonl";

  // Both folders are opened before any read, so a link or file in their place fails the import
  // before the metrics are touched.
  const util::UniqueFd id_dir = open_artifact_dir(report_dir, {"artifacts", imported.id});
  const util::UniqueFd images = open_artifact_dir(report_dir, {"artifacts", imported.id, "images"});
  const ImportTarget target{
      .run_dir = run_dir, .images = images.get(), .images_path = "artifacts/" + imported.id + "/images"};
  std::string rewritten;
  // Takes one line without its line feed; a trailing carriage return is dropped so CRLF files
  // import like LF ones.
  auto rewrite_line = [&rewritten, &target](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line feed never falls inside a character, so each line is checked alone.
    if (!utf8::is_valid(line)) throw util::Error("metrics file: stream did not contain valid UTF-8");
    // Blank lines are dropped rather than copied.
    if (util::is_blank(line)) return;
    nlohmann::json value;
    try {
      // The project's reader bounds nesting, so the rewrite's recursion stays shallow.
      value = json::decode<nlohmann::json>(line);
    } catch (const json::DecodeError& failure) {
      throw util::Error(std::string("invalid metrics JSON: ") + failure.what());
    }
    rewrite_images(value, target);
    // Each value is written back compact, one per line, so the copy's layout can differ from the
    // run's file.
    rewritten += json::to_compact(value);
    rewritten += '\n';
  };
  std::string partial;  // a line begun in one piece and not yet ended
  try {
    // Pieces "a\nb" then "c\n" give the line "a" and keep "b" in `partial`; the second piece then
    // completes "bc".
    read_run_file(run_dir, metrics_file, "metrics file", [&partial, &rewrite_line](std::string_view piece) {
      for (std::size_t end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n')) {
        if (partial.empty()) {
          rewrite_line(piece.substr(0, end));
        } else {
          partial.append(piece.substr(0, end));
          rewrite_line(partial);
          partial.clear();
        }
        // Dropping the consumed line lets the next find start at the piece's front again.
        piece.remove_prefix(end + 1);
      }
      partial.append(piece);
    });
  } catch (const util::IoError& failure) {
    throw util::Error(std::string("metrics file: ") + failure.what());
  }
  // Text after the last line feed, if any, is handled here as the final line.
  rewrite_line(partial);
  try {
    // The rewrite is held in memory and written once after every line succeeded, so a failing line
    // writes no metrics.jsonl, though images copied for earlier lines stay.
    util::write_file_atomic_at(id_dir.get(), "metrics.jsonl", rewritten, kArtifactWrite, imported.path);
  } catch (const util::IoError& failure) {
    throw util::Error(failure.what());
  }
  return imported;
}

}  // namespace

// Splits on "/" and remembers the last segment: "a/reports/b/report.json" passes, "report.json"
// alone does not, and a trailing "/" leaves an empty last segment that fails.
bool is_report_path(std::string_view path) {
  bool in_reports = false;
  std::string_view last;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    last = path.substr(start, end - start);
    if (last == "reports") in_reports = true;
    start = end + 1;
  }
  return last == "report.json" && in_reports;
}

std::string slug(std::string_view label) {
  std::string out;
  bool dash = false;
  // Bytes of non-ASCII letters fall outside both ranges and act as separators: "Été 2" becomes
  // "t-2".
  for (const char c : utf8::full_lower(label)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A dash is only written before the next kept character and never at the start, so leading
      // and trailing separators vanish: "  Loss Curve!" gives "loss-curve".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "run" : out;
}

stdfs::path resolve_run_artifact(const stdfs::path& run_dir, const std::string& path) {
  const stdfs::path given(path);
  bool climbs = false;
  // ".." is refused lexically before canonical resolution, and the inside check below then catches
  // links that lead out of the run.
  for (const stdfs::path& part : given) climbs = climbs || part == "..";
  if (given.is_absolute() || climbs) throw util::Error("artifact path must be relative to its run");
  std::error_code error;
  const stdfs::path resolved = stdfs::canonical(run_dir / given, error);
  if (error) throw util::Error("artifact path: " + system_text(error));
  // With an error code, is_regular_file gives false on failure, so a vanished file lands in the
  // same refusal.
  if (!inside(run_dir, resolved) || !stdfs::is_regular_file(resolved, error)) {
    throw util::Error("artifact is outside its run or is not a file");
  }
  return resolved;
}

std::vector<ImportedResource> import_resources(const stdfs::path& root, const std::string& report,
                                               const std::vector<ImportResource>& resources) {
  std::error_code error;
  // The root is made canonical so every inside check compares real paths.
  const stdfs::path real_root = stdfs::canonical(root, error);
  if (error) throw util::Error(system_text(error));
  const stdfs::path report_file = stdfs::canonical(real_root / report, error);
  if (error) throw util::Error("report file: " + system_text(error));
  if (!inside(real_root, report_file) || !stdfs::is_regular_file(report_file, error)) {
    throw util::Error("report is outside the project or does not exist");
  }
  // The report's folder is opened once here and reused for every resource.
  if (!report_file.has_parent_path()) throw util::Error("report has no parent directory");
  const util::UniqueFd report_dir(
      ::open(report_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!report_dir) throw util::Error(util::IoError::last_os_error().what());
  std::vector<ImportedResource> imported;
  for (const ImportResource& resource : resources)
    imported.push_back(import_resource(real_root, report_dir.get(), resource));
  return imported;
}

}  // namespace zorvane::app::runs
