#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// Lower-case hexadecimal text of the bytes.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const unsigned char* bytes, std::size_t size);

// Bytes from hexadecimal text (either case); nothing when the text is not an even run of digits.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace zorvane::util
