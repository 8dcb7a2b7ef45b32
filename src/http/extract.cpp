/*
 * Splits a query string into decoded pairs, renders them as JSON object text for a record reader,
 * and sorts body decode failures into rejections. query_object notes where each value ends, so
 * that value_to_type can map a reader's failure offset back to one pair, which read_query then
 * types before building the text again. A body's failure is judged by decoding it once more as
 * untyped JSON.
 */
#include "http/extract.hpp"

#include "ascii/ascii.hpp"
#include "http/percent.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace zorvane::http {

namespace {

std::string decode_part(std::string_view part) {
  std::optional<std::string> decoded = percent_decode(part, true);
  // A part that does not decode rejects the whole query.
  if (!decoded) reject_query("invalid utf-8 sequence");
  return std::move(*decoded);
}

bool looks_numeric(const std::string& value) {
  // nlohmann's reader ends its input at a NUL byte: "1\0..." would read as a number, and the
  // whole value would go into the object as JSON text.
  if (value.find('\0') != std::string::npos) return false;
  // With exceptions off, bad input parses to a discarded value, which is_number refuses, as it
  // does 12abc.
  nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
  return parsed.is_number();
}

// Only the exact lowercase words count; True stays a string.
bool typeable(const std::string& value) { return value == "true" || value == "false" || looks_numeric(value); }

bool well_formed(std::string_view body) {
  try {
    json::decode<nlohmann::json>(body);
    return true;
  } catch (const json::DecodeError&) {
    return false;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items, as between two ampersands, are skipped; flag alone gives an empty value, and
    // a=b=c gives name a with value b=c.
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    pairs.emplace_back(decode_part(name), decode_part(value));
  }
  return pairs;
}

std::string query_object(const std::vector<std::pair<std::string, std::string>>& pairs, bool typed) {
  std::vector<std::size_t> value_ends;
  return query_object(pairs, std::vector<bool>(pairs.size(), typed), value_ends);
}

std::string query_object(const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<bool>& typed,
                         std::vector<std::size_t>& value_ends) {
  std::string text = "{";
  value_ends.clear();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (text.size() > 1) text += ",";
    text += nlohmann::json(name).dump();
    text += ":";
    // A typed value goes in bare, others quoted and escaped: a=5 typed and b=x give
    // {"a":5,"b":"x"} with value ends 6 and 14.
    text += typed[i] && typeable(value) ? value : nlohmann::json(value).dump();
    value_ends.push_back(text.size());
  }
  return text + "}";
}

std::optional<std::size_t> value_to_type(const std::vector<std::pair<std::string, std::string>>& pairs,
                                         const std::vector<bool>& typed, const std::vector<std::size_t>& value_ends,
                                         std::size_t offset, const json::DecodeError& error) {
  // Only a string refused for its type qualifies, and only where the reader stopped exactly at
  // that value's end.
  if (!std::string_view(error.what()).starts_with("invalid type: string ")) return std::nullopt;
  for (std::size_t i = 0; i < value_ends.size(); ++i) {
    if (value_ends[i] == offset) {
      if (typed[i] || !typeable(pairs[i].second)) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

void reject_query(const std::string& reason) {
  throw Rejection(Status::bad_request, "Failed to deserialize query string: " + reason);
}

void reject_json(const json::DecodeError& error, std::string_view body) {
  // A syntax error in a body that still parses as untyped JSON is a shape problem, so 422.
  if (error.syntax() && !well_formed(body)) {
    throw Rejection(Status::bad_request, std::string("Failed to parse the request body as JSON: ") + error.what());
  }
  throw Rejection(Status::unprocessable_entity,
                  std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

bool is_json_content_type(std::string_view content_type) {
  // Only the media type before any parameter counts, lowercased and trimmed: Application/JSON;
  // charset=utf-8 matches.
  std::string type = ascii::to_lower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace zorvane::http
