#pragma once

// Reading a request's query and JSON body into declared records (json/record.hpp). A request
// that cannot be read throws a Rejection, which the router answers:
//   query:  400 "Failed to deserialize query string: {reason}"
//   body:   415 "Expected request with `Content-Type: application/json`" (checked first),
//           400 "Failed to parse the request body as JSON: {reason}" (not well-formed JSON),
//           422 "Failed to deserialize the JSON body into the target type: {reason}" (wrong shape).
// Query values are text: a record member read from a query is a string (or an optional one);
// when the record does not read from text alone, each value that looks like a number or a
// boolean is given as one and the record is read again.

#include "http/exchange.hpp"
#include "http/rejection.hpp"
#include "json/codec.hpp"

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

[[noreturn]] void reject_query(const std::string& reason);
[[noreturn]] void reject_json(const json::DecodeError& error);
// Whether the Content-Type names JSON ("application/json" or "application/...+json").
bool is_json_content_type(std::string_view content_type);

template <class T>
T read_query(const Exchange& exchange) {
  std::vector<std::pair<std::string, std::string>> pairs = query_pairs(exchange.query());
  auto attempt = [&](bool typed) {
    std::string text = query_object(pairs, typed);
    json::Reader reader(text, false);
    T value{};
    json::read(reader, value);
    return value;
  };
  try {
    return attempt(false);
  } catch (const json::DecodeError& first) {
    try {
      return attempt(true);
    } catch (const json::DecodeError&) {
      reject_query(first.what());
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
    reject_json(error);
  }
}

}  // namespace zorvane::http
