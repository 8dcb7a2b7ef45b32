#include "terminal_cli/short_id.hpp"

namespace zorvane::terminal_cli {

std::string_view short_id(std::string_view id) {
  constexpr std::size_t kLength = 8;
  // A UTF-8 continuation byte at the cut means the cut would split a character.
  if (id.size() <= kLength || (static_cast<unsigned char>(id[kLength]) & 0xC0) == 0x80) return id;
  return id.substr(0, kLength);
}

}  // namespace zorvane::terminal_cli
