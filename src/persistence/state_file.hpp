#pragma once

// JSON state files: pretty JSON and a line feed, replaced atomically (util/atomic_file.hpp).

#include "json/codec.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::persistence {

// Writes the value's pretty JSON followed by one line feed. A value that cannot be encoded is an
// invalid-data error and leaves the target untouched. Throws util::IoError.
template <class T>
void write_json_atomic(const std::filesystem::path& path, const T& value) {
  std::string text;
  try {
    text = json::to_pretty(value);
  } catch (const json::EncodeError& error) {
    throw util::IoError(util::IoErrorKind::InvalidData, error.what());
  }
  text += '\n';
  util::write_file_atomic(path, text);
}

// The decoded state file, or nothing when it does not exist. Invalid JSON, JSON of the wrong shape
// or anything but white space after the value is an invalid-data error with the decoder's
// message; other read failures pass through. Throws util::IoError.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path) {
  std::optional<std::string> text = util::read_file_if_exists(path);
  if (!text) {
    return std::nullopt;
  }
  try {
    return json::decode<T>(*text);
  } catch (const json::DecodeError& error) {
    throw util::IoError(util::IoErrorKind::InvalidData, error.what());
  }
}

}  // namespace zorvane::persistence
