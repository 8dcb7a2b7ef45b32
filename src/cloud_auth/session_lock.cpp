/*
 * Takes the cross-process session lock. lock_session derives the lock path, secures its folder,
 * opens and narrows the lock file, then blocks on the lock. acquire_process_lock runs that work on
 * a blocking executor. Every failure is rethrown as util::Error with a prefix naming the step that
 * failed.
 */
#include "cloud_auth/session_lock.hpp"

#include "async/blocking.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

namespace zorvane::cloud_auth {

std::filesystem::path session_lock_path(const std::filesystem::path& session_path) {
  std::filesystem::path lock = session_path;
  // "/x/auth.json" becomes "/x/auth.lock"; a path with no extension, such as "/x/auth", gets
  // ".lock" appended.
  lock.replace_extension("lock");
  return lock;
}

SessionLock lock_session(const std::filesystem::path& session_path) {
  const std::filesystem::path lock = session_lock_path(session_path);
  const std::filesystem::path folder = lock.parent_path();
  if (folder.empty()) throw util::Error("session lock path has no parent");
  try {
    util::create_dir_all(folder);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to create session directory: ") + error.what());
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    throw util::Error(std::string("failed to secure session directory: ") + util::os_error_text(errno));
  }
  // The FileLock is made inside the try block but used after it, so it waits in an optional until
  // then.
  std::optional<util::FileLock> file;
  try {
    file.emplace(util::FileLock::open(lock, 0600));
    // A lock file left with a wider mode by someone else is narrowed.
    std::filesystem::permissions(lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace | std::filesystem::perm_options::nofollow);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to open session lock: ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    // std::filesystem::permissions throws filesystem_error rather than util::Error, so its error
    // code is turned into OS error text here.
    throw util::Error(std::string("failed to open session lock: ") + util::os_error_text(error.code().value()));
  }
  try {
    file->lock();
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to lock session: ") + error.what());
  }
  return SessionLock(std::move(*file));
}

async::Task<SessionLock> acquire_process_lock(async::asio::any_io_executor blocking,
                                              std::filesystem::path session_path) {
  auto take = [session_path = std::move(session_path)] { return lock_session(session_path); };
  try {
    co_return co_await async::run_blocking(blocking, std::move(take));
  } catch (const util::Error&) {
    // A util::Error from lock_session passes through unchanged and keeps its step prefix.
    throw;
  } catch (const std::exception& error) {
    // Whatever else the pool task ended with (allocation, Asio).
    throw util::Error(std::string("session lock task failed: ") + error.what());
  }
}

}  // namespace zorvane::cloud_auth
