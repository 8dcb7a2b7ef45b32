// Entering started terminals into the runtime table: the races that starting a terminal outside
// the table's lock opens.

#include "daemon/server/terminal_events.hpp"
#include "terminal_stream_fixture.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::server::test {
namespace {

using RuntimeTableTest = TerminalStreamFixture;

bool is_exit_of(const std::optional<terminal::TerminalEvent>& event, const std::string& id) {
  return event && event->id == id && std::holds_alternative<terminal::TerminalEvent::Exited>(event->kind);
}

TEST_F(RuntimeTableTest, ATerminalThatEndedBeforeItWasEnteredStillLeaves) {
  const std::string id = "t-quick";
  const auto quick =
      terminal::TerminalRuntime::spawn(id, dir.path(), "exit 0", 24, 80, state->terminal_events, io.get_executor());
  // Its end is reported, and handled, before the terminal is in the table: nothing to remove.
  const auto first = next_event();
  ASSERT_TRUE(is_exit_of(first, id));
  run(apply_terminal_event(state, *first));

  daemon_api::protocol::RuntimeDescriptor descriptor =
      catalog::new_runtime(vocabulary::RuntimeKind::Terminal, "quick", dir.path().string());
  descriptor.runtime_id = id;
  descriptor.state = vocabulary::RuntimeState::Running;
  run(state->runtimes.insert_terminal(descriptor, quick));
  // Entering it reports the end again, and handling that takes it out.
  const auto again = next_event();
  ASSERT_TRUE(is_exit_of(again, id));
  run(apply_terminal_event(state, *again));
  EXPECT_EQ(terminal(id), nullptr);
  EXPECT_TRUE(runtimes().empty());
}

TEST_F(RuntimeTableTest, ASecondTerminalWithOneIdIsRefused) {
  const daemon_api::protocol::RuntimeDescriptor first = create_terminal();
  const daemon_api::protocol::RuntimeDescriptor second = create_terminal();
  const auto running = terminal(first.runtime_id);
  daemon_api::protocol::RuntimeDescriptor clash = second;
  clash.runtime_id = first.runtime_id;
  EXPECT_THROW(run(state->runtimes.insert_terminal(clash, terminal(second.runtime_id))), util::Error);
  EXPECT_EQ(terminal(first.runtime_id), running);
  EXPECT_EQ(descriptor(first.runtime_id), first);
}

}  // namespace
}  // namespace zorvane::daemon::server::test
