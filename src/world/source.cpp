/*
 * Resolves a world's source text into a folder holding world.toml. A local path is made canonical.
 * A GitHub tree URL is parsed and mapped by github_cache_dir onto a cache folder built from
 * safe_component parts. Unless that folder already has world.toml, resolve_github_tree locks a
 * file beside it, downloads the repository tarball and extracts the wanted folder into a "~tmp"
 * staging sibling, which it then renames into place. The reporter hears each stage, and failures
 * surface as WorldSourceError.
 */
#include "world/source.hpp"

#include "net/http.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/file_lock.hpp"
#include "util/home_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zorvane::world {

namespace fs = std::filesystem;

namespace {

std::string example_url() { return "https://" + std::string(kGitHubWebHost) + "/<owner>/<repo>/tree/<ref>/<path>"; }

// Kind Other passes value through unchanged, which is how fail carries messages it has already
// composed.
std::string error_text(WorldSourceError::Kind kind, const std::string& value) {
  switch (kind) {
    case WorldSourceError::Kind::PathNotFound:
      return "path does not exist: " + value;
    case WorldSourceError::Kind::MissingWorldToml:
      return "world directory must contain world.toml: " + value;
    case WorldSourceError::Kind::UnsupportedUrl:
      return "unsupported world URL: " + value + "\nSupported remote worlds are GitHub folder URLs like " +
             example_url();
    case WorldSourceError::Kind::InvalidGitHubUrl:
      return "invalid GitHub world URL: " + value + "\nExpected " + example_url();
    case WorldSourceError::Kind::Other:
      break;
  }
  return value;
}

[[noreturn]] void fail(const std::string& message) { throw WorldSourceError(WorldSourceError::Kind::Other, message); }

std::string os_error(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// Keeps empty pieces: "a//b" gives "a", "", "b" and "" gives one empty piece; components filters
// them where needed.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// stat follows symbolic links, so a link to a regular file counts as a file.
bool is_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Everything removed or replaced lies strictly below the cache root; safe_component already
// keeps it there, and this says so once more right before a removal.
void check_below(const fs::path& path, const fs::path& root) {
  // Purely lexical, with links not resolved. With root /h/worlds/github, /h/worlds/github/me/r
  // passes as "me/r". The root itself gives "." and /h/worlds/x gives "../x", and both are
  // refused.
  const fs::path normal = path.lexically_normal();
  const fs::path relative = normal.lexically_relative(root.lexically_normal());
  bool ok = !relative.empty() && relative != ".";
  for (const fs::path& piece : relative) ok = ok && piece != "..";
  if (!ok) fail("refusing to touch " + utf8::lossy_path(path) + " outside the world cache " + utf8::lossy_path(root));
}

void remove_tree(const fs::path& path, const fs::path& root, const std::string& what) {
  check_below(path, root);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) fail(what + " " + utf8::lossy_path(path) + ": " + os_error(ec));
}

void create_dirs(const fs::path& dir, const std::string& what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(what + " " + utf8::lossy_path(dir) + ": " + os_error(ec));
}

// Shows a slow download's progress: nothing in its first second, then a line per second.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::string address) : address_(std::move(address)) {}

  // The total-size argument is unused. start_ is set at construction and last_ starts at the
  // clock's epoch, so the first line comes once a second has passed since construction; 5,242,880
  // bytes print as 5 MiB.
  bool operator()(std::uint64_t received, std::optional<std::uint64_t>) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::seconds(1)) return true;
    last_ = now;
    std::fprintf(stderr, "Downloading %s: %llu MiB\n", address_.c_str(),
                 static_cast<unsigned long long>(received / (1024 * 1024)));
    return true;
  }

 private:
  std::string address_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// An empty path is allowed and a leading "/" is not. Only a piece equal to ".." is refused:
// "x/../y" fails while "x/..y" passes.
bool unsafe_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return !path.empty();
  for (const std::string& piece : split(path, '/')) {
    if (piece == "..") return true;
  }
  return false;
}

// libarchive leaves its text unset for some failures (seen: a gzip stream cut inside its first
// block), and a null text would crash the message.
std::string failure_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unreadable archive";
}

// Drops empty and "." pieces, so "./a//b/" gives "a", "b".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& piece : split(path, '/')) {
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
  }
  return out;
}

// O_NOFOLLOW makes the open fail when the destination is a symbolic link, and O_TRUNC empties a
// file already there; the process umask further narrows 0666.
void write_new_file(const fs::path& destination, std::string_view content) {
  util::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) throw util::IoError::last_os_error();
  util::write_all(fd.get(), content);
}

}  // namespace

WorldSourceError::WorldSourceError(Kind kind, const std::string& value)
    : error::Error(error_text(kind, value)), kind_(kind) {}

bool looks_like_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// The https prefix is tried first and a match breaks out; when the http prefix also fails the URL
// is unsupported. The host match is case-sensitive.
GitHubTreeSource parse_github_tree_url(std::string_view text) {
  std::string_view rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    const std::string prefix = std::string(scheme) + std::string(kGitHubWebHost) + "/";
    if (text.starts_with(prefix)) rest = text.substr(prefix.size());
    if (text.starts_with(prefix)) break;
    if (scheme == "http://") throw WorldSourceError(WorldSourceError::Kind::UnsupportedUrl, std::string(text));
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::vector<std::string> pieces = split(rest, '/');
  const auto invalid = [&] { return WorldSourceError(WorldSourceError::Kind::InvalidGitHubUrl, std::string(text)); };
  if (pieces.size() <= 4 || pieces[2] != "tree") throw invalid();
  GitHubTreeSource source{pieces[0], pieces[1], pieces[3], {}};
  for (std::size_t i = 4; i < pieces.size(); ++i) source.path += (i > 4 ? "/" : "") + pieces[i];
  if (source.owner.empty() || source.repo.empty() || source.ref.empty() || source.path.empty()) throw invalid();
  return source;
}

std::string safe_component(std::string_view text) {
  if (text == ".") return "_";
  if (text == "..") return "__";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char c = static_cast<char>(byte);
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out += keep ? c : '_';
      ++i;
      continue;
    }
    // One "_" per character, not per byte.
    std::size_t length = utf8::sequence_length(byte);
    // An invalid lead byte (length 0) consumes just itself. A sequence cut short by a
    // non-continuation byte or the end of text stops there, so the two bytes of "é" become one
    // "_".
    if (length == 0) length = 1;
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() &&
           utf8::is_continuation(static_cast<std::uint8_t>(text[i + taken]))) {
      ++taken;
    }
    out += '_';
    i += taken;
  }
  return out.empty() ? "_" : out;
}

void require_world_toml(const fs::path& dir) {
  if (!is_file(dir / "world.toml"))
    throw WorldSourceError(WorldSourceError::Kind::MissingWorldToml, utf8::lossy_path(dir));
}

namespace {

// home/worlds/github/<owner>/<repo>/<ref>/<piece>..., each part through safe_component; built
// as one string, since a cached world costs just this and one stat.
fs::path github_cache_dir(const GitHubTreeSource& source) {
  // A failure to find the home folder becomes a WorldSourceError of kind Other.
  fs::path home;
  try {
    home = util::zorvane_home_dir();
  } catch (const util::Error& e) {
    fail(e.what());
  }
  std::string dir = (home / "worlds" / "github").string();
  for (const std::string* part : {&source.owner, &source.repo, &source.ref})
    dir.append("/").append(safe_component(*part));
  std::size_t start = 0;
  while (true) {
    const std::size_t end = source.path.find('/', start);
    // When end is npos, end - start is huge and substr clamps it to the rest, and an empty piece
    // from "//" becomes "_". With owner me, repo r, ref main and path "worlds/demo" this yields
    // home/worlds/github/me/r/main/worlds/demo.
    dir.append("/").append(safe_component(std::string_view(source.path).substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dir;
}

}  // namespace

ResolvedWorldSource resolve_source_with_reporter(std::string_view source, WorldSourceReporter& reporter) {
  reporter.resolving_world_source(source);
  if (looks_like_url(source)) {
    const GitHubTreeSource tree = parse_github_tree_url(source);
    // The cached case in one stat; resolve_github_tree covers the rest.
    if (const fs::path cache = github_cache_dir(tree); is_file(cache / "world.toml")) {
      reporter.using_cached_world(cache);
      reporter.resolved_world(cache);
      return {std::string(source), cache, true};
    }
    const fs::path dir = resolve_github_tree(tree, source, reporter);
    require_world_toml(dir);
    reporter.resolved_world(dir);
    return {std::string(source), dir, true};
  }
  std::error_code ec;
  // canonical needs the path to exist and resolves links, so the stored dir is absolute; any
  // error, not only absence, reports PathNotFound.
  const fs::path dir = fs::canonical(fs::path(std::string(source)), ec);
  if (ec) throw WorldSourceError(WorldSourceError::Kind::PathNotFound, std::string(source));
  require_world_toml(dir);
  reporter.resolved_world(dir);
  return {std::string(source), dir, false};
}

fs::path resolve_github_tree(const GitHubTreeSource& source, std::string_view source_text,
                             WorldSourceReporter& reporter) {
  const fs::path cache = github_cache_dir(source);
  // root bounds every removal below through check_below.
  const fs::path root = util::zorvane_home_dir() / "worlds" / "github";
  if (is_file(cache / "world.toml")) {
    reporter.using_cached_world(cache);
    return cache;
  }
  reporter.downloading_github_world(source_text, cache);
  // "~" is outside safe_component's alphabet, so no cache folder can have these names.
  const fs::path staging = cache.parent_path() / (cache.filename().string() + "~tmp");
  create_dirs(staging.parent_path(), "failed to create world cache directory");
  const fs::path lock_file = cache.parent_path() / (cache.filename().string() + "~lock");
  std::optional<util::FileLock> lock;
  try {
    // The lock object stays in scope until the function returns, covering download, removal and
    // rename.
    lock.emplace(util::FileLock::open(lock_file, 0600));
    lock->lock();
  } catch (const util::Error& e) {
    fail("failed to lock world cache " + utf8::lossy_path(lock_file) + ": " + e.what());
  }
  // Checked again under the lock, since a concurrent resolution of the same folder may have
  // finished while this one waited.
  if (is_file(cache / "world.toml")) {
    reporter.using_cached_world(cache);
    return cache;
  }
  std::error_code ec;
  // A staging entry left behind, even a dangling link, is seen without following it and removed
  // first.
  if (fs::exists(fs::symlink_status(staging, ec))) remove_tree(staging, root, "failed to clear temporary world cache");
  // create_directory returns false when the folder already exists, which also fails here.
  if (!fs::create_directory(staging, ec) || ec) {
    fail("failed to create temporary world cache " + utf8::lossy_path(staging) + ": " + os_error(ec));
  }
  try {
    download_github_tree_archive(source, staging, reporter);
  } catch (const WorldSourceError&) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  // A cache folder without world.toml may still exist; it is removed because rename cannot replace
  // a non-empty directory.
  if (fs::exists(fs::symlink_status(cache, ec))) remove_tree(cache, root, "failed to replace cached world");
  fs::rename(staging, cache, ec);
  if (ec)
    fail("failed to move cached world from " + utf8::lossy_path(staging) + " to " + utf8::lossy_path(cache) + ": " +
         os_error(ec));
  return cache;
}

void download_github_tree_archive(const GitHubTreeSource& source, const fs::path& staging_dir,
                                  WorldSourceReporter& reporter) {
  const std::string address =
      "https://" + std::string(kGitHubArchiveHost) + "/" + source.owner + "/" + source.repo + "/tar.gz/" + source.ref;
  reporter.downloading_archive(address);

  net::RequestOptions options;
  options.user_agent = "zorvane-cli";
  options.protocols = "https";
  options.max_redirects = 10;
  options.connect_timeout = std::chrono::seconds(30);
  options.low_speed = net::RequestOptions::LowSpeed{1024, std::chrono::seconds(60)};
  options.progress = DownloadProgress(address);
  // Test seams: the URL, the server name sent and the certificate check stay production's.
  if (const char* connect_to = std::getenv("ZORVANE_TEST_GITHUB_CONNECT_TO"); connect_to && *connect_to) {
    for (std::string_view host : {kGitHubArchiveHost, kGitHubWebHost}) {
      // Each entry has the form host:443:target, one for each of the two GitHub hosts.
      options.connect_to.push_back(std::string(host) + ":443:" + connect_to);
    }
  }
  if (const char* ca_file = std::getenv("ZORVANE_TEST_GITHUB_CA_FILE"); ca_file && *ca_file) options.ca_file = ca_file;

  net::Response response;
  try {
    response = net::perform({"GET", address, {}, {}}, options);
  } catch (const util::Error& e) {
    fail(std::string("failed to download GitHub archive: ") + e.what());
  }
  // Any status outside 200 to 299 fails, naming the status text and the address.
  if (response.status < 200 || response.status > 299) {
    fail("GitHub returned " + response.status_text() + " for " + address);
  }
  extract_world_from_github_archive(response.body, source.path, staging_dir, reporter);
}

void extract_world_from_github_archive(std::string_view archive_bytes, std::string_view folder,
                                       const fs::path& staging_dir, WorldSourceReporter& reporter) {
  create_dirs(staging_dir, "failed to create world cache directory");
  // The reader accepts only gzip-filtered tar read from memory; the unique_ptr frees it on every
  // exit, including fail's throw.
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    fail("failed to read GitHub archive entries: " + failure_text(reader.get()));
  }
  const std::vector<std::string> folder_pieces = components(folder);
  std::size_t written = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Entries with ARCHIVE_WARN are still processed; any other non-OK status ends the extraction.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      fail("failed to read GitHub archive entry: " + failure_text(reader.get()));
    }
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) fail("failed to read GitHub archive path: entry has no path");
    const std::string entry_path = raw_path;
    // The path check runs before any filtering, so an unsafe entry outside the wanted folder still
    // refuses the archive.
    if (unsafe_path(entry_path)) fail("unsafe path in GitHub archive: " + utf8::lossy(entry_path));
    // A hard link reads as a regular entry with a link target.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

    std::vector<std::string> pieces = components(entry_path);
    if (pieces.empty()) continue;
    pieces.erase(pieces.begin());
    std::string repository_path;
    for (const std::string& piece : pieces) repository_path += (repository_path.empty() ? "" : "/") + piece;
    // An entry must lie strictly below the folder. With folder "worlds/demo",
    // "r-main/worlds/demo/world.toml" loses "r-main" and lands at staging/world.toml.
    // "r-main/worlds/demo2/x" and the folder entry itself are skipped.
    if (pieces.size() <= folder_pieces.size() ||
        !std::equal(folder_pieces.begin(), folder_pieces.end(), pieces.begin())) {
      continue;
    }
    fs::path destination = staging_dir;
    // Pieces are used as written, not through safe_component; unsafe_path and components have
    // already removed ".", "" and ".." pieces.
    for (std::size_t i = folder_pieces.size(); i < pieces.size(); ++i) destination /= pieces[i];
    create_dirs(destination.parent_path(), "failed to create world cache directory");

    std::string content;
    // The header's size is only the archive's claim: room beyond the first MiB grows with the
    // bytes read, so a small archive cannot make this reserve gigabytes.
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0) content.reserve(static_cast<std::size_t>(std::min<la_int64_t>(size, la_int64_t{1} << 20)));
    char buffer[32 * 1024];
    while (true) {
      // Reads in 32 KiB chunks until a return of 0; a negative return fails, naming the repository
      // path.
      const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) {
        fail("failed to extract GitHub archive file " + utf8::lossy(repository_path) + ": " +
             failure_text(reader.get()));
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    try {
      write_new_file(destination, content);
    } catch (const util::Error& e) {
      fail("failed to write cached GitHub file " + utf8::lossy_path(destination) + ": " + e.what());
    }
    // repository_path is the entry's path without its first component, as shown to the reporter.
    reporter.downloaded_file(utf8::lossy(repository_path), content.size());
    ++written;
  }
  // Counts any written file, not world.toml itself; require_world_toml in
  // resolve_source_with_reporter checks that.
  if (written == 0) throw WorldSourceError(WorldSourceError::Kind::MissingWorldToml, utf8::lossy_path(staging_dir));
}

}  // namespace zorvane::world
