/*
 * Exercises three free functions from the recordings module. expand_command fills the {recording}
 * and {port} placeholders in a replay command. replay_working_dir chooses the folder a replay runs
 * in. probe_standalone_recording inspects a file's bytes to decide whether it is an HDF5 recording
 * it can replay on its own, and builds the command for it. That command keeps its placeholders, so
 * it is meant to be passed through expand_command afterwards.
 */
#include "app/previews/recordings.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::app::previews {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using Args = std::vector<std::string>;

// Every occurrence in every element is replaced. The recording is substituted before the port, so
// a "{port}" that arrives inside the recording's path is filled as well.
TEST(ReplayCommand, PlaceholdersAreReplacedInEveryElementRecordingFirst) {
  EXPECT_EQ(
      expand_command({"python", "-m", "viewer", "{recording}", "--port={port}"}, "/runs/r1/episodes/e1.bin", 40123),
      (Args{"python", "-m", "viewer", "/runs/r1/episodes/e1.bin", "--port=40123"}));
  // A path with a space stays inside its one element. Repeated placeholders are all replaced, so
  // "{port}{port}" with port 7 becomes "77".
  EXPECT_EQ(expand_command({"{recording}:{recording}", "{port}{port}"}, "a b", 7), (Args{"a b:a b", "77"}));
  // A "{port}" inside the recording's path is replaced too.
  EXPECT_EQ(expand_command({"{recording}"}, "/x/{port}.bin", 9), (Args{"/x/9.bin"}));
}

// The world's source_dir is chosen only when the recording's format is h5 and its replay_command
// equals the world's. Otherwise the folder holding the resolved recording path is used, and the
// run folder (the last argument) when that path has no folder.
TEST(ReplayCommand, WorkingFolderIsTheWorldsForItsOwnH5ReplayElseTheRecordings) {
  run_discovery::RunDetail detail;
  detail.run.world = run::RunWorld{};
  detail.run.world->source_dir = "/src/world";
  detail.run.world->replay_command = {"python3", "replay.py", "{recording}"};
  run::RunRecording legacy{
      .path = "recordings/a.h5", .format = "h5", .replay_command = {"python3", "replay.py", "{recording}"}};
  // The format is h5 and the command matches the world's, so the result is /src/world.
  EXPECT_EQ(replay_working_dir(detail, legacy, "/runs/r1/recordings/a.h5", "/runs/r1"), fs::path("/src/world"));
  run::RunRecording other = legacy;
  other.replay_command = {"python3", "other.py"};
  // A different command falls back to the recording's own folder, /runs/r1/recordings.
  EXPECT_EQ(replay_working_dir(detail, other, "/runs/r1/recordings/a.h5", "/runs/r1"), fs::path("/runs/r1/recordings"));
  run::RunRecording bin = legacy;
  bin.format = "bin";
  EXPECT_EQ(replay_working_dir(detail, bin, "/runs/r1/recordings/a.h5", "/runs/r1"), fs::path("/runs/r1/recordings"));
  // The bare path "a.h5" has no parent folder, so the run folder /runs/r1 is returned.
  EXPECT_EQ(replay_working_dir(detail, bin, "a.h5", "/runs/r1"), fs::path("/runs/r1"));
}

// Builds a file that starts with the eight signature bytes, with the length given explicitly,
// followed by `rest`.
std::string hdf5(const std::string& rest) { return std::string("\x89HDF\r\n\x1a\n", 8) + rest; }

// The marker must appear soon after the signature. In "plain" it starts at byte 108 and is found.
// In "late" it starts at byte 65544 and is not, so only a bounded prefix of the file is read.
TEST(StandaloneRecording, AnHdf5FileWithTheMarkerIsReplayedByItsInterpreter) {
  TempDir dir;
  // An empty file is enough to make this interpreter path exist. The "missing" case names a path
  // that does not exist and falls back to python3.
  test::write_file(dir / "py/bin/python3.11", "");
  const std::string interpreter = (dir / "py/bin/python3.11").string();
  const struct {
    std::string name;
    std::string bytes;
    std::optional<std::string> interpreter;  // nothing: not recognised
  } cases[] = {
      {"plain.h5", hdf5(std::string(100, '\0') + "mujoco-h5-v1"), "python3"},
      {"named.h5", hdf5("\x01" + interpreter + "\x02mujoco-h5-v1"), interpreter},
      {"missing.h5", hdf5("\x01/nowhere/bin/python3\x02mujoco-h5-v1"), "python3"},
      {"late.h5", hdf5(std::string(65536, '\0') + "mujoco-h5-v1"), std::nullopt},
      {"unmarked.h5", hdf5(std::string(100, '\0')), std::nullopt},
      {"nothdf.h5", "\x89HDF\r\n\x1a\x0b mujoco-h5-v1", std::nullopt},
      {"short.h5", "\x89HDF", std::nullopt},
  };
  // Each case writes its file and probes it. Files that are recognised must also report their
  // path, their own folder as the working folder, and the module command with its placeholders
  // left in.
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    std::optional<StandaloneRecording> found = probe_standalone_recording(dir / c.name);
    ASSERT_EQ(found.has_value(), c.interpreter.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->recording, dir / c.name);
    EXPECT_EQ(found->working_dir, dir.path());
    EXPECT_EQ(found->command, (Args{*c.interpreter, "-m", "zorvane.mujoco_replay", "{recording}", "--port", "{port}"}));
  }
  // A folder and a path that does not exist both give nothing, without throwing.
  EXPECT_FALSE(probe_standalone_recording(dir.path()));
  EXPECT_FALSE(probe_standalone_recording(dir / "none.h5"));
}

}  // namespace
}  // namespace zorvane::app::previews
