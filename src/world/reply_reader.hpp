#pragma once

// A world server's reply as it arrives, read by hand (a world may answer in ways a strict parser
// refuses): the head ends at the first blank line; a Content-Length of 14 letters before its colon
// (any case) announces the body's length, anything else in it counting as 0; without one the
// body lasts until the server closes. The status is the first line's second word.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::world {

struct WorldReply {
  // 0 when the status line cannot be read.
  std::uint16_t status = 0;
  // The bytes as received (a snapshot is stored unchanged); make it text with utf8::lossy.
  std::string body;
};

class ReplyReader {
 public:
  // Takes the next bytes received; true once the announced length has arrived, so nothing more
  // need be read (bytes beyond it are dropped).
  bool add(std::string_view bytes);
  // The reply from what has arrived.
  WorldReply reply() const;

 private:
  std::string buffer_;
  // Where the reply ends, once the head announced it.
  std::optional<std::size_t> expected_;
};

}  // namespace zorvane::world
