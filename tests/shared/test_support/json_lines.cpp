#include "test_support/json_lines.hpp"

#include <fstream>
#include <string>

namespace zorvane::test {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file);
  std::string line;
  // getline reaches the end of the file only on a line that has no newline.
  while (std::getline(in, line) && !in.eof()) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace zorvane::test
