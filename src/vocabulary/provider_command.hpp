#pragma once

#include "json/record.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::vocabulary {

// The command line of one agent process. `env` keeps every pair in the order added; whoever
// applies it applies them in order, so the later pair of a name wins. `program` is an absolute
// path, a relative path or a bare name looked up on PATH by whoever starts it.
//
// JSON form: {"program", "args", "env": [[name, value], ...], "cwd"}, all four required; the
// four-element array in that order is also read. A path that is not UTF-8 cannot be written.
struct ProviderCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;

  // Builders: each appends one element and hands the command back.
  ProviderCommand&& arg(std::string value) && {
    args.push_back(std::move(value));
    return std::move(*this);
  }
  ProviderCommand&& with_env(std::string name, std::string value) && {
    env.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }

  bool operator==(const ProviderCommand&) const = default;
  ZORVANE_RECORD(ProviderCommand, ZORVANE_FIELD(program), ZORVANE_FIELD(args), ZORVANE_FIELD(env), ZORVANE_FIELD(cwd))
};

}  // namespace zorvane::vocabulary
