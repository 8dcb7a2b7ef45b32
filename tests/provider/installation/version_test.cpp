/*
 * Pins down installation input handling by example. validate_requested_version either accepts a
 * pin or throws util::Error with a message naming the problem. extract_version picks the version
 * out of a program's version output, and install_spec maps a kind name to the install command
 * shown to users. Each test is table driven and prints the failing input beside each expectation.
 */
#include "provider/installation/install_spec.hpp"
#include "provider/installation/version.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::provider::installation {
namespace {

using test::expect_error;

TEST(RequestedVersion, RefusedVersionsNameTheProblem) {
  // This is the shared tail of every character-set refusal. The "latest" refusal has its own
  // complete text, so each case's expected message is built by concatenation.
  const std::string invalid = "; versions may contain only ASCII letters, digits, '.', '-', '_', and '+'";
  const std::string latest = "version='latest' is not an exact pin; omit version to select the latest available CLI";
  struct Case {
    const char* version;
    std::string message;
  };
  for (const Case& c :
       {Case{"", "invalid agent CLI version ''" + invalid}, Case{"1 2", "invalid agent CLI version '1 2'" + invalid},
        Case{".", "invalid agent CLI version '.'" + invalid}, Case{"..", "invalid agent CLI version '..'" + invalid},
        Case{"1/2", "invalid agent CLI version '1/2'" + invalid}, Case{"LATEST", latest}, Case{"Latest", latest},
        Case{"latest", latest}}) {
    EXPECT_EQ(expect_error<util::Error>([&] { validate_requested_version(c.version); }), c.message) << c.version;
  }
  // "..." passes although "." and ".." fail, and "latest2" passes although "latest" fails in any
  // letter case. The refusals match whole values, not substrings.
  for (const char* ok : {"1.2.3", "1.2.3+build_7", "v2-rc.1", "...", "latest2"}) {
    EXPECT_NO_THROW(validate_requested_version(ok)) << ok;
  }
}

TEST(ExtractVersion, FirstDottedWordStartingWithADigit) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  // A leading "v" may come before the version, as in "v2.3.1", but "v.1" and "x1.2" are passed
  // over for "3.4". A lone "7" has no dot, so "version 7 only" yields no version.
  for (const Case& c :
       {Case{"codex-cli 0.46.0", "0.46.0"}, Case{"v2.3.1", "2.3.1"}, Case{"tool (1.2.3), built", "1.2.3"},
        Case{"2.1.116 (Claude Code)", "2.1.116"}, Case{"kimi, version 1.3.0", "1.3.0"},
        Case{"version 7 only", std::nullopt}, Case{"", std::nullopt}, Case{"v.1 x1.2 3.4", "3.4"}}) {
    EXPECT_EQ(extract_version(c.output), c.version) << c.output;
  }
}

TEST(InstallSpec, KindsAndHints) {
  EXPECT_EQ(install_spec("claude").install_hint(std::nullopt), "curl -fsSL https://claude.ai/install.sh | bash");
  EXPECT_EQ(install_spec("claude").install_hint("2.0.1"), "claude install 2.0.1");
  EXPECT_EQ(install_spec("codex").install_hint(std::nullopt), "npm install -g @openai/codex@latest");
  EXPECT_EQ(install_spec("codex").install_hint("0.4.0"), "npm install -g @openai/codex@0.4.0");
  EXPECT_EQ(install_spec("kimi").install_hint(std::nullopt), "uv tool install kimi-cli");
  EXPECT_EQ(install_spec("kimi").install_hint("1.0"), "uv tool install kimi-cli==1.0");
  // Kind matching is exact. A capital letter, a leading space, an unlisted kind and the empty
  // string all throw the same unknown-kind message.
  for (const char* kind : {"Claude", " codex", "gemini", ""}) {
    EXPECT_EQ(expect_error<util::Error>([&] { install_spec(kind); }), "unknown agent kind '" + std::string(kind) + "'");
  }
}

}  // namespace
}  // namespace zorvane::provider::installation
