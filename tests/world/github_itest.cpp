#include "archive_support.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/https_stand_in.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "world/source.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvane::world {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;

// A reporter that notes each call, to show what a resolution did.
class Journal : public WorldSourceReporter {
 public:
  // Only the archive and file calls keep their argument, so tests can match the download address
  // and each extracted path; the other calls note a fixed word.
  void resolving_world_source(std::string_view) override { calls.push_back("resolving"); }
  void using_cached_world(const fs::path&) override { calls.push_back("cached"); }
  void downloading_github_world(std::string_view, const fs::path&) override { calls.push_back("downloading"); }
  void downloading_archive(std::string_view address) override { calls.push_back("archive " + std::string(address)); }
  void downloaded_file(std::string_view path, std::uint64_t) override { calls.push_back("file " + std::string(path)); }
  void resolved_world(const fs::path&) override { calls.push_back("resolved"); }
  // Entries appear in the order the resolver called the reporter.
  std::vector<std::string> calls;
};

class GitHubSource : public ::testing::Test {
 protected:
  GitHubSource() {
    env_.set("ZORVANE_HOME", (temp_ / "home").string())
        .set("ZORVANE_TEST_GITHUB_CONNECT_TO", "127.0.0.1:" + std::to_string(github_.port()))
        .set("ZORVANE_TEST_GITHUB_CA_FILE", github_.ca_file().string());
    // The archive's entries sit under a top folder r-main; README and worlds/demo.tmp lie outside
    // worlds/demo, so they show what extraction leaves out, and demo.tmp is also a folder whose
    // name looks like a staging name.
    publish("main",
            {"dir:r-main", "file:r-main/README.md:readme", "file:r-main/worlds/demo/world.toml:name = \"demo\"",
             "file:r-main/worlds/demo/world.py:print()", "file:r-main/worlds/demo.tmp/world.toml:name = \"t\""});
  }

  void publish(const std::string& ref, const std::vector<std::string>& entries) {
    const std::string archive = test::craft_archive(temp_.path(), entries);
    zorvane::test::write_file(github_.root() / "o/r/tar.gz" / ref, archive);
  }

  fs::path github_dir() const { return temp_ / "home/worlds/github"; }

  // calls is assigned only after resolution returns, so when it throws, calls still holds the
  // previous resolution's entries.
  ResolvedWorldSource resolve(const std::string& url) {
    Journal journal;
    ResolvedWorldSource out = resolve_source_with_reporter(url, journal);
    calls = journal.calls;
    return out;
  }

  zorvane::test::TempDir temp_;
  zorvane::test::HttpsStandIn github_{{std::string(kGitHubArchiveHost), std::string(kGitHubWebHost)}};
  zorvane::test::ScopedEnv env_;
  std::vector<std::string> calls;
};

TEST_F(GitHubSource, DownloadsOnceThenUsesTheCacheWithoutNetwork) {
  // First resolution: one archive request, then only world.toml and world.py under worlds/demo are
  // written; README and demo.tmp are skipped.
  const ResolvedWorldSource first = resolve("https://github.com/o/r/tree/main/worlds/demo");
  EXPECT_TRUE(first.from_github);
  // Cache layout is <github dir>/<owner>/<repo>/<ref>/<folder>.
  EXPECT_EQ(first.dir, github_dir() / "o/r/main/worlds/demo");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"resolving", "downloading", "archive https://codeload.github.com/o/r/tar.gz/main",
                                      "file worlds/demo/world.toml", "file worlds/demo/world.py", "resolved"}));
  EXPECT_EQ(test::tree(first.dir), (std::vector<std::string>{"world.py", "world.toml"}));
  EXPECT_EQ(github_.requests(), (std::vector<std::string>{"GET /o/r/tar.gz/main codeload.github.com"}));

  // With the server stopped, a second resolution that succeeds shows the cached copy is used
  // without any network access.
  github_.stop();
  EXPECT_EQ(resolve("https://github.com/o/r/tree/main/worlds/demo").dir, first.dir);
  EXPECT_EQ(calls, (std::vector<std::string>{"resolving", "cached", "resolved"}));
}

TEST_F(GitHubSource, AFolderNamedLikeAnotherFoldersStagingKeepsBoth) {
  // demo.tmp is resolved first, so its finished folder already exists when demo is later staged;
  // both must keep their own world.toml.
  const fs::path staged_name = resolve("https://github.com/o/r/tree/main/worlds/demo.tmp").dir;
  const fs::path demo = resolve("https://github.com/o/r/tree/main/worlds/demo").dir;
  EXPECT_EQ(zorvane::test::read_file(staged_name / "world.toml"), "name = \"t\"");
  EXPECT_EQ(zorvane::test::read_file(demo / "world.toml"), "name = \"demo\"");
  resolve("https://github.com/o/r/tree/main/worlds/demo.tmp");
  // calls[1] is the entry right after "resolving", so demo.tmp is still served from the cache
  // after demo was resolved.
  EXPECT_EQ(calls[1], "cached");
}

TEST_F(GitHubSource, FailuresLeaveNoCacheOrStaging) {
  EXPECT_EQ(expect_error<WorldSourceError>([&] { resolve("https://github.com/o/r/tree/missing/worlds/demo"); }),
            "GitHub returned 404 Not Found for https://codeload.github.com/o/r/tar.gz/missing");
  EXPECT_EQ(expect_error<WorldSourceError>([&] { resolve("https://github.com/o/r/tree/main/worlds/none"); }),
            "world directory must contain world.toml: " + (github_dir() / "o/r/main/worlds/none~tmp").string());
  // Neither the final folders nor their staging folders may remain after either failure.
  for (const char* left :
       {"o/r/missing/worlds/demo", "o/r/missing/worlds/demo~tmp", "o/r/main/worlds/none", "o/r/main/worlds/none~tmp"}) {
    EXPECT_FALSE(fs::exists(github_dir() / left)) << left;
  }
}

TEST_F(GitHubSource, CraftedArchivesWriteNothingOutsideStaging) {
  // A canary file outside the cache shows whether a traversal entry wrote anything.
  zorvane::test::write_file(temp_ / "home/canary/keep", "keep");
  publish("evil", {"file:r-evil/worlds/demo/world.toml:name = \"x\"",
                   "file:r-evil/worlds/demo/../../../../../canary/x:y", "file:/tmp/zorvane-absolute-escape:y"});
  // The whole archive is refused, and the error quotes the traversal entry's path as it stands in
  // the archive.
  EXPECT_EQ(expect_error<WorldSourceError>([&] { resolve("https://github.com/o/r/tree/evil/worlds/demo"); }),
            "unsafe path in GitHub archive: r-evil/worlds/demo/../../../../../canary/x");
  publish("links",
          {"file:r-links/worlds/demo/world.toml:name = \"x\"", "symlink:r-links/worlds/demo/passwd:/etc/passwd",
           "hardlink:r-links/worlds/demo/hard:r-links/worlds/demo/world.toml"});
  // Symlink and hardlink entries are skipped, not refused, so only world.toml is extracted.
  EXPECT_EQ(test::tree(resolve("https://github.com/o/r/tree/links/worlds/demo").dir),
            (std::vector<std::string>{"world.toml"}));
  EXPECT_EQ(test::tree(temp_ / "home/canary"), (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(fs::exists("/tmp/zorvane-absolute-escape"));
  EXPECT_FALSE(fs::exists(github_dir() / "o/r/evil/worlds/demo"));
  EXPECT_FALSE(fs::exists(github_dir() / "o/r/evil/worlds/demo~tmp"));
}

TEST_F(GitHubSource, DotPiecesInTheAddressStayInsideTheCache) {
  // The canary world sits exactly where a dot-piece URL would land if its pieces were followed out
  // of the cache.
  zorvane::test::write_file(temp_ / "home/worlds/canary/world.toml", "name = \"canary\"");
  publish("main", {"file:r-main/x/world.toml:name = \"x\""});
  EXPECT_THROW(resolve("https://github.com/o/r/tree/main/../../../../canary"), WorldSourceError);
  EXPECT_THROW(resolve("https://github.com/../../tree/main/../canary"), WorldSourceError);
  EXPECT_EQ(zorvane::test::read_file(temp_ / "home/worlds/canary/world.toml"), "name = \"canary\"");
  // The main ref folder is expected to exist after the refused resolutions.
  EXPECT_TRUE(fs::exists(github_dir() / "o/r/main"));
  // Any path containing "/canary" must be the planted canary itself or lie under the GitHub cache.
  for (const auto& entry : fs::recursive_directory_iterator(temp_ / "home")) {
    const std::string path = entry.path().string();
    EXPECT_TRUE(path.find("/canary") == std::string::npos || path.find("/worlds/canary") != std::string::npos ||
                path.find("/github/") != std::string::npos)
        << path;
  }
}

TEST_F(GitHubSource, ACertificateFromAnotherAuthorityIsRefused) {
  zorvane::test::TempDir other;
  env_.set("ZORVANE_TEST_GITHUB_CA_FILE",
           zorvane::test::make_test_certificates(other.path(), {std::string(kGitHubArchiveHost)}).ca_file.string());
  const std::string error =
      expect_error<WorldSourceError>([&] { resolve("https://github.com/o/r/tree/main/worlds/demo"); });
  // rfind(prefix, 0) == 0 is a prefix test on the error text.
  EXPECT_EQ(error.rfind("failed to download GitHub archive: ", 0), 0u) << error;
  EXPECT_TRUE(github_.requests().empty());
  EXPECT_FALSE(fs::exists(github_dir() / "o/r/main/worlds/demo"));
}

TEST_F(GitHubSource, ASlowDownloadShowsProgressAndAFastOneNothing) {
  testing::internal::CaptureStderr();
  resolve("https://github.com/o/r/tree/main/worlds/demo");
  // The small main archive arrives fast enough that nothing is printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> entries{"file:r-slow/worlds/demo/world.toml:name = \"slow\""};
  entries.push_back("file:r-slow/worlds/demo/noise:" + std::string(3000, 'n'));
  publish("slow", entries);
  // The throttle file holds the piece size; size / 15 + 1 bytes per piece makes 15 pieces cover
  // the archive, e.g. 1500 bytes gives 101-byte pieces, and 15 × 101 = 1515 ≥ 1500.
  const std::size_t size = fs::file_size(github_.root() / "o/r/tar.gz/slow");
  // Sent in 15 pieces, 100 ms apart.
  zorvane::test::write_file(github_.root() / "o/r/tar.gz/slow.throttle", std::to_string(size / 15 + 1));
  testing::internal::CaptureStderr();
  resolve("https://github.com/o/r/tree/slow/worlds/demo");
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 66),
            "Downloading https://codeload.github.com/o/r/tar.gz/slow: 0 MiB\n");
}

TEST_F(GitHubSource, ConcurrentResolutionsOfOneFolderDownloadOnce) {
  const std::size_t size = fs::file_size(github_.root() / "o/r/tar.gz/main");
  // Five throttled pieces slow the download so the three threads overlap while it is in progress.
  zorvane::test::write_file(github_.root() / "o/r/tar.gz/main.throttle", std::to_string(size / 5 + 1));
  std::vector<std::thread> threads;
  std::vector<fs::path> dirs(3);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // i is captured by value and each thread writes only its own slot of dirs, so no two threads
    // write the same element.
    threads.emplace_back([&, i] {
      NoopWorldSourceReporter reporter;
      dirs[i] = resolve_source_with_reporter("https://github.com/o/r/tree/main/worlds/demo", reporter).dir;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const fs::path& dir : dirs) EXPECT_EQ(dir, github_dir() / "o/r/main/worlds/demo");
  EXPECT_EQ(github_.requests().size(), 1u);
}

}  // namespace
}  // namespace zorvane::world
