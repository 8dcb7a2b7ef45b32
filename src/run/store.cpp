/*
 * Reads, replaces and updates a run record file on disk. write and update first take an exclusive
 * lock on the sidecar "<run file>.lock" and only then call write_unlocked, which encodes the
 * record, checks its size and replaces the file atomically. update keeps that lock across load,
 * the change and the write, so concurrent updaters cannot interleave. Every failure goes through
 * fail, which throws util::Error in the form "failed to <what> '<path>': <cause>".
 */
#include "run/store.hpp"

#include "json/error.hpp"
#include "run/paths.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "vocabulary/run.hpp"

#include <sys/stat.h>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

// Owner-only permissions, used for every directory created here; kPrivateFile plays the same part
// for the lock file and the run file.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::string& cause) {
  throw util::Error("failed to " + what + " '" + display_path(path) + "': " + cause);
}

void create_parent(const fs::path& run_file) {
  const fs::path parent = run_file.parent_path();
  // A bare file name such as "run.json" has no parent, so nothing is created.
  if (parent.empty()) return;
  try {
    util::create_dir_all(parent, kPrivateDir);
  } catch (const util::IoError& e) {
    fail("create run file directory", parent, e.what());
  }
}

// Holds an exclusive advisory lock on the run file's sidecar lock file until destroyed.
util::FileLock lock_run_file(const fs::path& run_file) {
  // The directory must exist before the lock file inside it can be opened.
  create_parent(run_file);
  const fs::path lock = lock_path_for(run_file);
  try {
    util::FileLock held = util::FileLock::open(lock, kPrivateFile);
    held.lock();
    // Returning moves the held lock to the caller, who keeps it until the FileLock is destroyed.
    return held;
  } catch (const util::IoError& e) {
    fail("lock run file", lock, e.what());
  }
}

// The caller must already hold the run file's lock, since nothing here serialises writers.
void write_unlocked(const fs::path& run_file, const ZorvaneRun& run) {
  create_parent(run_file);
  std::string text;
  try {
    text = encode_file_form(run);
  } catch (const json::EncodeError& e) {
    fail("serialize run file", run_file, e.what());
  }
  // The line feed counts toward the size limit checked below.
  text.push_back('\n');
  // Every reader stops at the limit: a longer record would be written and never read again.
  if (text.size() > vocabulary::kMaxRunFileBytes) {
    fail("write run file", run_file,
         "the record would take " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(vocabulary::kMaxRunFileBytes) + " a run file may hold");
  }
  try {
    // The rename itself already happened when only the directory sync fails.
    util::write_file_atomic(run_file, text, {.mode = kPrivateFile, .report_directory_sync = false});
  } catch (const util::AtomicWriteError& e) {
    // Only a failed rename names the run file; a failure at any other step names the temporary
    // file.
    if (e.step() == util::AtomicWriteError::Step::Rename) fail("replace run file", run_file, e.what());
    fail("write run file", e.temporary(), e.what());
  } catch (const util::IoError& e) {
    fail("write run file", run_file, e.what());
  }
}

}  // namespace

// Appends to the file name without a separator, so "a/run.json" gives "a/run.json.lock".
fs::path lock_path_for(const fs::path& run_file) {
  fs::path lock = run_file;
  lock += ".lock";
  return lock;
}

ZorvaneRun load(const fs::path& run_file) {
  struct stat info;
  // stat follows links; a missing path, any stat failure or a non-regular file such as a directory
  // yields a default record instead of an error.
  if (::stat(run_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ZorvaneRun{};
  std::string text;
  try {
    text = util::read_file_up_to(run_file, vocabulary::kMaxRunFileBytes);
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
  // Records are normalised on read, so callers always see a schema and the current schema_version.
  if (run.schema.empty()) run.schema = run_schema();
  run.schema_version = kRunSchemaVersion;
  return run;
}

void write(const fs::path& run_file, const ZorvaneRun& run) {
  // The lock is released when this returns or throws.
  const util::FileLock lock = lock_run_file(run_file);
  write_unlocked(run_file, run);
}

void update(const fs::path& run_file, const std::function<void(ZorvaneRun&, const fs::path&)>& change) {
  const util::FileLock lock = lock_run_file(run_file);
  // Loading inside the lock means `change` sees the latest record; if `change` throws, the lock is
  // released and the file is left untouched.
  ZorvaneRun run = load(run_file);
  change(run, run_dir_for_run_file(run_file));
  write_unlocked(run_file, run);
}

}  // namespace zorvane::run
