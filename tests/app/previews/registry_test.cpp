/*
 * Exercises SessionRegistry's two-step open. track_open reserves an id together with its owning
 * world. complete_open publishes the finished PreviewSession, but only for an id that is still
 * reserved. list and snapshot see only completed sessions. take_all drains completed and reserved
 * entries alike, and after it the registry refuses new reservations.
 */
#include "app/previews/registry.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorvane::app::previews {
namespace {

// Each world owns a real sleep child that is killed when its handle is dropped, so no child
// outlives the test.
std::shared_ptr<previews::StartedWorld> world(const std::string& run_id) {
  util::Child child = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  return std::make_shared<previews::StartedWorld>(run_id, "/runs/" + run_id + "/run.json", "/runs/world.log",
                                                  std::move(child));
}

// Builds a completed session for the given id that shares the world passed in, with port 1.
previews::PreviewSession session(const std::string& id, std::shared_ptr<previews::StartedWorld> owner) {
  return previews::PreviewSession{
      .id = id, .owner = std::move(owner), .kind = previews::WorldKind{"/w", "w"}, .port = 1};
}

// A reserved id is neither listed nor found by snapshot until complete_open. Then it appears with
// its owner's run id and its port, and it can be removed only once.
TEST(SessionRegistry, AnOpenUnderWayIsTrackedButListedOnlyOnceComplete) {
  SessionRegistry registry;
  auto owner = world("r1");
  ASSERT_TRUE(registry.track_open("s1", owner));
  EXPECT_TRUE(registry.list().empty());
  EXPECT_FALSE(registry.snapshot("s1"));
  ASSERT_TRUE(registry.complete_open(session("s1", owner)));
  ASSERT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(registry.list()[0].run_id, "r1");
  EXPECT_EQ(registry.snapshot("s1")->port, 1);
  EXPECT_TRUE(registry.remove("s1"));
  EXPECT_FALSE(registry.remove("s1"));
}

// take_all returns both the listed session and the one still opening, 2 in all.
TEST(SessionRegistry, CloseAllTakesOpensUnderWayAndRefusesLaterOnes) {
  SessionRegistry registry;
  ASSERT_TRUE(registry.track_open("listed", world("r1")));
  ASSERT_TRUE(registry.complete_open(session("listed", world("r1"))));
  auto opening = world("r2");
  ASSERT_TRUE(registry.track_open("opening", opening));
  EXPECT_EQ(registry.take_all().size(), 2u);
  EXPECT_TRUE(registry.list().empty());
  // The open that was under way finds its world taken: it lists nothing.
  EXPECT_FALSE(registry.complete_open(session("opening", opening)));
  // After take_all the registry stays closed to new opens.
  EXPECT_FALSE(registry.track_open("late", world("r3")));
}

// complete_open succeeds only for an id that is still reserved. There is no reservation in the
// first case, and abandon_open dropped it in the second.
TEST(SessionRegistry, AnUntrackedOpenIsNeverListed) {
  SessionRegistry registry;
  EXPECT_FALSE(registry.complete_open(session("s1", world("r1"))));
  ASSERT_TRUE(registry.track_open("s2", world("r2")));
  registry.abandon_open("s2");
  EXPECT_FALSE(registry.complete_open(session("s2", world("r2"))));
  EXPECT_TRUE(registry.list().empty());
}

}  // namespace
}  // namespace zorvane::app::previews
