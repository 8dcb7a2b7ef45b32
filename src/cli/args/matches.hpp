#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::cli::args {

// What the parser found for one command: values by argument id (defaults filled in; a flag
// holds "true" or "false"), and the nested command chosen, if any. Readers take values out.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> subcommand;

  std::optional<std::string> take_one(const std::string& id) {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    std::string v = std::move(it->second.front());
    values.erase(it);
    return v;
  }
  std::vector<std::string> take_all(const std::string& id) {
    auto it = values.find(id);
    if (it == values.end()) return {};
    std::vector<std::string> v = std::move(it->second);
    values.erase(it);
    return v;
  }
};

}  // namespace zorvane::cli::args
