// The request extractors: the input is read as a query string and as a JSON body. Query pairs
// written again with every byte percent-encoded read back as the same pairs; the object built from
// them is JSON with one member per name, typed or not; a record read from a query or a body, written
// again, reads back as the same record. Every refusal is a Rejection and nothing else.

#include "http/extract.hpp"
#include "json/record.hpp"
#include "util/percent_encode.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace zorvane::http;
namespace json = zorvane::json;
namespace util = zorvane::util;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Read from text alone, so its query form always reads back.
struct Seek {
  std::string session;
  std::optional<std::string> note;
  bool operator==(const Seek&) const = default;
  ZORVANE_RECORD(Seek, ZORVANE_FIELD(session), ZORVANE_FIELD(note))
};

// Needs the typed reading.
struct Tick {
  std::uint64_t tick = 0;
  std::optional<bool> enabled;
  std::optional<double> speed;
  bool operator==(const Tick&) const = default;
  ZORVANE_RECORD(Tick, ZORVANE_FIELD(tick), ZORVANE_FIELD(enabled), ZORVANE_FIELD(speed))
};

// A body with nesting, a list, a map and a choice of absent or null.
struct Body {
  std::string name;
  std::vector<std::int64_t> values;
  std::map<std::string, Seek> by_name;
  std::optional<Tick> tick;
  bool operator==(const Body&) const = default;
  ZORVANE_RECORD(Body, ZORVANE_FIELD(name), ZORVANE_FIELD(values).defaulted(), ZORVANE_FIELD(by_name).defaulted(),
                 ZORVANE_FIELD(tick).write_null().defaulted())
};

std::string encode_all(std::string_view text) { return util::percent_encode(text, util::ByteSet{}); }

Exchange with_query(std::string_view query) {
  Exchange exchange;
  exchange.request.target("/x?" + std::string(query));
  return exchange;
}

template <class T>
std::optional<T> query_record(std::string_view query) {
  try {
    return read_query<T>(with_query(query));
  } catch (const Rejection&) {
    return std::nullopt;
  }
}

void check_pairs(std::string_view query) {
  Pairs pairs;
  try {
    pairs = query_pairs(query);
  } catch (const Rejection&) {
    return;
  }
  std::string written;
  for (const auto& [name, value] : pairs) {
    if (!written.empty()) written += '&';
    written += encode_all(name) + "=" + encode_all(value);
  }
  if (query_pairs(written) != pairs) std::abort();

  for (bool typed : {false, true}) {
    std::string object;
    try {
      object = query_object(pairs, typed);
    } catch (const Rejection&) {
      continue;
    }
    // A repeated name is written each time (the record reading it refuses repeats of its own
    // fields); a plain JSON reader keeps the last.
    std::map<std::string, std::string> last;
    for (const auto& [name, value] : pairs) last[name] = value;
    const nlohmann::json parsed = nlohmann::json::parse(object, nullptr, false);
    if (!parsed.is_object() || parsed.size() != last.size()) std::abort();
    for (const auto& [name, value] : last) {
      const auto member = parsed.find(name);
      if (member == parsed.end()) std::abort();
      if (!typed && *member != value) std::abort();
    }
  }
}

void check_query_records(std::string_view query) {
  if (const std::optional<Seek> seek = query_record<Seek>(query)) {
    std::string written = "session=" + encode_all(seek->session);
    if (seek->note) written += "&note=" + encode_all(*seek->note);
    if (query_record<Seek>(written) != seek) std::abort();
  }
  query_record<Tick>(query);
}

void check_body(std::string_view body) {
  Exchange exchange;
  exchange.request.set(beast_http::field::content_type, "application/json");
  exchange.request.body() = std::string(body);
  Body value;
  try {
    value = read_json<Body>(exchange);
  } catch (const Rejection&) {
    return;
  }
  const std::string written = json::to_compact(value);
  exchange.request.body() = written;
  const Body again = read_json<Body>(exchange);
  if (!(again == value) || json::to_compact(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_pairs(input);
  // A target holds no blank, line break or "#"; the router never sees one with them.
  if (input.find_first_of(" \t\r\n#") == std::string_view::npos && input.find('\0') == std::string_view::npos) {
    check_query_records(input);
  }
  check_body(input);
  return 0;
}
