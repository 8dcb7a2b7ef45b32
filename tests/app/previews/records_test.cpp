/*
 * Exercises how PreviewInfo is written as compact JSON through json::to_compact, and
 * entry_path_for, which decides whether a preview kind has a path inside the server to open first.
 */
#include "app/previews/records.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::app::previews {
namespace {

// The strings are compared exactly, so key order matters. The kind's name and its fields come
// right after id, then the run fields, port, token and entry_path, and ready comes last. Ready is
// always written, as false by default. An empty source_run_file (s2) and an absent recording (s3)
// are both left out.
TEST(PreviewInfo, KeysComeInOrderWithTheKindFlattenedAndAbsentOnesLeftOut) {
  const struct {
    PreviewInfo info;
    std::string json;
  } cases[] = {
      {{.id = "s1",
        .kind = WorldKind{"/root/w", "demo"},
        .run_id = "r1",
        .run_file = "/runs/r1/run.json",
        .port = 40000,
        .spectator_token = "t",
        .ready = true},
       R"({"id":"s1","kind":"world","world_dir":"/root/w","name":"demo","run_id":"r1","run_file":"/runs/r1/run.json","port":40000,"spectator_token":"t","ready":true})"},
      {{.id = "s2", .kind = ReplayKind{"", "/root/clip.h5"}, .port = 1, .entry_path = "replay/view"},
       R"({"id":"s2","kind":"replay","recording":"/root/clip.h5","port":1,"entry_path":"replay/view","ready":false})"},
      {{.id = "s3", .kind = ReplayKind{"/runs/run.json", std::nullopt}, .port = 2},
       R"({"id":"s3","kind":"replay","source_run_file":"/runs/run.json","port":2,"ready":false})"},
      {{.id = "s4", .kind = WebKind{"site", "index.html", "vite"}, .port = 3, .ready = true},
       R"({"id":"s4","kind":"web","project_root":"site","entry_file":"index.html","tool":"vite","port":3,"ready":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.info), c.json);
}

// Only a replay whose recording ends in exactly ".h5" in lower case gets "replay/view". Upper-case
// ".H5", ".hdf5" and ".bin" get nothing.
TEST(PreviewInfo, EntryPathOnlyForAReplayOfAnExactH5Name) {
  EXPECT_EQ(entry_path_for(ReplayKind{"", "episodes/run_1.h5"}), "replay/view");
  for (const char* recording : {"episodes/run_1.H5", "clip.hdf5", "clip.bin"}) {
    EXPECT_EQ(entry_path_for(ReplayKind{"", recording}), std::nullopt) << recording;
  }
  // A replay with no recording, and a world kind even with h5 names, have no entry path.
  EXPECT_EQ(entry_path_for(ReplayKind{}), std::nullopt);
  EXPECT_EQ(entry_path_for(WorldKind{"x.h5", "x.h5"}), std::nullopt);
}

}  // namespace
}  // namespace zorvane::app::previews
