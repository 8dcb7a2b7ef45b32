/*
 * Covers load_run_detail, which reads a run.json and returns its file, its folder and the parsed
 * run with the schema filled in. When the run declares no recordings but its world names both a
 * record folder and a replay command, the answer lists that folder's .h5 files as recordings,
 * pairing any matching .events.jsonl, and leaves the file on disk untouched. The tests also cover
 * the refusals for bad paths or contents, and path_value, which makes a path relative to a base
 * only when it lies under that base.
 */
#include "app/run_discovery/run_detail.hpp"
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::app::run_discovery {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// World fragment spliced into run.json texts. Its record folder is relative to the run's folder,
// and the replay command keeps its {recording} placeholder.
constexpr const char* kLegacyWorld =
    R"("world":{"source_dir":"/src/world","record_dir":"recordings","replay_command":["python3","-m","viewer","{recording}"]})";

// Recording paths in answer order, so whole vectors can be compared.
std::vector<std::string> recording_paths(const RunDetail& detail) {
  std::vector<std::string> paths;
  for (const auto& recording : detail.run.recordings) paths.push_back(recording.path);
  return paths;
}

// recordings/c.h5 exists, yet declared recordings suppress the folder scan.
TEST(RunDetail, DeclaredRecordingsComeUnchangedAndNoLegacyOnesAreAdded) {
  TempDir dir;
  write_file(dir / "r1/run.json",
             std::string(R"({"schema":"zorvane.run","schema_version":2,)") + kLegacyWorld +
                 R"(,"recordings":[{"path":"episodes/a.bin","replay_command":["x"]},{"path":"episodes/b.bin"}]})");
  write_file(dir / "r1/recordings/c.h5", "");
  const RunDetail detail = load_run_detail(dir / "r1/run.json");
  EXPECT_EQ(detail.run_file, (dir / "r1/run.json").string());
  EXPECT_EQ(detail.run_dir, (dir / "r1").string());
  EXPECT_EQ(recording_paths(detail), (std::vector<std::string>{"episodes/a.bin", "episodes/b.bin"}));
}

TEST(RunDetail, LegacyRecordingsAreTheRecordFoldersH5FilesInOrderWithTheirEvents) {
  TempDir dir;
  write_file(dir / "r1/run.json", std::string(R"({"schema":"zorvane.run","schema_version":2,)") + kLegacyWorld + "}");
  // Only a.h5 and b.h5 qualify, sorted by name. c.H5 fails the lowercase match, and ".h5" has no
  // extension under std::filesystem rules. a.events.jsonl becomes a.h5's events; b.h5 has none.
  for (const char* name : {"b.h5", "a.h5", "a.events.jsonl", "notes.txt", "c.H5", ".h5"}) {
    write_file(dir / "r1/recordings" / name, "");
  }
  const RunDetail detail = load_run_detail(dir / "r1/run.json");
  ASSERT_EQ(recording_paths(detail), (std::vector<std::string>{"recordings/a.h5", "recordings/b.h5"}));
  const run::RunRecording& first = detail.run.recordings[0];
  EXPECT_EQ(first.events, "recordings/a.events.jsonl");
  EXPECT_EQ(first.format, "h5");
  EXPECT_EQ(first.status, "complete");
  EXPECT_EQ(first.replay_command, (std::vector<std::string>{"python3", "-m", "viewer", "{recording}"}));
  EXPECT_EQ(detail.run.recordings[1].events, std::nullopt);
  // Made up for the answer only: the file is unchanged.
  EXPECT_EQ(test::read_file(dir / "r1/run.json").find("recordings/a.h5"), std::string::npos);
}

TEST(RunDetail, AnAbsoluteRecordFolderElsewhereGivesAbsolutePaths) {
  TempDir dir;
  // An absolute record folder outside the run yields absolute recording paths, since they cannot
  // be made relative to the run folder.
  write_file(dir / "r1/run.json", R"({"schema_version":2,"world":{"record_dir":")" + (dir / "elsewhere").string() +
                                      R"(","replay_command":["v"]}})");
  write_file(dir / "elsewhere/e.h5", "");
  EXPECT_EQ(recording_paths(load_run_detail(dir / "r1/run.json")),
            (std::vector<std::string>{(dir / "elsewhere/e.h5").string()}));
}

TEST(RunDetail, NoLegacyRecordingsWithoutAReplayCommandOrARecordFolder) {
  TempDir dir;
  // Without a replay command nothing is listed. With a missing record folder the list is also
  // empty, and no error is raised.
  write_file(dir / "r1/run.json", R"({"schema_version":2,"world":{"record_dir":"recordings"}})");
  write_file(dir / "r1/recordings/a.h5", "");
  EXPECT_TRUE(load_run_detail(dir / "r1/run.json").run.recordings.empty());
  write_file(dir / "r2/run.json", R"({"schema_version":2,"world":{"record_dir":"missing","replay_command":["v"]}})");
  EXPECT_TRUE(load_run_detail(dir / "r2/run.json").run.recordings.empty());
}

TEST(RunDetail, RefusalsNameWhatIsWrong) {
  TempDir dir;
  // Name checks are case sensitive and need a run.json file, so RUN.json, the folder itself and
  // r1/.. are all refused the same way.
  write_file(dir / "r1/RUN.json", "{}");
  write_file(dir / "r1/run.json", R"({"schema":"other.run","schema_version":2})");
  write_file(dir / "bad/run.json", "{");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir / "r1/RUN.json", "path must point to a run.json file"},
      {dir / "r1", "path must point to a run.json file"},
      {dir / "r1/..", "path must point to a run.json file"},
      {dir / "none/run.json", "run file not found: " + (dir / "none/run.json").string()},
      {dir / "r1/run.json", "'" + (dir / "r1/run.json").string() + "' is not an zorvane.run file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::expect_error<util::Error>([&] { load_run_detail(c.path); }), c.message) << c.path;
  }
  // A parse failure gives a fixed prefix naming the file, followed by the parser's own detail.
  EXPECT_TRUE(test::expect_error<util::Error>([&] {
                load_run_detail(dir / "bad/run.json");
              }).starts_with("failed to parse run file '" + (dir / "bad/run.json").string() + "': "));
}

TEST(RunDetail, PathValueIsRelativeUnderTheBaseWithForwardSlashes) {
  EXPECT_EQ(path_value("/runs/r1", "/runs/r1/rec/a.h5"), "rec/a.h5");
  // "/runs/r10" begins with the characters "/runs/r1" but is not under it, so the path stays
  // absolute. The comparison goes by path components.
  EXPECT_EQ(path_value("/runs/r1", "/runs/r10/a.h5"), "/runs/r10/a.h5");
  // Backslashes count as separators and come back as forward slashes.
  EXPECT_EQ(path_value("/runs/r1", "/runs/r1/a\\b.h5"), "a/b.h5");
}

TEST(RunDetail, JsonKeysComeInOrder) {
  TempDir dir;
  write_file(dir / "run.json", R"({"schema_version":2,"id":"r"})");
  // Keys appear in the order run_file, run_dir, run, and the run's schema is filled in although
  // the file omits it.
  const std::string text = json::to_compact(load_run_detail(dir / "run.json"));
  EXPECT_TRUE(text.starts_with(R"({"run_file":")" + (dir / "run.json").string() + R"(","run_dir":")" +
                               dir.path().string() + R"(","run":{"schema":"zorvane.run")"))
      << text;
}

}  // namespace
}  // namespace zorvane::app::run_discovery
