// The handoff connection as the replacement reads it: bytes on a socket are cut into lines, and
// each line is read as a manifest. Lines come out whole, one newline each, in order and as UTF-8;
// an accepted manifest written again reads back as the same manifest and writes as the same text.
// Every refusal is a util::Error.

#include "daemon/handoff/line_io.hpp"
#include "daemon/handoff/manifest.hpp"
#include "test_support/fuzz_round_trip.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace zorvane::daemon::handoff;
namespace json = zorvane::json;
namespace util = zorvane::util;

// What one socket holds without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;

void check_manifest(std::string_view line) {
  const std::optional<HandoffManifest> manifest =
      zorvane::test::fuzz_round_trip<HandoffManifest, util::Error>(line, parse_manifest);
  if (!manifest) return;
  try {
    validate_manifest(*manifest);
  } catch (const util::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  util::UniqueFd writer(fds[0]);
  const util::UniqueFd reader(fds[1]);
  util::write_all(writer.get(), input);
  writer.reset();

  std::size_t consumed = 0;
  for (;;) {
    std::string line;
    try {
      line = read_line(reader.get());
    } catch (const util::Error&) {
      break;
    }
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    if (input.compare(consumed, line.size(), line) != 0) std::abort();
    consumed += line.size();
    const std::string_view trimmed = trim_line(line);
    if (trim_line(trimmed) != trimmed || line.compare(0, trimmed.size(), trimmed) != 0) std::abort();
    check_manifest(line);
  }
  return 0;
}
