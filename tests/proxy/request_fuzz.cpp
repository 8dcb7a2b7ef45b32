// The capability proxy's reading of an agent's request. A path made plain is plain: made plain
// again it stays the same, and it holds no empty, "." or ".." segment, so what the policy matched
// is what the world is asked for. A request head read from a socket either reads or is refused
// with a Refusal, nothing else.

#include "proxy/request.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace zorvane::proxy;

void check_plain_path(std::string_view input) {
  if (!input.starts_with('/')) return;
  const auto plain = normalize_request_path(input);
  if (!plain) return;
  if (normalize_request_path(*plain) != plain) std::abort();
  const std::string_view path = std::string_view(*plain).substr(0, plain->find('?'));
  if (!path.starts_with('/')) std::abort();
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") std::abort();
    if (segment.empty() && slash != std::string_view::npos) std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void check_request(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The inputs are small enough to sit in the socket's buffer whole.
  const bool written = ::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fds[1]);
  if (written) {
    try {
      // Time never runs out here: the bytes are all there, or the writer has closed.
      const Clock::time_point later = Clock::now() + std::chrono::hours(1);
      HttpRequest request = read_request_head(fds[0], later);
      read_request_body(fds[0], request, 1 << 20, later);
      if (request.body.size() > input.size()) std::abort();
    } catch (const Refusal&) {
    }
  }
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_plain_path(input);
  check_request(input);
  return 0;
}
