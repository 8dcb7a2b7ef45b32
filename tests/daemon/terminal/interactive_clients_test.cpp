/*
 * Tests InteractiveClients, which tracks attached client ids, each with an optional PTY size. It
 * reports the size of the most recently touched client that has one. Also checks that pty_size
 * clamps zero dimensions.
 */
#include "daemon/terminal/interactive_clients.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

TEST(InteractiveClients, MostRecentlyActiveClientWithASizeWins) {
  InteractiveClients clients;
  const PtySize big = pty_size(40, 120);
  const PtySize small = pty_size(24, 80);
  clients.attach("a");
  clients.attach("b");
  // Attaching alone records no size.
  EXPECT_EQ(clients.most_recent_size(), std::nullopt);  // nobody has a size yet

  clients.set_size("a", big);
  clients.touch("a");
  clients.set_size("b", small);
  clients.touch("b");
  EXPECT_EQ(clients.most_recent_size(), small);

  // touch() returns that client's size and makes it the most recent.
  EXPECT_EQ(clients.touch("a"), big);  // typing makes a the most recent again
  EXPECT_EQ(clients.most_recent_size(), big);

  clients.remove("a");
  EXPECT_EQ(clients.most_recent_size(), small);
  clients.remove("b");
  EXPECT_TRUE(clients.empty());
  EXPECT_EQ(clients.most_recent_size(), std::nullopt);
}

TEST(InteractiveClients, ReattachKeepsStateAndUnknownIdsAreIgnored) {
  InteractiveClients clients;
  clients.attach("a");
  clients.set_size("a", pty_size(10, 10));
  clients.touch("a");
  // Re-attaching an id that is already present keeps its size and its recency.
  clients.attach("a");
  EXPECT_EQ(clients.most_recent_size(), pty_size(10, 10));
  EXPECT_FALSE(clients.contains("zz"));
  // For unknown ids, touch() gives nullopt and remove() changes nothing.
  EXPECT_EQ(clients.touch("zz"), std::nullopt);
  clients.remove("zz");
  EXPECT_TRUE(clients.contains("a"));
}

TEST(PtySizeTest, ZeroRowsAndColumnsBecomeOne) {
  // Rows and columns are raised to at least 1, and the last two fields stay 0.
  EXPECT_EQ(pty_size(0, 0), (PtySize{1, 1, 0, 0}));
  EXPECT_EQ(pty_size(24, 80), (PtySize{24, 80, 0, 0}));
}

}  // namespace
}  // namespace zorvane::daemon::terminal
