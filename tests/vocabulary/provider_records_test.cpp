/*
 * Tests the JSON form of ProviderCommand and the checks and directory creation of AgentPaths. A
 * ProviderCommand is written as an object in field order, with env as a list of pairs so repeated
 * keys survive. It reads back from that object or from a four-element array. Decode errors name
 * the missing field or the wrong length, with line and column. AgentPaths::validate reports the
 * first empty field, and create_dirs makes directories but throws a ProviderError for a file path
 * that has no parent.
 */
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "vocabulary/agent_paths.hpp"
#include "vocabulary/provider_command.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>

namespace zorvane::vocabulary {
namespace {

using test::expect_error;

// Fills every AgentPaths member under dir in the aggregate's member order. The log file sits in a
// logs subdirectory, so create_dirs has a parent directory to make for it.
AgentPaths full_paths(const std::filesystem::path& dir) {
  return {
      dir / "workspace", dir / "runtime/system_prompt.md", dir / "manifest.json", dir / "session", dir / "transcripts",
      dir / "runtime",   dir / "logs/agent.log",           dir / "home"};
}

TEST(ProviderCommand, KeepsRepeatedEnvPairsInOrderAndRoundTrips) {
  // Setting A twice appends a second pair rather than replacing the first, as the expected text
  // below shows.
  ProviderCommand command = ProviderCommand{"claude", {}, {}, "/w"}.arg("--x").with_env("A", "1").with_env("A", "2");
  const std::string text = json::to_compact(command);
  EXPECT_EQ(text, R"({"program":"claude","args":["--x"],"env":[["A","1"],["A","2"]],"cwd":"/w"})");
  EXPECT_EQ(json::decode<ProviderCommand>(text), command);
  // The positional array form is accepted on reading, with the fields in the same order as the
  // object.
  EXPECT_EQ(json::decode<ProviderCommand>(R"(["p",[],[],"/c"])"), (ProviderCommand{"p", {}, {}, "/c"}));
}

TEST(ProviderCommand, ReadingNeedsEveryFieldAndIgnoresUnknownOnes) {
  // Column 34 is the closing brace of this 34-character object: the error is raised only when the
  // object ends without cwd.
  EXPECT_EQ(
      expect_error<json::DecodeError>([] { json::decode<ProviderCommand>(R"({"program":"p","args":[],"env":[]})"); }),
      "missing field `cwd` at line 1 column 34");
  // The unknown key x is skipped, so extra fields in the input do not fail decoding.
  EXPECT_NO_THROW(json::decode<ProviderCommand>(R"({"program":"p","args":[],"env":[],"cwd":"/","x":1})"));
  // Column 8 is the closing bracket of the eight-character array, where the decoder finds only two
  // of the four elements.
  EXPECT_EQ(expect_error<json::DecodeError>([] { json::decode<ProviderCommand>(R"(["p",[]])"); }),
            "invalid length 2, expected struct ProviderCommand with 4 elements at line 1 column 8");
}

TEST(AgentPaths, ValidateNamesTheFirstEmptyFieldInFieldOrder) {
  AgentPaths paths = full_paths("/a");
  EXPECT_NO_THROW(paths.validate());
  // Two fields are emptied, but the message names only transcript_dir: validate stops at the first
  // empty field, and transcript_dir comes before log_file.
  paths.transcript_dir.clear();
  paths.log_file.clear();
  EXPECT_EQ(expect_error<ProviderError>([&] { paths.validate(); }), "invalid agent config: transcript_dir is required");
  paths = full_paths("/a");
  // A single space counts as filled, since validate checks only for emptiness.
  paths.workspace_dir = " ";
  EXPECT_NO_THROW(paths.validate());
}

TEST(AgentPaths, CreateDirsMakesDirectoriesThenFailsOnAFileWithoutParent) {
  test::TempDir temp;
  AgentPaths paths = full_paths(temp.path());
  EXPECT_NO_THROW(paths.create_dirs());
  for (const char* dir : {"workspace", "session", "transcripts", "runtime", "home", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(temp / dir)) << dir;
  }
  test::TempDir second;
  paths = full_paths(second.path());
  // "/" has no parent directory, so create_dirs throws when it reaches the manifest file.
  paths.manifest_file = "/";
  EXPECT_EQ(expect_error<ProviderError>([&] { paths.create_dirs(); }),
            "invalid agent config: / has no parent directory");
  // home still exists after the throw, so directories made before the failing entry are not
  // removed.
  EXPECT_TRUE(std::filesystem::is_directory(second / "home"));
  // A bare relative file name has an empty parent, and this does not throw.
  EXPECT_NO_THROW(create_parent_dir("relative-file"));
}

}  // namespace
}  // namespace zorvane::vocabulary
