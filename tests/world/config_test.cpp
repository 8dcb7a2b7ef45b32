/*
 * Tests for reading world.toml with from_text and from_game_dir. They cover defaults, positional
 * array forms of tables, the order in which config checks report, caret-marked mapping errors,
 * syntax and read errors, the nesting-depth guard and NUL bytes in command words. parse_error uses
 * the fixed path "/w/world.toml", so expected messages can spell it out. The toml_nesting_bound
 * tests compare the pre-parse depth estimate with the depth toml++ actually builds.
 */
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/toml_nesting.hpp"
#include "world/config.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>

namespace zorvane::world {
namespace {

using test::expect_error;

std::string parse_error(const std::string& toml) {
  // Returns the message of the WorldConfigError that from_text must throw for `toml`.
  return expect_error<WorldConfigError>([&] { from_text("/w/world.toml", toml); });
}

TEST(WorldConfig, MinimalFileTakesEveryDefault) {
  const WorldConfig config = from_text("world.toml", "name = \"demo\"\n");
  EXPECT_EQ(config.name, "demo");
  EXPECT_EQ(config.run.command, std::nullopt);
  EXPECT_TRUE(config.run.sidecar.empty());
  EXPECT_EQ(config.transport, TransportConfig{});
  EXPECT_EQ(config.sandbox, SandboxConfig{});
  EXPECT_TRUE(config.sandbox.add_deps_lib_to_library_path);
}

// Unknown keys such as "unknown" and renderer.Name are ignored, since keys are matched by case.
// Array forms fill fields in order and drop extra elements ("extra"), and empty strings in command
// are kept.
TEST(WorldConfig, ReadsEveryTableAndThePositionalForms) {
  const WorldConfig config = from_text("world.toml", R"(
name = "demo"
description = "d"
unknown = 3
transport = ["dds", 5, "eth0", "extra"]
sandbox = [true]
[scripts]
api = "api.md"
[renderer]
name = "r"
api_version = 2
capabilities = ["a", "b"]
Name = "ignored"
[run]
command = ["python3", "world.py", ""]
[[run.sidecar]]
name = "s"
command = ["s1"]
[[run.sidecar]]
command = ["s2", "x"]
)");
  EXPECT_EQ(config.description, "d");
  EXPECT_EQ(config.scripts.api, "api.md");
  EXPECT_EQ(config.renderer.api_version, 2u);
  EXPECT_EQ(config.renderer.capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.run.command, (std::vector<std::string>{"python3", "world.py", ""}));
  ASSERT_EQ(config.run.sidecar.size(), 2u);
  EXPECT_EQ(config.run.sidecar[0].name, "s");
  EXPECT_EQ(config.run.sidecar[1].command, (std::vector<std::string>{"s2", "x"}));
  EXPECT_EQ(config.transport, (TransportConfig{"dds", 5, "eth0"}));
  // sandbox = [true] sets only the first field; the rest keep their defaults (nullopt, true).
  EXPECT_EQ(config.sandbox, (SandboxConfig{true, std::nullopt, true}));
}

TEST(WorldConfig, DateTimeWhereARecordIsExpectedReadsAsEmpty) {
  // A datetime where a record is expected reads as the empty record. Where a string is expected,
  // the same kind of value fails and is described as a map.
  const WorldConfig config = from_text("world.toml", "name = \"x\"\nscripts = 1979-05-27T07:32:00Z\n");
  EXPECT_EQ(config.scripts, ScriptsConfig{});
  EXPECT_NE(parse_error("name = 1979-05-27\n").find("invalid type: map, expected a string"), std::string::npos);
}

TEST(WorldConfig, ChecksReportTheFirstProblemInOrder) {
  // Only the first failing check is reported. The second case also has an empty run.command and an
  // unknown transport, yet only the name is named.
  const std::pair<const char*, const char*> cases[] = {
      {"name = \"  \"\n", "name must be non-empty"},
      {"name = \" \"\nrun.command = []\ntransport.type = \"udp\"\n", "name must be non-empty"},
      {"name = \"x\"\nrun.command = []\n", "run.command must contain at least one non-empty executable"},
      {"name = \"x\"\nrun.command = [\" \", \"a\"]\n", "run.command must contain at least one non-empty executable"},
      {"name = \"x\"\n[[run.sidecar]]\ncommand = [\"a\"]\n[[run.sidecar]]\nname = \"b\"\n",
       "run.sidecar[1].command must contain a non-empty executable"},
      {"name = \"x\"\nsandbox.deps_root = \"\"\n", "sandbox.deps_root must be a non-empty path"},
      {"name = \"x\"\ntransport.type = \"udp\"\n",
       "transport.type 'udp' is not recognized; expected one of: http, dds"},
      {"name = \"x\"\ntransport.type = \"\"\n", "transport.type '' is not recognized; expected one of: http, dds"},
  };
  for (const auto& [toml, message] : cases) {
    EXPECT_EQ(parse_error(toml), std::string("invalid world config /w/world.toml: ") + message) << toml;
  }
  EXPECT_NO_THROW(from_text("w", "name = \"x\"\nsandbox.deps_root = \" \"\ntransport.type = \" DDS \"\n"));
  EXPECT_EQ(from_text("w", "name = \"x\"\ntransport.type = \" DDS \"\n").transport.type, " DDS ");
}

TEST(WorldConfig, MappingErrorsPointAtTheValueWithACaretBlock) {
  // The column and carets mark the value itself: it starts at column 11 and gets seven carets for
  // the seven characters of "serve" including its quotes.
  EXPECT_EQ(parse_error("name = \"x\"\n[run]\ncommand = \"serve\"\n"),
            "failed to parse /w/world.toml: TOML parse error at line 3, column 11\n"
            "  |\n"
            "3 | command = \"serve\"\n"
            "  |           ^^^^^^^\n"
            "invalid type: string \"serve\", expected a sequence\n");
  // 70000 is above the u16 maximum of 65535, so mapping fails at the value's column 25.
  EXPECT_EQ(parse_error("name = \"x\"\ntransport.domain_base = 70000\n"),
            "failed to parse /w/world.toml: TOML parse error at line 2, column 25\n"
            "  |\n"
            "2 | transport.domain_base = 70000\n"
            "  |                         ^^^^^\n"
            "invalid value: integer `70000`, expected u16\n");
  const std::pair<const char*, const char*> messages[] = {
      {"name = \"x\"\ntransport.domain_base = -1\n", "invalid value: integer `-1`, expected u16\n"},
      {"name = \"x\"\nrenderer.api_version = \"2\"\n", "invalid type: string \"2\", expected u32\n"},
      {"name = \"x\"\n[run.sidecar]\ncommand = [\"a\"]\n", "invalid type: map, expected a sequence\n"},
      {"name = \"x\"\nsandbox = 3\n", "invalid type: integer `3`, expected struct SandboxConfig\n"},
      {"name = \"x\"\nsandbox.deps_root = 3\n", "invalid type: integer `3`, expected path string\n"},
      {"Name = \"x\"\n", "missing field `name`\n"},
      {"description = \"x\"\n", "missing field `name`\n"},
  };
  for (const auto& [toml, message] : messages) {
    const std::string text = parse_error(toml);
    // Only the prefix and the closing message are compared, because the caret block between them
    // depends on each input.
    EXPECT_EQ(text.substr(0, 31), "failed to parse /w/world.toml: ") << text;
    EXPECT_EQ(text.substr(text.size() - std::string(message).size()), message) << text;
  }
}

TEST(WorldConfig, SyntaxErrorsCarryTheReadersPositionAndReadErrorsTheirCause) {
  // A repeated key is a syntax error from the reader; the column is not pinned, only the quoted
  // line.
  const std::string syntax = parse_error("name = \"x\"\nname = \"y\"\n");
  EXPECT_EQ(syntax.rfind("failed to parse /w/world.toml: TOML parse error at line 2, column ", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("\n  |\n2 | name = \"y\"\n  |"), std::string::npos) << syntax;
  test::TempDir temp;
  // A missing file reports the OS error. A file with a non-UTF-8 byte fails while reading, before
  // any TOML parsing.
  EXPECT_EQ(expect_error<WorldConfigError>([&] { from_game_dir(temp.path()); }),
            "failed to read " + (temp / "world.toml").string() + ": No such file or directory (os error 2)");
  test::write_file(temp / "world.toml", "name = \"\xff\"\n");
  EXPECT_EQ(expect_error<WorldConfigError>([&] { from_game_dir(temp.path()); }),
            "failed to read " + (temp / "world.toml").string() + ": stream did not contain valid UTF-8");
}

// The depth toml++ builds: top-level values at 1.
std::size_t parsed_depth(const toml::node& node) {
  // Tables and arrays count one level above their deepest child, and leaves count 1. For "a.b.c =
  // 1": c gives 1, b 2, a 3 and the root 4.
  std::size_t deepest = 0;
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, child] : *table) deepest = std::max(deepest, parsed_depth(child));
    return deepest + 1;
  }
  if (const toml::array* array = node.as_array()) {
    for (const toml::node& child : *array) deepest = std::max(deepest, parsed_depth(child));
    return deepest + 1;
  }
  return 1;
}

TEST(TomlNesting, TheBoundIsNeverBelowTheParsedDepthAndHardlyAbove) {
  const std::string cases[] = {
      "a = 1\n",
      "a.b.c = 1\n",
      "a = { b = { c.d = [1, [2, {e = 3}]] } }\n",
      "[a.b]\nc.d = 1\n[[a.e]]\nf = [[1], [2]]\n",
      "[ a . \"b.c\" . d ]\nx = 1.5\ny = 2024-01-01T00:00:00.5Z\n",
      // Dots, brackets and quotes inside strings and comments are no structure.
      "a = \"x.y.z[{\\\"\" # b.c.d [[\nb = 'p.q\\'\nc = \"\"\"\nk.l = [\n\"\"\"\nd = '''m.n]'''\n",
      // A multi-line string may end in up to five quotes; what follows is structure again.
      "a = \"\"\"x\"\"\"\"\"\nb.c.d = 1\n",
      "a = [\n  1.0, # x.y\n  { b.c = 2 },\n]\ne.f = 3\n",
  };
  for (const std::string& text : cases) {
    const toml::table document = toml::parse(text);
    // The root table is subtracted, so "a.b.c = 1" has depth 3.
    const std::size_t depth = parsed_depth(document) - 1;
    const std::size_t bound = util::toml_nesting_bound(text);
    EXPECT_GE(bound, depth) << text;
    // The estimate may not fall short of the real depth and may exceed it by at most 2.
    EXPECT_LE(bound, depth + 2) << text;
  }
}

TEST(TomlNesting, DeepDocumentsAreRefusedInOneLineBeforeTheyAreParsed) {
  std::string keys;
  // 50000 "a." prefixes plus the final key nest about 50001 levels, far past the 128 limit.
  for (int i = 0; i < 50000; ++i) keys += "a.";
  const std::string texts[] = {
      keys + "a = 1\n",
      "[" + keys + "a]\n",
      "a = " + std::string(50000, '[') + std::string(50000, ']') + "\n",
      "a = " + std::string(50000, '{') + "\n",
  };
  for (const std::string& text : texts) {
    // Each deep text fails with the same one-line message and no caret block, because it is
    // refused before toml++ parses it.
    EXPECT_EQ(parse_error(text), "failed to parse /w/world.toml: TOML nesting is deeper than 128 levels");
  }
  std::string just_fits = "name = \"x\"\n";
  for (int i = 0; i < 100; ++i) just_fits += "a.";
  // 100 dotted prefixes plus the final key stay under 128 levels, so this text is read normally.
  EXPECT_NO_THROW(from_text("world.toml", just_fits + "a = 1\n"));
}

TEST(WorldConfig, ACommandWordHoldingANulIsRefused) {
  EXPECT_EQ(parse_error("name = \"x\"\n[run]\ncommand = [\"a\", \"b\\u0000c\"]\n"),
            "invalid world config /w/world.toml: run.command[1] must not contain a NUL byte");
  EXPECT_EQ(parse_error("name = \"x\"\n[[run.sidecar]]\ncommand = [\"a\\u0000\"]\n"),
            "invalid world config /w/world.toml: run.sidecar[0].command[0] must not contain a NUL byte");
}

}  // namespace
}  // namespace zorvane::world
