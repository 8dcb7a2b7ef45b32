#pragma once

#include "error/error.hpp"

#include <optional>
#include <string>

namespace zorvane::vocabulary {

// The failure of a provider operation: a file-system call that failed (Io, shown as the
// operating system's text) or a configuration the provider cannot use (InvalidConfig, shown as
// "invalid agent config: {}").
class ProviderError : public error::Error {
 public:
  enum class Kind { Io, InvalidConfig };

  static ProviderError io(const std::string& text, std::optional<int> os_error = std::nullopt) {
    return ProviderError(Kind::Io, text, text, os_error);
  }
  static ProviderError invalid_config(const std::string& message) {
    return ProviderError(Kind::InvalidConfig, "invalid agent config: " + message, message, std::nullopt);
  }

  Kind kind() const { return kind_; }
  // The message of InvalidConfig, or the I/O text.
  const std::string& message() const { return message_; }
  std::optional<int> raw_os_error() const { return os_error_; }

 private:
  ProviderError(Kind kind, const std::string& display, std::string message, std::optional<int> os_error)
      : error::Error(display), kind_(kind), message_(std::move(message)), os_error_(os_error) {}

  Kind kind_;
  std::string message_;
  std::optional<int> os_error_;
};

}  // namespace zorvane::vocabulary
