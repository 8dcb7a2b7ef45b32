/*
 * Unit tests for the world source helpers: parsing GitHub tree URLs and their error texts, the URL
 * test, the mapping of names to safe folder names, resolving a local folder, and extracting one
 * folder of a GitHub archive into a staging folder. Extraction tests build archives from
 * "kind:path[:content]" specs with craft_archive and read back the tree written under staging.
 */
#include "archive_support.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "world/source.hpp"

#include <gtest/gtest.h>

namespace zorvane::world {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;

// This example form ends both the invalid-URL and the unsupported-URL error texts.
const std::string kExample = "https://github.com/<owner>/<repo>/tree/<ref>/<path>";

TEST(GitHubUrl, ParsesOwnerRepoRefAndFolder) {
  // http is accepted, a trailing slash is dropped, an empty piece after the host is skipped, the
  // ref is the single piece after "tree" (so "feature/x/demo" gives ref feature and folder
  // x/demo), and an inner double slash stays in the folder.
  const std::pair<const char*, GitHubTreeSource> cases[] = {
      {"https://github.com/o/r/tree/main/worlds/demo", {"o", "r", "main", "worlds/demo"}},
      {"http://github.com/o/r/tree/v1.2/demo/", {"o", "r", "v1.2", "demo"}},
      {"https://github.com//o/r/tree/feature/x/demo", {"o", "r", "feature", "x/demo"}},
      {"https://github.com/o/r/tree/main/a//b", {"o", "r", "main", "a//b"}},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(parse_github_tree_url(url), expected) << url;
}

TEST(GitHubUrl, RefusesOtherHostsAndShapes) {
  // true marks URLs on github.com that fail its shape (missing folder, blob instead of tree, empty
  // repo); false marks other hosts, including a host differing only in case, and the empty string.
  const std::pair<const char*, bool> cases[] = {
      {"https://gitlab.com/o/r/tree/main/demo", false},
      {"https://GitHub.com/o/r/tree/main/demo", false},
      {"", false},
      {"https://github.com/o/r/tree/main", true},
      {"https://github.com/o/r/blob/main/demo", true},
      {"https://github.com/o//tree/main/demo", true},
  };
  for (const auto& [url, github] : cases) {
    const std::string expected = github ? "invalid GitHub world URL: " + std::string(url) + "\nExpected " + kExample
                                        : "unsupported world URL: " + std::string(url) +
                                              "\nSupported remote worlds are GitHub folder URLs like " + kExample;
    EXPECT_EQ(expect_error<WorldSourceError>([&] { parse_github_tree_url(url); }), expected) << url;
  }
  // The scheme test is case-sensitive and does not take ftp.
  EXPECT_TRUE(looks_like_url("http://x"));
  EXPECT_FALSE(looks_like_url("HTTPS://github.com/o/r/tree/m/d"));
  EXPECT_FALSE(looks_like_url("ftp://x"));
}

TEST(SafeComponent, KeepsThePortableAlphabetAndNeverNamesAParent) {
  // Characters outside the portable set become "_", so "~" can never form a "~tmp" staging suffix;
  // "", "." and ".." become underscores so a name never means the current or parent folder, while
  // "..." is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"my repo", "my_repo"}, {"a%20b", "a_20b"}, {"v1.2", "v1.2"}, {"", "_"},          {".", "_"},
      {"..", "__"},           {"...", "..."},     {"é", "_"},       {"a~tmp", "a_tmp"}, {"x/y", "x_y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_component(in), out) << in;
}

TEST(LocalSource, ResolvesToTheCanonicalFolder) {
  zorvane::test::TempDir temp;
  zorvane::test::write_file(temp / "demo/world.toml", "name = \"demo\"\n");
  fs::create_directories(temp / "empty");
  fs::create_symlink(temp / "demo", temp / "link");
  NoopWorldSourceReporter reporter;
  // Resolving through a symlink yields the canonical target folder.
  const ResolvedWorldSource resolved = resolve_source_with_reporter((temp / "link").string(), reporter);
  EXPECT_EQ(resolved.dir, fs::canonical(temp / "demo"));
  EXPECT_FALSE(resolved.from_github);
  EXPECT_EQ(expect_error<WorldSourceError>([&] { resolve_source_with_reporter((temp / "empty").string(), reporter); }),
            "world directory must contain world.toml: " + fs::canonical(temp / "empty").string());
  // ftp is not taken as a URL, so the text is looked up as a local path and reported missing.
  EXPECT_EQ(expect_error<WorldSourceError>([&] { resolve_source_with_reporter("ftp://missing", reporter); }),
            "path does not exist: ftp://missing");
}

class Extraction : public ::testing::Test {
 protected:
  // Extracts the given folder of a crafted archive into cache/staging and returns the relative
  // paths written there.
  std::vector<std::string> extract(const std::vector<std::string>& entries, const std::string& folder = "worlds/demo") {
    const std::string archive = test::craft_archive(temp_.path(), entries);
    NoopWorldSourceReporter reporter;
    extract_world_from_github_archive(archive, folder, temp_ / "cache/staging", reporter);
    return test::tree(temp_ / "cache/staging");
  }
  zorvane::test::TempDir temp_;
};

TEST_F(Extraction, WritesOnlyRegularFilesBelowTheFolder) {
  // Besides files outside the folder, demox is skipped although it shares the demo prefix, and so
  // are the symlink and hardlink; sub is created for a.txt.
  const std::vector<std::string> written = extract({
      "dir:repo-main",
      "file:repo-main/README.md:top",
      "file:repo-main/worlds/demo/world.toml:name = \"demo\"",
      "file:repo-main/worlds/demo/sub/a.txt:a",
      "file:repo-main/worlds/demox/b.txt:b",
      "symlink:repo-main/worlds/demo/link:/etc/passwd",
      "hardlink:repo-main/worlds/demo/hard:repo-main/README.md",
  });
  EXPECT_EQ(written, (std::vector<std::string>{"sub", "sub/a.txt", "world.toml"}));
  // The folder prefix is stripped, so world.toml lands at the top of staging.
  EXPECT_EQ(zorvane::test::read_file(temp_ / "cache/staging/world.toml"), "name = \"demo\"");
}

TEST_F(Extraction, UnsafePathsRefuseTheArchive) {
  // Each case pairs an unsafe entry with the archive path the error must quote: a parent walk from
  // inside the folder, an absolute path, and a parent walk from the top.
  const std::pair<std::string, std::string> cases[] = {
      {"file:repo-main/worlds/demo/../../../escape:x", "repo-main/worlds/demo/../../../escape"},
      {"file:/tmp/absolute-escape:x", "/tmp/absolute-escape"},
      {"file:../escape:x", "../escape"},
  };
  for (const auto& [entry, shown] : cases) {
    EXPECT_EQ(expect_error<WorldSourceError>([&] {
                extract({"file:repo-main/worlds/demo/world.toml:name = \"demo\"", entry});
              }),
              "unsafe path in GitHub archive: " + shown);
    // The checks hold for every case, so no unsafe entry wrote its file before the refusal.
    EXPECT_FALSE(fs::exists(temp_ / "escape"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-escape"));
  }
}

// Memory follows the bytes an archive holds, not what its headers claim.
TEST_F(Extraction, AFileClaimingMoreThanItHoldsFailsWithoutReservingTheClaim) {
  const std::string text = expect_error<WorldSourceError>([&] {
    extract({"file:repo-main/worlds/demo/world.toml:name = \"demo\"", "oversized:repo-main/worlds/demo/big:x"});
  });
  // The error names the entry by its path below the archive's top folder.
  EXPECT_TRUE(text.starts_with("failed to extract GitHub archive file worlds/demo/big: ")) << text;
}

// A stream libarchive refuses without a text of its own is refused with one.
TEST_F(Extraction, AGzipStreamCutInItsFirstBlockIsAnErrorNotACrash) {
  // The fuzz program's input: its first byte picks the folder, the rest is the archive.
  const std::string input =
      zorvane::test::read_file(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / "truncated_gzip");
  NoopWorldSourceReporter reporter;
  const std::string text = expect_error<WorldSourceError>(
      [&] { extract_world_from_github_archive(input.substr(1), "world", temp_ / "staging", reporter); });
  EXPECT_TRUE(text.starts_with("failed to read GitHub archive entr")) << text;
}

TEST_F(Extraction, NoFileUnderTheFolderIsAMissingWorld) {
  // With no world.toml under the folder, the error names the staging folder.
  EXPECT_EQ(expect_error<WorldSourceError>([&] { extract({"file:repo-main/other/world.toml:x"}); }),
            "world directory must contain world.toml: " + (temp_ / "cache/staging").string());
  // A folder given with a ".." piece ends in the same missing-world error for the staging folder.
  EXPECT_EQ(expect_error<WorldSourceError>([&] { extract({"file:repo-main/worlds/demo/x:y"}, "worlds/../demo"); }),
            "world directory must contain world.toml: " + (temp_ / "cache/staging").string());
}

}  // namespace
}  // namespace zorvane::world
