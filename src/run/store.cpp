#include "run/store.hpp"

#include "json/error.hpp"
#include "run/paths.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

std::string os_error(int error) { return util::os_error_text(error); }

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::string& cause) {
  throw util::Error("failed to " + what + " '" + display_path(path) + "': " + cause);
}

void create_parent(const fs::path& run_file) {
  const fs::path parent = run_file.parent_path();
  if (parent.empty()) return;
  try {
    util::create_dir_all(parent, kPrivateDir);
  } catch (const util::IoError& e) {
    fail("create run file directory", parent, e.what());
  }
}

// Holds an exclusive advisory lock on the run file's sidecar lock file until destroyed. The lock
// file is never removed: removing it would let two writers lock two different files.
class RunFileLock {
 public:
  explicit RunFileLock(const fs::path& run_file) {
    create_parent(run_file);
    const fs::path lock = lock_path_for(run_file);
    fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
    if (!fd_) fail("lock run file", lock, os_error(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail("lock run file", lock, os_error(errno));
    }
  }

 private:
  util::UniqueFd fd_;
};

fs::path temporary_path(const fs::path& run_file) {
  fs::path temp = run_file;
  temp.replace_filename("." + run_file.filename().native() + "." + util::new_uuid() + ".tmp");
  return temp;
}

void sync_directory(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());  // best effort: the rename itself already happened
}

void write_unlocked(const fs::path& run_file, const ZorvaneRun& run) {
  create_parent(run_file);
  std::string text;
  try {
    text = encode_file_form(run);
  } catch (const json::EncodeError& e) {
    fail("serialize run file", run_file, e.what());
  }
  text.push_back('\n');

  const fs::path temp = temporary_path(run_file);
  {
    util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
    if (!fd) fail("write run file", temp, os_error(errno));
    try {
      util::write_all(fd.get(), text);
    } catch (const util::IoError& e) {
      ::unlink(temp.c_str());
      fail("write run file", temp, e.what());
    }
    if (::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      fail("write run file", temp, os_error(error));
    }
  }
  if (::rename(temp.c_str(), run_file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("replace run file", run_file, os_error(error));
  }
  sync_directory(run_file.parent_path());
}

}  // namespace

fs::path lock_path_for(const fs::path& run_file) {
  fs::path lock = run_file;
  lock += ".lock";
  return lock;
}

ZorvaneRun load(const fs::path& run_file) {
  struct stat info;
  if (::stat(run_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ZorvaneRun{};
  std::string text;
  try {
    text = util::read_file(run_file);
  } catch (const util::IoError& e) {
    fail("read run file", run_file, e.what());
  }
  if (!utf8::is_valid(text)) fail("read run file", run_file, "stream did not contain valid UTF-8");
  ZorvaneRun run;
  try {
    run = decode_run(text);
  } catch (const json::DecodeError& e) {
    fail("parse run file", run_file, e.what());
  }
  if (run.schema.empty()) run.schema = run_schema();
  run.schema_version = kRunSchemaVersion;
  return run;
}

void write(const fs::path& run_file, const ZorvaneRun& run) {
  RunFileLock lock(run_file);
  write_unlocked(run_file, run);
}

void update(const fs::path& run_file, const std::function<void(ZorvaneRun&, const fs::path&)>& change) {
  RunFileLock lock(run_file);
  ZorvaneRun run = load(run_file);
  change(run, run_dir_for_run_file(run_file));
  write_unlocked(run_file, run);
}

}  // namespace zorvane::run
