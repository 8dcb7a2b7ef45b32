/*
 * Unit tests for write_json_atomic and read_json, using Sample (a string, a counter and an
 * optional path) and a string-to-path map as the encoded values. The tests check the exact
 * pretty-printed text, the modes of the file and of created parents as read by lstat, and that no
 * dot-prefixed .tmp files remain beside the target. They also check which IoErrorKind or OS error
 * each failure reports. expect_io_error turns a thrown IoError into a returned value so its kind
 * can be asserted.
 */
#include "json/record.hpp"
#include "persistence/state_file.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace zorvane::persistence {
namespace {

using util::IoError;
using util::IoErrorKind;

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::filesystem::path> home;
  // ZORVANE_RECORD lists the encoded fields; the first test shows that an empty optional home is
  // left out of the written JSON entirely.
  ZORVANE_RECORD(Sample, ZORVANE_FIELD(name), ZORVANE_FIELD(count), ZORVANE_FIELD(home))
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits, so
  // results compare directly with 0600 or 0755.
  return info.st_mode & 07777;
}

// Names in the directory that look like leftover temporary files.
std::vector<std::string> temporaries_in(const std::filesystem::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    // A leftover temporary from a write that did not finish would show up here.
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

IoError expect_io_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const IoError& error) {
    return error;
  }
  ADD_FAILURE() << "expected an I/O error";
  // Reached only when nothing was thrown. The Other kind returned here also makes any later kind
  // check in the caller fail.
  return IoError(IoErrorKind::Other, "");
}

TEST(WriteJsonAtomic, WritesPrettyJsonWithLineFeedMode0600) {
  test::TempDir dir;
  const auto path = dir / "state" / "nested" / "runs.json";
  write_json_atomic(path, Sample{"one", 2, std::nullopt});
  // Expected format: two-space indentation, fields in declaration order, a trailing line feed, and
  // no home key because it is nullopt.
  EXPECT_EQ(test::read_file(path), "{\n  \"name\": \"one\",\n  \"count\": 2\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporaries_in(path.parent_path()).empty());

  // Replacing keeps the mode and leaves no temporary file.
  write_json_atomic(path, Sample{"two", 3, std::filesystem::path("/h")});
  EXPECT_EQ(read_json<Sample>(path)->home, std::filesystem::path("/h"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporaries_in(path.parent_path()).empty());
}

TEST(WriteJsonAtomic, CreatedParentsAreNotMadePrivate) {
  test::TempDir dir;
  // With umask 022, ordinary directory creation gives 0755, so the checks below show the 0600 used
  // for the file is not applied to the parents. The old umask is restored because it is
  // process-wide.
  const mode_t previous = ::umask(022);
  write_json_atomic(dir / "a" / "b" / "x.json", Sample{});
  ::umask(previous);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
}

TEST(WriteJsonAtomic, EncodingFailureLeavesTheOldFileWhole) {
  test::TempDir dir;
  const auto path = dir / "agents.json";
  write_json_atomic(path, Sample{"old", 1, std::nullopt});
  const IoError error = expect_io_error([&] {
    // The home path holds a byte that the encoder rejects, so the write fails with InvalidData,
    // the old content stays, and no temporary is left.
    write_json_atomic(path, Sample{"new", 2, std::filesystem::path("/bad/\xff")});
  });
  EXPECT_EQ(error.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(read_json<Sample>(path)->name, "old");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(ReadJson, MissingEmptyTrailingAndWrongShape) {
  test::TempDir dir;
  // A missing file, even one under a missing directory, gives an empty result rather than an
  // error.
  EXPECT_FALSE(read_json<Sample>(dir / "missing.json"));
  EXPECT_FALSE(read_json<Sample>(dir / "no-dir" / "missing.json"));

  struct Case {
    const char* content;
    bool ok;
  };
  // The first four cases fail: empty text, trailing text after an object, an array, and an object
  // without count. The last case passes despite surrounding whitespace, reordered keys and an
  // unknown key, so unknown keys are ignored while missing ones are errors.
  for (const Case c :
       {Case{"", false}, Case{"{\"name\":\"a\",\"count\":1} x", false}, Case{"[]", false},
        Case{"{\"name\":\"a\"}", false}, Case{"  {\"count\":1,\"name\":\"a\",\"extra\":[1]}\n\n", true}}) {
    test::write_file(dir / "state.json", c.content);
    if (c.ok) {
      EXPECT_EQ(read_json<Sample>(dir / "state.json")->name, "a");
    } else {
      const IoError error = expect_io_error([&] { read_json<Sample>(dir / "state.json"); });
      EXPECT_EQ(error.kind(), IoErrorKind::InvalidData) << c.content;
    }
  }
  // A directory at the path is an error, not "missing".
  const IoError error = expect_io_error([&] { read_json<Sample>(dir.path()); });
  // Reading a directory reports the OS error EISDIR.
  EXPECT_EQ(error.raw_os_error(), EISDIR);
}

TEST(ReadJson, MapOfAgentsRoundTrips) {
  test::TempDir dir;
  const std::map<std::string, std::filesystem::path> agents = {{"a1", "/x/a1"}, {"b2", "/x/b2"}};
  write_json_atomic(dir / "agents.json", agents);
  // The extra parentheses keep the comma in the template argument from splitting the macro's
  // arguments.
  EXPECT_EQ((read_json<std::map<std::string, std::filesystem::path>>(dir / "agents.json")), agents);
}

}  // namespace
}  // namespace zorvane::persistence
