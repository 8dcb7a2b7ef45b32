#pragma once

// The round trip a fuzz program asserts of a parser: what `decode` accepts, written again with the
// record layer, reads back as the same value and writes as the same text. A refusal is a `Refusal`
// (anything else escapes, and the fuzzer reports it). Aborts on a broken round trip.

#include "json/codec.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::test {

template <class T, class Refusal, class Decode>
std::optional<T> fuzz_round_trip(std::string_view text, Decode decode) {
  std::optional<T> value;
  try {
    value = decode(text);
  } catch (const Refusal&) {
    return std::nullopt;
  }
  const std::string written = json::to_compact(*value);
  const T again = decode(written);
  if (!(again == *value)) std::abort();
  if (json::to_compact(again) != written) std::abort();
  return value;
}

}  // namespace zorvane::test
