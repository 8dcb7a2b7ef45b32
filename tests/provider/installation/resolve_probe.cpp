// Resolves one program as a separate process would: `resolve_probe KIND POLICY [VERSION]`.
// Prints the resolution's JSON on standard output, or the failure on standard error (status 1).

#include "json/codec.hpp"
#include "provider/installation/resolution.hpp"
#include "util/error.hpp"

#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace zorvane;
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  const std::string policy_word = argv[2];
  const std::optional<std::string> version = argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
  const auto policy = json::decode<vocabulary::InstallPolicy>("\"" + policy_word + "\"");
  try {
    const auto resolved = provider::installation::resolve_provider_binary(kind, std::nullopt, version, policy);
    std::cout << json::to_compact(resolved) << std::endl;
    return 0;
  } catch (const util::Error& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
