#include "terminal_cli/resolve.hpp"
#include "terminal_cli/short_id.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::terminal_cli {
namespace {

namespace protocol = daemon_api::protocol;

protocol::RuntimeDescriptor runtime(std::string id, std::string title,
                                    vocabulary::RuntimeKind kind = vocabulary::RuntimeKind::Terminal) {
  protocol::RuntimeDescriptor descriptor;
  descriptor.runtime_id = std::move(id);
  descriptor.title = std::move(title);
  descriptor.kind = kind;
  return descriptor;
}

// The id chosen, or the failure text.
std::string resolve(const std::vector<protocol::RuntimeDescriptor>& runtimes, std::string_view target) {
  try {
    return resolve_terminal(runtimes, target).runtime_id;
  } catch (const util::Error& error) {
    return error.what();
  }
}

TEST(ResolveTerminal, Table) {
  const std::vector<protocol::RuntimeDescriptor> runtimes = {
      runtime("aaaa1111-0000", "build"), runtime("aaaa2222-0000", "aaaa"),
      runtime("bbbb1111-0000", "aaaa1"), runtime("cccc1111-0000", "web"),
      runtime("cccc1111-0000-x", "web"), runtime("dddd1111-0000", "agent", vocabulary::RuntimeKind::Agent),
  };
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"aaaa1111-0000", "aaaa1111-0000"},
      {"bbbb", "bbbb1111-0000"},
      {"build", "aaaa1111-0000"},
      // A unique prefix wins over a title equal to the target.
      {"aaaa1", "aaaa1111-0000"},
      // Several prefixes are ambiguous even though one title equals the target.
      {"aaaa", "terminal target is ambiguous: aaaa; matches: build (aaaa1111), aaaa (aaaa2222)"},
      // The exact id wins over a longer id it prefixes.
      {"cccc1111-0000", "cccc1111-0000"},
      {"web", "terminal target is ambiguous: web; matches: web (cccc1111), web (cccc1111)"},
      // Agents are never matched, by id or by title.
      {"dddd", "terminal not found: dddd"},
      {"agent", "terminal not found: agent"},
      {"zzz", "terminal not found: zzz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(runtimes, c.target), c.expected) << c.target;
  }
}

TEST(ResolveTerminal, EmptyTargetNeedsExactlyOneTerminal) {
  EXPECT_EQ(resolve({runtime("only-one-terminal", "t"), runtime("agent-1", "a", vocabulary::RuntimeKind::Agent)}, ""),
            "only-one-terminal");
  EXPECT_EQ(resolve({runtime("abc", "x"), runtime("def", "y")}, ""),
            "terminal target is ambiguous: ; matches: x (abc), y (def)");
  EXPECT_EQ(resolve({}, ""), "terminal not found: ");
}

TEST(ShortId, CutsAtEightBytesOnACharacterBoundary) {
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("01234567"), "01234567");
  EXPECT_EQ(short_id("short"), "short");
  EXPECT_EQ(short_id(""), "");
  // "é" takes bytes 7 and 8: the cut would split it.
  EXPECT_EQ(short_id("0123456\xc3\xa9xyz"), "0123456\xc3\xa9xyz");
  // A character that starts at byte 8 is cut off whole.
  EXPECT_EQ(short_id("01234567\xc3\xa9"), "01234567");
}

}  // namespace
}  // namespace zorvane::terminal_cli
