// The resolver's failure on a file gone since it was checked, and the live flag of run
// descriptors, compared on canonical paths.

#include "app/runs/resolver.hpp"
#include "app/runs/run_resources.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using app::runs::ResourceDescriptor;
using app::runs::RunKind;

TEST(ResourceResolver, AFileGoneSinceItWasCheckedFailsWithItsMetadataError) {
  TempDir dir;
  app::runs::ResourceResolver resolver;
  write_file(dir.path() / "a.md", "#");
  // The first resolve succeeds. Removing the file afterwards makes the second resolve fail with
  // the metadata error, including the OS error number.
  EXPECT_NO_THROW(resolver.resolve(dir.path(), "a.md", dir.path() / "a.md"));
  fs::remove(dir.path() / "a.md");
  EXPECT_EQ(expect_error<util::Error>([&] { resolver.resolve(dir.path(), "a.md", dir.path() / "a.md"); }),
            "resource metadata: No such file or directory (os error 2)");
}

TEST(ResourceResolver, AFifoInPlaceOfAFileIsAPlainFileNeverWaitedOn) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jsonl").c_str(), 0600), 0);
  app::runs::ResourceResolver resolver;
  // Opening a FIFO for reading blocks until a writer appears, and nothing writes here, so this
  // call returning at all shows the resolver does not open the FIFO; it is classified as a plain
  // file.
  const ResourceDescriptor descriptor = resolver.resolve(dir.path(), "pipe.jsonl", dir.path() / "pipe.jsonl");
  EXPECT_EQ(app::runs::kind_tag(descriptor.kind), "file");
}

TEST(LiveRuns, ARunIsLiveWhenItsCanonicalRunFileIsListed) {
  TempDir dir;
  write_file(dir.path() / "a/run.json", "{}");
  write_file(dir.path() / "b/run.json", "{}");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  const auto run = [](const fs::path& file) {
    // A run descriptor that carries only its run file; mark_live_runs is expected to set its live
    // flag.
    return ResourceDescriptor{.path = "", .revision = "", .kind = RunKind{.run_file = file.string(), .run_id = ""}};
  };
  struct Case {
    std::vector<std::string> listed;
    std::vector<bool> live;  // a, b, a deleted run
  };
  // A listed entry matches a descriptor only when both canonicalise to the same file:
  // link/run.json is a, a/../b/run.json is b, and a listed file that does not exist marks nothing.
  // The run file that does not exist is never live.
  const Case cases[] = {
      {{}, {false, false, false}},
      {{(dir.path() / "link/run.json").string()}, {true, false, false}},
      {{(dir.path() / "a/../b/run.json").string(), (dir.path() / "gone/run.json").string()}, {false, true, false}},
  };
  for (const Case& c : cases) {
    // The descriptors are rebuilt for each case so that flags set in one case cannot carry over to
    // the next.
    std::vector<ResourceDescriptor> descriptors = {run(dir.path() / "a/run.json"), run(dir.path() / "b/run.json"),
                                                   run(dir.path() / "gone/run.json")};
    app::runs::mark_live_runs(c.listed, descriptors);
    std::vector<bool> live;
    for (const ResourceDescriptor& d : descriptors) live.push_back(std::get<RunKind>(d.kind).live);
    EXPECT_EQ(live, c.live);
  }
}

}  // namespace
}  // namespace zorvane::test
