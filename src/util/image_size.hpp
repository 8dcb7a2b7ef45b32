#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::util {

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The pixel size written in the header of PNG, JPEG, GIF, WebP (lossy, lossless and extended)
// and BMP data. Nothing for other formats, for data of 11 bytes or fewer, and for a header cut
// before its size fields. Only the header is looked at; the rest of the data is not checked.
std::optional<ImageSize> read_image_size(std::string_view data);

}  // namespace zorvane::util
