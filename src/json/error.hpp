#pragma once

#include "error/error.hpp"

#include <cstddef>
#include <string>

namespace zorvane::json {

// A record could not be read. The message is the system's text for the failure, with
// " at line L column C" appended when the input was text.
class DecodeError : public error::Error {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  using error::Error::Error;
  DecodeError(const std::string& message, std::size_t offset) : error::Error(message), offset_(offset) {}

  // Where in the input text reading stopped; npos when the failure has no position (it was
  // found after the text had been read, or the input was not text).
  std::size_t offset() const { return offset_; }

  // Whether the input is not well-formed JSON (or has text after the value), as opposed to
  // well-formed JSON of the wrong shape: missing/duplicate fields, unknown variants, invalid
  // types, values or lengths.
  bool syntax() const;

 private:
  std::size_t offset_ = npos;
};

// A value cannot be written (a path that is not valid UTF-8).
class EncodeError : public error::Error {
 public:
  using error::Error::Error;
};

}  // namespace zorvane::json
