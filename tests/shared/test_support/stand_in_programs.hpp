#pragma once

// The agent programs and their installers as stand-ins (tests/provider/stand_ins): a private
// folder of programs to put first on PATH, holding only the stand-ins a test chose and the few
// system tools they need, so that "not installed" means what it says.

#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::test {

class StandInPrograms {
 public:
  // `programs`: stand-ins to offer ("claude", "codex", "kimi", "npm", "uv", "curl").
  explicit StandInPrograms(const std::vector<std::string>& programs = {});

  void add(const std::string& program) const;
  void remove(const std::string& program) const;

  // The folder of chosen stand-ins, and the PATH to use: it, then the system tools.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::string path() const;
  // The call log (one JSON object per line).
  std::filesystem::path log() const { return dir_ / "calls.jsonl"; }
  // The calls of one program, each its argument vector.
  std::vector<std::vector<std::string>> calls(const std::string& program) const;
  // PATH, STANDIN_LOG and STANDIN_DIR.
  std::vector<std::pair<std::string, std::string>> env() const;

  // Where the stand-ins' sources lie.
  static std::filesystem::path source_dir();

 private:
  TempDir dir_;
};

}  // namespace zorvane::test
