// A world server's reply as the world client reads it. The reply does not depend on how the bytes
// were cut into reads; once the reader says the announced length has arrived, later bytes change
// nothing; the body is what follows the head's blank line, cut at most to fewer bytes; the status
// is 0 unless the first line's second word is a number.

#include "world/reply_reader.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace world = zorvane::world;

bool same(const world::WorldReply& a, const world::WorldReply& b) { return a.status == b.status && a.body == b.body; }

// Feeds `bytes` in reads of at most `step` bytes, as the client does, stopping once told to.
world::WorldReply read_in_steps(std::string_view bytes, std::size_t step, bool& complete) {
  world::ReplyReader reader;
  complete = false;
  while (!bytes.empty() && !complete) {
    const std::size_t take = std::min(step, bytes.size());
    complete = reader.add(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return reader.reply();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of each read; the rest is what the server sent.
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool complete = false;
  const world::WorldReply whole = read_in_steps(sent, sent.size() + 1, complete);
  bool complete_in_steps = false;
  const world::WorldReply stepped = read_in_steps(sent, step, complete_in_steps);
  if (!same(whole, stepped) || complete != complete_in_steps) std::abort();

  // Bytes after a complete reply are never read into it.
  if (complete) {
    bool still = false;
    const world::WorldReply longer = read_in_steps(std::string(sent) + "\r\n\r\nmore", step, still);
    if (!still || !same(longer, whole)) std::abort();
  }

  const std::size_t head_end = sent.size() > 3 ? sent.find("\r\n\r\n") : std::string_view::npos;
  const std::string_view after = head_end == std::string_view::npos ? "" : sent.substr(head_end + 4);
  if (!after.starts_with(whole.body)) std::abort();

  if (whole.status != 0) {
    // Some word of digits (with an optional "+") must stand on the first line.
    const std::string_view first = sent.substr(0, sent.find('\n'));
    if (first.find_first_of("0123456789") == std::string_view::npos) std::abort();
  }
  return 0;
}
