/*
 * Covers the run store from its parts up: path and slug helpers, run IDs and timestamps, creating
 * a run file, loading and writing it, and the update that applies a change. Files get mode 0600
 * and directories 0700, and each replacement leaves only run.json and its lock file. Loading
 * raises older records to schema version 2 and refuses oversize, non-UTF-8 or unparsable files
 * with messages that name the file.
 */
#include "run/create.hpp"
#include "run/paths.hpp"
#include "run/store.hpp"
#include "run_test_support.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "vocabulary/run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvane::run {
namespace {

using zorvane::test::ScopedEnv;

namespace fs = std::filesystem;
using test::names_in;
using zorvane::test::expect_error;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// Masks st_mode to the permission bits, including setuid, setgid and sticky, so it compares
// directly with octal modes like 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(RunPaths, RunDirAndPathValue) {
  // A bare file name has an empty parent, kept as it is, while an empty path or the root alone
  // gives the current directory.
  EXPECT_EQ(run_dir_for_run_file("run.json"), fs::path(""));
  EXPECT_EQ(run_dir_for_run_file("/"), fs::path("."));
  EXPECT_EQ(run_dir_for_run_file(""), fs::path("."));
  EXPECT_EQ(run_dir_for_run_file("/runs/a/run.json"), fs::path("/runs/a"));
  EXPECT_EQ(run_dir_for_run_file("/run.json"), fs::path("/"));

  // Paths under the run directory are stored relative after doubled slashes and dot parts are
  // normalised. The prefix must end at a component boundary, so /runs/ab is not inside /runs/a and
  // stays absolute, and the run directory itself gives an empty string. A byte that is not valid
  // UTF-8 is replaced in the stored value.
  EXPECT_EQ(path_value("/runs/a", "/runs/a/recordings/a.h5"), "recordings/a.h5");
  EXPECT_EQ(path_value("/runs/a", "/runs/a//recordings/./a.h5"), "recordings/a.h5");
  EXPECT_EQ(path_value("/runs/a", "/runs/ab/x"), "/runs/ab/x");
  EXPECT_EQ(path_value("/runs/a", "/elsewhere/x"), "/elsewhere/x");
  EXPECT_EQ(path_value("/runs/a", "/runs/a"), "");
  EXPECT_EQ(path_value("/runs/a", "/runs/a/"), "");
  EXPECT_EQ(path_value("", "logs/x"), "logs/x");
  EXPECT_EQ(path_value("/r", "/r/\xFF.log"), "\xEF\xBF\xBD.log");
}

TEST(RunIds, Slugs) {
  // Slugs take the last path component, lower-case it, and turn each run of other characters into
  // one dash with none at the ends; non-ASCII letters act as separators. When nothing remains, or
  // the source holds a byte that is not valid UTF-8, the slug falls back to world, so a/.. also
  // becomes world.
  const std::pair<const char*, const char*> cases[] = {
      {"/w/My World", "my-world"},
      {"__x__", "x"},
      {"v1.2", "v1-2"},
      {"A_B-C", "a-b-c"},
      {"a  b", "a-b"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},
      {"---", "world"},
      {"/", "world"},
      {"", "world"},
      {"a/..", "world"},
      {"bad\xFF", "world"},
  };
  for (const auto& [source, slug] : cases) EXPECT_EQ(run_slug(source), slug) << source;
}

// Agent names become folder and run names; no name is refused, so nothing may stay but [a-z0-9-].
TEST(RunIds, NameSlugs) {
  // Unlike run_slug, an empty result stays empty, and an invalid byte only acts as a separator, so
  // the rest of the name survives. Path parts such as ../../ collapse away.
  const std::pair<const char*, const char*> cases[] = {
      {"My Agent #2", "my-agent-2"},
      {"  Claude  ", "claude"},
      {"\xC3\x9C"
       "ber\xFF.ai",
       "ber-ai"},
      {"../../etc", "etc"},
      {"#!", ""},
      {"", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(name_slug(name), slug) << name;
}

TEST(RunIds, Shape) {
  const std::string id = generate_run_id("/w/My World");
  // D: digit, X: lower-case hex digit, anything else literally.
  const std::string shape = "DDDDDDDDTDDDDDDZ-my-world-XXXXXXXX-XXXX-4XXX-XXXX-XXXXXXXXXXXX";
  // Checking the length first keeps the index loop inside both strings.
  ASSERT_EQ(id.size(), shape.size()) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = shape[i] == 'D' ? digit : shape[i] == 'X' ? digit || (c >= 'a' && c <= 'f') : c == shape[i];
    EXPECT_TRUE(ok) << id << " at " << i;
  }
  // Offset 45 is the first character of the fourth UUID group: 16 time characters, a dash,
  // my-world, a dash, then groups of 8, 4 and 4 with their dashes. The UUID variant requires 8, 9,
  // a or b there.
  EXPECT_NE(std::string("89ab").find(id[45]), std::string::npos) << id;
  // With the fixed environment, the ID uses the first clock reading, 07:30:25, and the first
  // generated UUID.
  EXPECT_EQ(generate_run_id("x", test::fixed_environment()), "20261212T073025Z-x-00000000-0000-4000-8000-000000000001");
}

TEST(RunClock, TimestampPrecision) {
  const TimePoint base = std::chrono::sys_days{std::chrono::January / 2 / 2024} + std::chrono::hours(3);
  // Timestamps keep milliseconds with a +00:00 offset, while the ID time drops them, so 999 ms
  // does not round up to the next second.
  EXPECT_EQ(format_timestamp(base + std::chrono::milliseconds(120)), "2024-01-02T03:00:00.120+00:00");
  EXPECT_EQ(format_id_time(base + std::chrono::milliseconds(999)), "20240102T030000Z");
}

TEST(CreateRun, WritesTheGoldenHeader) {
  TempDir dir;
  const CreatedRun created = create_run(CreateRunOptions{.index = 3,
                                                         .slug_source = "/worlds/My World",
                                                         .output_dir = dir / "out",
                                                         .name = "  nightly  ",
                                                         .group = "\tgroup one\n",
                                                         .resume_from = dir / "out/snap/state.bin"},
                                        test::fixed_environment());
  // The ID takes the first clock reading and started_at the second, hence 25 seconds here and
  // 26.123 below.
  EXPECT_EQ(created.id, "20261212T073025Z-my-world-00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(created.run_dir, dir / "out");
  EXPECT_EQ(created.run_file, dir / "out/run.json");
  // An explicit output directory makes the storage durable.
  EXPECT_EQ(created.storage, "durable");
  EXPECT_EQ(created.started_at, "2026-12-12T07:30:26.123+00:00");
  test::expect_golden(created.run_file, "create_run.json");
  // Only the run file and its lock file: no temporary file is left behind.
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"run.json", "run.json.lock"}));
  // The run file and its lock file are readable and writable by the owner only, and the run
  // directory is open to the owner only.
  EXPECT_EQ(mode_of(created.run_file), 0600u);
  EXPECT_EQ(mode_of(lock_path_for(created.run_file)), 0600u);
  EXPECT_EQ(mode_of(dir / "out"), 0700u);
}

TEST(CreateRun, DefaultAndRelativeDirectories) {
  TempDir dir;
  {
    // Without an output directory, the run goes under ZORVANE_HOME/runs/<id> and is ephemeral;
    // both new directories get mode 0700.
    ScopedEnv home("ZORVANE_HOME", (dir / "home").string());
    const CreatedRun created = create_run(CreateRunOptions{.slug_source = "w"});
    EXPECT_EQ(created.storage, "ephemeral");
    EXPECT_EQ(created.run_dir, dir / "home" / "runs" / created.id);
    EXPECT_TRUE(fs::is_regular_file(created.run_file));
    EXPECT_EQ(mode_of(created.run_dir), 0700u);
    EXPECT_EQ(mode_of(dir / "home" / "runs"), 0700u);
  }
  {
    ScopedEnv zhome("ZORVANE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither ZORVANE_HOME nor HOME set, there is no place for the default directory, so
    // creation fails.
    EXPECT_EQ(expect_error<util::Error>([] { create_run(CreateRunOptions{.slug_source = "w"}); }),
              "user home is unavailable; set ZORVANE_HOME");
  }
  const fs::path cwd = fs::current_path();
  // A relative output directory is resolved against the working directory at creation time and
  // stored as absolute. Canonical paths are compared so that a symlinked temporary directory does
  // not matter.
  fs::current_path(dir.path());
  const CreatedRun created = create_run(CreateRunOptions{.slug_source = "w", .output_dir = fs::path("rel/out")});
  fs::current_path(cwd);
  EXPECT_TRUE(created.run_dir.is_absolute());
  EXPECT_EQ(fs::canonical(created.run_dir), fs::canonical(dir / "rel/out"));
  EXPECT_EQ(created.storage, "durable");
}

TEST(CreateRun, OverExistingRunKeepsItsBody) {
  TempDir dir;
  write_file(dir / "run.json", R"({"schema_version":1,"name":"old","group":"g","index":9,"outcome":"failed",
    "ended_at":"x","resume_from":"r","world":{"url":"u"},"metrics":[{"path":"m.json"}],"agents":[{"id":"a"}],
    "recordings":[{"path":"rec"}],"checkpoints":[{"path":"cp"}]})");
  // Creating over an existing run keeps its name, group, world and lists, but clears index,
  // outcome, ended_at and resume_from and raises the schema version.
  create_run(CreateRunOptions{.slug_source = "w", .output_dir = dir.path()}, test::fixed_environment());
  const ZorvaneRun run = load(dir / "run.json");
  EXPECT_EQ(run.name, "old");
  EXPECT_EQ(run.group, "g");
  EXPECT_EQ(run.index, std::nullopt);
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.ended_at, "");
  EXPECT_EQ(run.resume_from, "");
  EXPECT_EQ(run.schema_version, 2u);
  ASSERT_TRUE(run.world);
  EXPECT_EQ(run.world->url, "u");
  EXPECT_EQ(run.metrics.size(), 1u);
  EXPECT_EQ(run.agents.size(), 1u);
  EXPECT_EQ(run.recordings.size(), 1u);
  EXPECT_EQ(run.checkpoints.size(), 1u);
}

TEST(RecordRun, OutcomeAndNameRules) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  // A resume path outside the run directory is stored absolute.
  record_run(file, RunHeader{.id = "r", .name = "n", .resume_from = fs::path("/elsewhere/state")});
  EXPECT_EQ(load(file).resume_from, "/elsewhere/state");
  // Outcomes must match exactly, so case and trailing spaces count, and running is refused because
  // it is not terminal.
  for (const char* outcome : {"Complete", "complete ", "running"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { record_run(file, RunHeader{.id = "x", .outcome = outcome}); }),
              std::string("invalid terminal run outcome '") + outcome + "'");
  }
  // The refused calls left the earlier record in place.
  EXPECT_EQ(load(file).id, "r");
  record_run(file, RunHeader{.id = "r", .name = "   ", .outcome = "interrupted"});
  EXPECT_EQ(load(file).outcome, "interrupted");
  // A blank name counts as absent, so no name key appears in the file.
  EXPECT_EQ(test::file_text(file).find("\"name\""), std::string::npos);
}

TEST(LoadRun, MissingAndNormalised) {
  TempDir dir;
  // A missing file, a directory and a dangling symlink all load as the default record instead of
  // failing.
  EXPECT_EQ(load(dir / "absent.json"), ZorvaneRun{});
  EXPECT_EQ(load(dir.path()), ZorvaneRun{});
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(load(dir / "dangling"), ZorvaneRun{});

  write_file(dir / "old.json", R"({"schema":"","schema_version":1,"id":"a"})");
  const ZorvaneRun run = load(dir / "old.json");
  // Unlike decode_run, loading replaces an empty schema and raises version 1 to 2.
  EXPECT_EQ(run.schema, "zorvane.run");
  EXPECT_EQ(run.schema_version, 2u);
  EXPECT_EQ(run.id, "a");
}

TEST(LoadRun, Failures) {
  TempDir dir;
  write_file(dir / "bad.json", R"({"id":"a"})");
  EXPECT_EQ(expect_error<util::Error>([&] { load(dir / "bad.json"); }),
            "failed to parse run file '" + (dir / "bad.json").string() +
                "': missing field `schema_version` at line 1 column 10");
  write_file(dir / "empty.json", "");
  EXPECT_EQ(expect_error<util::Error>([&] { load(dir / "empty.json"); }).rfind("failed to parse run file '", 0), 0u);
  // A run file is never read whole past a fixed size: one at the limit loads, a larger one fails.
  std::string at_limit = R"({"schema_version":2,"id":"big"})";
  // Pads with spaces to exactly kMaxRunFileBytes; the error below gives that limit as 4194304
  // bytes.
  at_limit.resize(vocabulary::kMaxRunFileBytes, ' ');
  write_file(dir / "at-limit.json", at_limit);
  EXPECT_EQ(load(dir / "at-limit.json").id, "big");
  write_file(dir / "huge.json", at_limit);
  // resize_file extends the copy to 2 GiB (2 << 30 bytes), which load refuses by its size.
  fs::resize_file(dir / "huge.json", std::uintmax_t{2} << 30);
  EXPECT_EQ(expect_error<util::Error>([&] { load(dir / "huge.json"); }),
            "failed to read run file '" + (dir / "huge.json").string() + "': file is larger than 4194304 bytes");
  // The lone byte is not valid UTF-8 here, so the read fails before parsing.
  write_file(dir / "latin1.json", "{\"schema_version\":2,\"id\":\"\xE9\"}");
  EXPECT_EQ(expect_error<util::Error>([&] { load(dir / "latin1.json"); }),
            "failed to read run file '" + (dir / "latin1.json").string() + "': stream did not contain valid UTF-8");
  // Root reads files whatever their permissions, so this check runs only for other users.
  if (::geteuid() != 0) {
    write_file(dir / "locked.json", "{}");
    fs::permissions(dir / "locked.json", fs::perms::none);
    EXPECT_EQ(expect_error<util::Error>([&] { load(dir / "locked.json"); }),
              "failed to read run file '" + (dir / "locked.json").string() + "': Permission denied (os error 13)");
  }
}

TEST(WriteRun, CreatesDirectoriesAndReplacesWhole) {
  TempDir dir;
  const fs::path file = dir / "a/b/c/run.json";
  ZorvaneRun run;
  run.id = "first";
  write(file, run);
  // write uses the file form plus a trailing newline and creates each missing directory with mode
  // 0700.
  EXPECT_EQ(test::file_text(file),
            "{\n  \"schema\": \"zorvane.run\",\n  \"schema_version\": 2,\n  \"id\": \"first\"\n}\n");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  run.id = "second";
  write(file, run);
  EXPECT_EQ(load(file).id, "second");
  // The second write replaced the file whole, and the lock file stays beside it.
  EXPECT_EQ(names_in(dir / "a/b/c"), (std::vector<std::string>{"run.json", "run.json.lock"}));
}

TEST(WriteRun, Failures) {
  TempDir dir;
  write_file(dir / "plain", "x");
  // A regular file where a parent directory should be makes directory creation fail with EEXIST.
  EXPECT_EQ(expect_error<util::Error>([&] { write(dir / "plain/run.json", ZorvaneRun{}); }),
            "failed to create run file directory '" + (dir / "plain").string() + "': File exists (os error 17)");
  fs::create_directories(dir / "run.json");
  // A directory at the target passes directory creation and fails only at replacement.
  EXPECT_EQ(expect_error<util::Error>([&] { write(dir / "run.json", ZorvaneRun{}); }),
            "failed to replace run file '" + (dir / "run.json").string() + "': Is a directory (os error 21)");
  // The failed replacement leaves no temporary file behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain", "run.json", "run.json.lock"}));
}

TEST(UpdateRun, AFailedChangeWritesNothing) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  write_file(file, "{\"schema_version\": 2}");
  // The change runs on a loaded record and is written only after it returns. A throw propagates,
  // and the file keeps its exact original text without even being normalised.
  EXPECT_EQ(expect_error<util::Error>([&] {
              update(file, [](ZorvaneRun& run, const fs::path&) {
                run.id = "changed";
                throw util::Error("refused");
              });
            }),
            "refused");
  EXPECT_EQ(test::file_text(file), "{\"schema_version\": 2}");
}

}  // namespace
}  // namespace zorvane::run
