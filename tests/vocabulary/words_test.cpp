/*
 * Pins the JSON words and display text of the vocabulary enums and the JSON shape of RunRoot.
 * expect_words walks each enum's values by index in declaration order. It checks that
 * json::enum_name gives the expected word and that decoding the quoted word gives the value back.
 * Display text is checked separately for RuntimeState and TerminalActivity.
 */
#include "vocabulary/install_policy.hpp"
#include "vocabulary/run.hpp"
#include "vocabulary/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvane::vocabulary {
namespace {

// Each value's word, in declaration order; reading the word gives the value back.
template <class E>
void expect_words(const std::vector<std::string>& words) {
  // Comparing sizes first means an enum value added without a word in the test fails here, before
  // any indexing.
  const auto names = json_enum_names(E{});
  ASSERT_EQ(names.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Casting the index relies on the enum's values being numbered 0, 1, 2 and so on, in the order
    // its words are listed.
    const E value = static_cast<E>(i);
    EXPECT_EQ(json::enum_name(value), words[i]);
    // The word is wrapped in quotes so it decodes as a JSON string.
    EXPECT_EQ(json::decode<E>("\"" + words[i] + "\""), value);
  }
}

TEST(VocabularyWords, EveryValueHasItsWireWord) {
  expect_words<RuntimeKind>({"terminal", "agent"});
  expect_words<RuntimeState>({"starting", "running", "stopping", "exited", "failed"});
  expect_words<TerminalActivity>({"idle", "working"});
  expect_words<RunActivity>({"running", "inactive", "unknown"});
  // The third policy's word is hyphenated, if-missing, and differs from the usual enum spelling.
  expect_words<InstallPolicy>({"never", "prompt", "if-missing"});
}

TEST(VocabularyWords, DisplayTextIsCapitalised) {
  const std::pair<RuntimeState, const char*> states[] = {{RuntimeState::Starting, "Starting"},
                                                         {RuntimeState::Running, "Running"},
                                                         {RuntimeState::Stopping, "Stopping"},
                                                         {RuntimeState::Exited, "Exited"},
                                                         {RuntimeState::Failed, "Failed"}};
  for (const auto& [state, text] : states) EXPECT_EQ(display_text(state), text);
  EXPECT_EQ(display_text(TerminalActivity::Idle), "Idle");
  EXPECT_EQ(display_text(TerminalActivity::Working), "Working");
}

TEST(VocabularyWords, RunRootIsWrittenAsSourceAndPath) {
  // A RunRoot is written as an object with keys source_id and path.
  EXPECT_EQ(json::to_compact(std::vector<RunRoot>{{"s", "/p"}}), R"([{"source_id":"s","path":"/p"}])");
  // On reading, a two-element array in field order also decodes.
  EXPECT_EQ(json::decode<RunRoot>(R"(["s","/p"])"), (RunRoot{"s", "/p"}));
}

}  // namespace
}  // namespace zorvane::vocabulary
