#include "test_support/stand_in_programs.hpp"

#include "test_support/build_paths.hpp"
#include "test_support/json_lines.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zorvane::test {

namespace fs = std::filesystem;

namespace {

// What the stand-ins, hooks and installer scripts run besides themselves.
constexpr const char* kSystemTools[] = {"env",    "python3", "bash",     "sh",    "cp",  "mv",  "ln",
                                        "mkdir",  "dirname", "readlink", "sleep", "cat", "rm",  "node",
                                        "printf", "date",    "chmod",    "touch", "tr",  "sed", "grep"};

}  // namespace

fs::path StandInPrograms::source_dir() { return zorvane::test::source_dir() / "tests" / "provider" / "stand_ins"; }

StandInPrograms::StandInPrograms(const std::vector<std::string>& programs) {
  fs::create_directories(bin());
  fs::create_directories(dir_ / "system");
  // Each tool is linked from the first of /usr/bin and /bin that holds it, through canonical so
  // the link points at the resolved binary; a tool found in neither is absent.
  for (const char* tool : kSystemTools) {
    for (const char* folder : {"/usr/bin", "/bin"}) {
      const fs::path real = fs::path(folder) / tool;
      if (fs::exists(real)) {
        fs::create_symlink(fs::canonical(real), dir_ / "system" / tool);
        break;
      }
    }
  }
  for (const std::string& program : programs) add(program);
}

void StandInPrograms::add(const std::string& program) const {
  // create_symlink throws when the name already exists, so adding a program twice fails unless
  // remove() came first.
  fs::create_symlink(source_dir() / program, bin() / program);
}

void StandInPrograms::remove(const std::string& program) const { fs::remove(bin() / program); }

std::string StandInPrograms::path() const { return bin().string() + ":" + (dir_ / "system").string(); }

std::vector<std::vector<std::string>> StandInPrograms::calls(const std::string& program) const {
  std::vector<std::vector<std::string>> found;
  for (const nlohmann::json& call : read_json_lines(log())) {
    // Calls of other programs are skipped, and each kept entry's argv must be an array of strings.
    if (call["program"] == program) found.push_back(call["argv"].get<std::vector<std::string>>());
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> StandInPrograms::env() const {
  return {{"PATH", path()}, {"STANDIN_LOG", log().string()}, {"STANDIN_DIR", source_dir().string()}};
}

}  // namespace zorvane::test
