/*
 * Turns an errno from watch setup into a WatchError. ENOSPC and EMFILE get texts naming the
 * inotify limit to raise, and limit_reached reports exactly those two.
 */
#include "notify/event.hpp"

#include "util/error.hpp"

#include <cerrno>

namespace zorvane::notify {

// False when the error carries no OS error number.
bool WatchError::limit_reached() const { return os_error_ && (*os_error_ == ENOSPC || *os_error_ == EMFILE); }

WatchError watch_error(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return WatchError("inotify watch limit reached (raise fs.inotify.max_user_watches) (os error " +
                            std::to_string(error_number) + ")",
                        error_number);
    case EMFILE:
      return WatchError("inotify instance limit reached (raise fs.inotify.max_user_instances) (os error " +
                            std::to_string(error_number) + ")",
                        error_number);
    default:
      return WatchError(util::os_error_text(error_number), error_number);
  }
}

}  // namespace zorvane::notify
