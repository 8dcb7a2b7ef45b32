#pragma once

// Helpers shared by the record tests: decode failures with their texts, and golden files.

#include "json/codec.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::daemon_api::protocol::test {

// The decoder's message for `text`; a text it accepts fails the test.
template <class T>
std::string decode_failure(const std::string& text) {
  return zorvane::test::expect_error<json::DecodeError>([&] { json::decode<T>(text); });
}

struct FailureCase {
  std::string input;
  std::string message;
};

// Every case must fail with exactly its message.
template <class T>
void expect_failures(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<T>(c.input), c.message) << c.input;
  }
}

// Every text must decode; the result is handed back for further checks.
template <class T>
T decoded(const std::string& text) {
  try {
    return json::decode<T>(text);
  } catch (const json::DecodeError& e) {
    ADD_FAILURE() << text << ": " << e.what();
    return T{};
  }
}

// Writes compact and pretty and reads both back.
template <class T>
void expect_round_trip(const T& value) {
  EXPECT_EQ(json::decode<T>(json::to_compact(value)), value) << json::to_compact(value);
  EXPECT_EQ(json::decode<T>(json::to_pretty(value)), value) << json::to_compact(value);
}

inline std::string read_data_file(const std::string& name) {
  std::ifstream in(std::string(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER)) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The non-empty lines of a data file.
inline std::vector<std::string> read_data_lines(const std::string& name) {
  std::istringstream in(read_data_file(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace zorvane::daemon_api::protocol::test
