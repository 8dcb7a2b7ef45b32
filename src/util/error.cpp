/*
 * Builds IoError values from errno numbers, pairing a kind from io_error_kind with the text from
 * os_error_text. It also renders waitpid statuses, with signal names, for messages.
 */
#include "util/error.hpp"

#include <fmt/format.h>

#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace zorvane::util {

IoError::IoError(IoErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}

IoError::IoError(IoErrorKind kind, const std::string& message, int os_error)
    : Error(message), kind_(kind), os_error_(os_error) {}

IoError IoError::from_errno(int error_number) {
  return IoError(io_error_kind(error_number), os_error_text(error_number), error_number);
}

// Reads errno at the moment it is called, so it must come straight after the failing call.
IoError IoError::last_os_error() { return from_errno(errno); }

IoErrorKind io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    // EACCES and EPERM both count as refused access.
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    // Kinds such as InvalidData or UnexpectedEof never come from an errno here.
    default:
      return IoErrorKind::Other;
  }
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, which may or may not be the buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error_number);
}

std::string signal_name(int signal_number) {
  // sigabbrev_np gives "KILL"; the familiar form carries the "SIG" prefix.
  const char* abbreviation = sigabbrev_np(signal_number);
  // An unknown number gives an empty name, which wait_status_text then leaves out.
  if (abbreviation == nullptr) {
    return {};
  }
  return std::string("SIG") + abbreviation;
}

std::string wait_status_text(int wait_status) {
  // A normal exit with code 3 reads "exit status: 3".
  if (WIFEXITED(wait_status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    // A child killed by signal 9 reads "signal: 9 (SIGKILL)".
    std::string text = fmt::format("signal: {}", number);
    std::string name = signal_name(number);
    if (!name.empty()) {
      text += fmt::format(" ({})", name);
    }
    if (WCOREDUMP(wait_status)) {
      text += " (core dumped)";
    }
    return text;
  }
  if (WIFSTOPPED(wait_status)) {
    return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(wait_status));
  }
  // A status that none of the three tests recognises is shown as its raw number.
  return fmt::format("unrecognized wait status: {}", wait_status);
}

}  // namespace zorvane::util
