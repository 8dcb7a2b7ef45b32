#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// A 128-bit identifier; new ones are random version 4 UUIDs.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh random version 4 UUID from the kernel's secure generator. Throws IoError.
  static Uuid new_v4();

  // Reads the 36-character hyphenated form or the 32-digit form, either case.
  static std::optional<Uuid> parse(std::string_view text);

  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  // The 32 lower-case hexadecimal digits without hyphens.
  std::string to_simple() const;

  int version() const { return bytes_[6] >> 4; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Shorthands for the two text forms of a fresh version 4 UUID.
std::string new_uuid();
std::string new_uuid_simple();

// True for a lower-case hyphenated version 4 UUID, the form every request identifier takes.
bool is_lower_hyphenated_v4(std::string_view text);

}  // namespace zorvane::util
