/*
 * Checks inspect, which turns a run record and the files it names into a per-artifact revision map
 * and one content digest. The digest covers a fixed 23-byte prefix, then the record's compact
 * JSON, then each artifact path and revision in map order, each preceded by a NUL byte; the tests
 * rebuild that stream by hand and compare. Artifacts come from metrics, recordings and agent
 * files, not from checkpoints, and are resolved against the run file's directory.
 */
#include "run/content.hpp"
#include "run/store.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane::run {
namespace {

namespace fs = std::filesystem;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// Builds the expected revision: the size, a dash, then the modification seconds followed by nine
// zero-padded nanosecond digits. For a time after the epoch this reads as one nanosecond count.
std::string revision_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return fmt::format("{}-{}{:09}", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

TEST(RunContent, EmptyRunDigestsPrefixAndCompactJson) {
  const ZorvaneRun run;
  const RunContentInspection result = inspect("/nowhere/run.json", run);
  EXPECT_TRUE(result.artifact_revisions.empty());
  // The explicit length 23 keeps the trailing NUL: 22 visible characters plus the terminator,
  // which the const char* constructor alone would drop.
  EXPECT_EQ(result.content_revision, util::sha256_hex(std::string("zorvane.run-content.v1\0", 23) +
                                                      R"({"schema":"zorvane.run","schema_version":2})"));
}

TEST(RunContent, ArtifactRevisionsAndStream) {
  TempDir dir;
  write_file(dir / "metrics.json", std::string(120, 'x'));
  fs::create_directories(dir / "adir");
  fs::create_symlink(dir / "metrics.json", dir / "link.json");
  write_file(dir / "old.log", "abc");
  // Leaves the access time alone and sets the modification time to 100 seconds before the epoch.
  const timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.log").c_str(), times, 0), 0);

  ZorvaneRun run;
  run.metrics = {RunMetrics{"metrics.json", "", ""}, RunMetrics{"  ", "", ""}, RunMetrics{"./metrics.json", "", ""}};
  run.recordings = {RunRecording{"adir", " logs/a.log ", "", "", {}, std::nullopt},
                    RunRecording{"../elsewhere/file", std::nullopt, "", "", {}, std::nullopt}};
  run.checkpoints = {RunCheckpoint{"checkpoint.bin", "", "", std::nullopt, std::nullopt}};
  run.agents = {RunAgent{.id = "a", .events = "logs/a.log", .transcripts = {"/tmp/file", "link.json", "old.log"}}};
  const RunContentInspection result = inspect(dir / "run.json", run);

  // Keys are the paths as written, so ./metrics.json and metrics.json are separate entries with
  // one revision. Absolute and escaping paths are invalid-path, a directory is not-a-file, and the
  // symlink takes its target's revision. old.log becomes 3-0: size 3, with its pre-epoch time
  // shown as zero. The blank metrics path and the checkpoint add no entry, and logs/a.log has no
  // padded key.
  const std::map<std::string, std::string> expected = {
      {"../elsewhere/file", "invalid-path"},
      {"./metrics.json", revision_of(dir / "metrics.json")},
      {"/tmp/file", "invalid-path"},
      {"adir", "not-a-file"},
      {"link.json", revision_of(dir / "metrics.json")},
      {"logs/a.log", "missing"},
      {"metrics.json", revision_of(dir / "metrics.json")},
      {"old.log", "3-0"},
  };
  EXPECT_EQ(result.artifact_revisions, expected);
  // The metrics file holds 120 bytes, so its revision must begin with that size.
  EXPECT_EQ(revision_of(dir / "metrics.json").rfind("120-", 0), 0u);

  std::string stream = std::string("zorvane.run-content.v1\0", 23) + encode_compact(run);
  for (const auto& [path, revision] : expected) stream += std::string(1, '\0') + path + std::string(1, '\0') + revision;
  EXPECT_EQ(result.content_revision, util::sha256_hex(stream));
}

TEST(RunContent, RevisionFollowsRecordAndArtifactsOnly) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  write_file(file, R"({"schema_version":2,"metrics":[{"path":"m.json"}],"checkpoints":[{"path":"cp.bin"}]})");
  const std::string base = inspect(file, load(file)).content_revision;

  write_file(dir / "cp.bin", "checkpoint");
  EXPECT_EQ(inspect(file, load(file)).content_revision, base) << "checkpoints are no artifacts";
  write_file(file,
             "{ \"checkpoints\" : [{\"path\":\"cp.bin\"}], \"note\": 1,\n \"metrics\":[{\"path\":\"m.json\"}], "
             "\"schema_version\": 2 }");
  // Layout, key order and unknown keys leave the digest unchanged because the decoded record is
  // encoded compactly again before hashing.
  EXPECT_EQ(inspect(file, load(file)).content_revision, base) << "layout, key order and unknown keys do not count";

  write_file(dir / "m.json", "{}");
  const std::string with_metrics = inspect(file, load(file)).content_revision;
  EXPECT_NE(with_metrics, base);
  ZorvaneRun renamed = load(file);
  renamed.name = "n";
  EXPECT_NE(inspect(file, renamed).content_revision, with_metrics);
}

// A directory without permissions hides the file's state, which is reported as unavailable rather
// than missing. The test is skipped under root, which reads the directory anyway.
TEST(RunContent, UnreadableDirectoryIsUnavailable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  TempDir dir;
  write_file(dir / "closed/a.log", "x");
  fs::permissions(dir / "closed", fs::perms::none);
  ZorvaneRun run;
  run.agents = {RunAgent{.id = "a", .events = "closed/a.log"}};
  EXPECT_EQ(inspect(dir / "run.json", run).artifact_revisions.at("closed/a.log"), "unavailable");
  // Restores access so the temporary directory can be removed.
  fs::permissions(dir / "closed", fs::perms::owner_all);
}

}  // namespace
}  // namespace zorvane::run
