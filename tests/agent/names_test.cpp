// Names and planned terminals derived from what the caller gave.

#include "agent/names.hpp"

#include <gtest/gtest.h>

namespace zorvane::agent {
namespace {

// "ü" is two UTF-8 bytes but becomes one "_", while "\x01" and the stray "\xff" each become one
// "_". An empty name becomes "agent".
TEST(AgentNames, SanitisingReplacesEachOtherCharacterOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Büro Agent!", "B_ro_Agent_"}, {"", "agent"}, {"scout-1.a_b", "scout-1.a_b"}, {"a\x01\xff", "a__"}};
  for (const auto& [name, safe] : cases) EXPECT_EQ(sanitize_agent_name(name), safe) << name;
  // The "start" purpose keeps the bare sanitized name, and "prompt" gets the "-prompt" suffix.
  EXPECT_EQ(multiplexer_target_name("Scout 1", "start"), "Scout_1");
  EXPECT_EQ(multiplexer_target_name("Scout 1", "prompt"), "Scout_1-prompt");
}

// Blank values are skipped and the chosen value is kept with its spaces; with no WORLD_AGENT_NAME
// at all the result is nullopt.
TEST(AgentNames, TheDisplayNameIsTheFirstWorldAgentNameThatIsNotBlank) {
  EXPECT_EQ(agent_display_name_from_env({{"WORLD_AGENT_NAME", " \t"}, {"X", "y"}, {"WORLD_AGENT_NAME", " Ada "}}),
            " Ada ");
  EXPECT_EQ(agent_display_name_from_env({{"OTHER", "x"}}), std::nullopt);
}

// For tmux, "." and ":" become "_", and a missing window stays missing. A vaskel target gets the
// window name "agent" when none is given.
TEST(AgentNames, PlannedTargetsUseTmuxsOwnNamesAndVaskelDefaults) {
  EXPECT_EQ(planned_terminal_target(multiplexer::MultiplexerKind::Tmux, "zorvane-claude-a.b", "w:1"),
            multiplexer::MultiplexerTarget(multiplexer::TmuxTarget{"zorvane-claude-a_b", "w_1", std::nullopt}));
  EXPECT_EQ(planned_terminal_target(multiplexer::MultiplexerKind::Tmux, "s", std::nullopt),
            multiplexer::MultiplexerTarget(multiplexer::TmuxTarget{"s", std::nullopt, std::nullopt}));
  EXPECT_EQ(planned_terminal_target(multiplexer::MultiplexerKind::Vaskel, "default", std::nullopt),
            multiplexer::MultiplexerTarget(multiplexer::VaskelTarget{"default", "agent"}));
  // An absolute path is returned unchanged, and a relative one is made absolute.
  EXPECT_EQ(absolutize_path("/a/b"), "/a/b");
  EXPECT_TRUE(absolutize_path("rel").is_absolute());
}

}  // namespace
}  // namespace zorvane::agent
