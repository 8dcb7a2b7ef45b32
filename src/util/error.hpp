#pragma once

#include "error/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// A failure carried as its message text, passed up to whoever reports it.
class Error : public error::Error {
 public:
  explicit Error(const std::string& message) : error::Error(message) {}
};

// What an I/O failure was about, so callers can react to a missing file or a refused access
// without parsing texts.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  TimedOut,
  Interrupted,
  Other,
};

// An I/O failure: either an operating-system error (with its errno) or an error with a kind and a
// fixed message. what() is the display text: "No such file or directory (os error 2)" for an
// operating-system error, the message itself otherwise.
class IoError : public Error {
 public:
  IoError(IoErrorKind kind, const std::string& message);

  // From an errno value; the kind follows the error number.
  static IoError from_errno(int error_number);
  // From the current errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  // The errno value when this came from the operating system.
  std::optional<int> raw_os_error() const { return os_error_; }

 private:
  IoError(IoErrorKind kind, const std::string& message, int os_error);

  IoErrorKind kind_;
  std::optional<int> os_error_;
};

// The kind an errno value falls under.
IoErrorKind io_error_kind(int error_number);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The name of a signal such as "SIGKILL", or an empty string for an unknown number.
std::string signal_name(int signal_number);

// The end of a child as reported by waitpid: "exit status: N" or "signal: N (SIGNAME)",
// followed by " (core dumped)" when it dumped core.
std::string wait_status_text(int wait_status);

}  // namespace zorvane::util
