#pragma once

// Reading a request's query and JSON body into declared records (json/record.hpp). A request
// that cannot be read throws a Rejection, which the router answers:
//   query:  400 "Failed to deserialize query string: {reason}"
//   body:   415 "Expected request with `Content-Type: application/json`" (checked first),
//           400 "Failed to parse the request body as JSON: {reason}" (not well-formed JSON),
//           422 "Failed to deserialize the JSON body into the target type: {reason}" (wrong shape).
// Query values are text: a record member read from a query is a string (or an optional one);
// a value the record refuses as a string is given as a number or a boolean when it reads as one,
// and the record is read again, one value at a time, so that the error finally reported is about
// what is really wrong (a missing or repeated name, a value of no type the record takes).

#include "http/exchange.hpp"
#include "http/rejection.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::http {

// The query's name and value pairs in order, percent-decoded ("+" is a blank). Throws a
// Rejection when a name or value is not UTF-8 once decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The pairs as a JSON object, every value a string, or, `typed`, numbers and booleans as such. A
// name given twice stays twice: the record refuses a repeat of its own members and ignores
// unknown ones, repeated or not.
std::string query_object(const std::vector<std::pair<std::string, std::string>>& pairs, bool typed);

// The same, typing only the values whose `typed` entry is set; `value_ends` gets, for each pair,
// the offset in the text just after its value.
std::string query_object(const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<bool>& typed,
                         std::vector<std::size_t>& value_ends);

// The pair whose string value a failed read stopped just after (at `offset`) when the failure is
// "invalid type: string" and the value would read as a number or a boolean; nothing otherwise.
std::optional<std::size_t> value_to_type(const std::vector<std::pair<std::string, std::string>>& pairs,
                                         const std::vector<bool>& typed, const std::vector<std::size_t>& value_ends,
                                         std::size_t offset, const json::DecodeError& error);

[[noreturn]] void reject_query(const std::string& reason);
// 400 when `body` is not well-formed JSON, else 422: a record's surplus elements read as
// "trailing characters", like text after the value, yet the body is JSON of the wrong shape.
[[noreturn]] void reject_json(const json::DecodeError& error, std::string_view body);
// Whether the Content-Type names JSON ("application/json" or "application/...+json").
bool is_json_content_type(std::string_view content_type);

template <class T>
T read_query(const Exchange& exchange) {
  std::vector<std::pair<std::string, std::string>> pairs = query_pairs(exchange.query());
  std::vector<bool> typed(pairs.size(), false);
  std::vector<std::size_t> value_ends;
  for (;;) {  // each round types one more value, so at most one round per pair
    const std::string text = query_object(pairs, typed, value_ends);
    json::Reader reader(text, false);
    try {
      T value{};
      json::read(reader, value);
      return value;
    } catch (const json::DecodeError& error) {
      const std::optional<std::size_t> next = value_to_type(pairs, typed, value_ends, reader.offset(), error);
      if (!next) reject_query(error.what());
      typed[*next] = true;
    }
  }
}

template <class T>
T read_json(const Exchange& exchange) {
  auto content_type = exchange.request[beast_http::field::content_type];
  if (!is_json_content_type(std::string_view(content_type.data(), content_type.size()))) {
    throw Rejection(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  }
  try {
    return json::decode<T>(exchange.request.body());
  } catch (const json::DecodeError& error) {
    reject_json(error, exchange.request.body());
  }
}

}  // namespace zorvane::http
