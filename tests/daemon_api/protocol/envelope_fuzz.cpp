// Request and response decoding: each input line is read as a request and as a response; whatever
// is accepted is written again, and that text reads back as the same value and writes as the same
// text. A refusal is a DecodeError and nothing else.

#include "daemon_api/protocol/envelope.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "test_support/fuzz_round_trip.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = zorvane::json;
using zorvane::daemon_api::protocol::Request;
using zorvane::daemon_api::protocol::Response;

template <class T>
void check_round_trip(std::string_view line) {
  zorvane::test::fuzz_round_trip<T, json::DecodeError>(line, json::decode<T>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    check_round_trip<Request>(line);
    check_round_trip<Response>(line);
    start = end + 1;
  }
  return 0;
}
