// The capability proxy's reading of the world's answer. What the agent is sent is one plain head
// (no bare CR or LF, no NUL, no connection-level header of the world's, the proxy's own length,
// which is the body's) and a body no longer than what came; an answer that cannot be relayed so is
// refused with util::Error, nothing else. Where the head says the answer ends is within reach.

#include "proxy/response.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace zorvane::proxy;

bool plain_line(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void check_relayed(std::string_view input, bool head_request) {
  RelayedAnswer relayed;
  try {
    relayed = relayed_answer(input, head_request);
  } catch (const zorvane::util::Error&) {
    return;
  }
  const std::string_view head = relayed.head;
  const std::string ending =
      "Content-Length: " + std::to_string(head_request ? 0 : relayed.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head.starts_with("HTTP/") || head.find("\r\n\r\n") != head.size() - 4) std::abort();
  if (!head_request && !head.ends_with(ending)) std::abort();
  if (head_request && !relayed.body.empty()) std::abort();
  if (relayed.body.size() > input.size()) std::abort();
  std::string_view rest = head.substr(0, head.size() - 4);
  bool status_line = true;
  std::size_t lengths = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (!plain_line(line)) std::abort();
    if (!status_line) {
      std::string name(line.substr(0, line.find(':')));
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade") {
        if (line != "Connection: close") std::abort();
      }
      if (name == "content-length") ++lengths;
    }
    status_line = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  if (lengths != 1) std::abort();
}

void check_end(std::string_view input, bool head_request) {
  const auto end = announced_end(input, head_request);
  if (!end) return;
  const std::size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string_view::npos || *end < head_end + 4) std::abort();
}

void check_chunked(std::string_view input) {
  try {
    if (decode_chunked_body(input).size() > input.size()) std::abort();
  } catch (const zorvane::util::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const bool head_request : {false, true}) {
    check_relayed(input, head_request);
    check_end(input, head_request);
  }
  check_chunked(input);
  return 0;
}
