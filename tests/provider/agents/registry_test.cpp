/*
 * Checks build_provider, which turns an exact kind name and an optional program path into a
 * provider. Unknown or differently spelt kinds throw util::Error; otherwise the binary is the
 * given program or, without one, the kind name. Each kind reports its own flags and a transcript
 * parser of its own type.
 */
#include "agent_fixture.hpp"
#include "provider/registry/build_provider.hpp"
#include "replay/transcript_parser.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::provider {
namespace {

using zorvane::test::expect_error;

TEST(BuildProvider, KindsProgramsAndAnswers) {
  test::AgentFolder folder;
  AgentContext context;
  // Matching is exact: a capital letter or a leading space makes the kind unknown, as does an
  // unsupported name.
  for (const char* kind : {"Claude", " codex", "gemini"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { build_provider(kind, std::nullopt, false); }),
              "unknown agent kind '" + std::string(kind) + "'");
  }
  // Without a program path the binary is the kind name itself.
  EXPECT_EQ(build_provider("codex", std::nullopt, false)->binary(), "codex");
  EXPECT_EQ(build_provider("kimi", "/opt/kimi", false)->binary(), "/opt/kimi");
  // Built with the last flag set to true; the test expects needs_recovery_watchdog to be true.
  const auto claude = build_provider("claude", std::nullopt, true);
  EXPECT_EQ(claude->name(), "claude");
  EXPECT_TRUE(claude->needs_recovery_watchdog());
  EXPECT_TRUE(build_provider("kimi", std::nullopt, false)->needs_autoloop_watcher());
  // Codex and Kimi have no structured mode, even with invalid settings.
  context = folder.context();
  // Clearing the model leaves the settings invalid, yet structured_start for these two kinds still
  // returns false instead of throwing.
  context.settings.model.clear();
  EXPECT_FALSE(build_provider("codex", std::nullopt, false)->structured_start(context));
  EXPECT_FALSE(build_provider("kimi", std::nullopt, false)->structured_start(context));
  // The parser's concrete type is checked with dynamic_cast; a null result means a different
  // parser type.
  EXPECT_NE(dynamic_cast<replay::ClaudeTranscriptParser*>(
                build_provider("claude", std::nullopt, false)->transcript_parser().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<replay::CodexTranscriptParser*>(
                build_provider("codex", std::nullopt, false)->transcript_parser().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<replay::KimiTranscriptParser*>(
                build_provider("kimi", std::nullopt, false)->transcript_parser().get()),
            nullptr);
}

}  // namespace
}  // namespace zorvane::provider
