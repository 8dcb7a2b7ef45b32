// How the daemon fills outputs: the order of a directory listing, artifact chunks, session pages,
// and the routes of the hosted service.

#include "control_plane/output.hpp"
#include "control_plane/service.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane::control_plane {
namespace {

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  std::vector<DirectoryEntry> entries;
  for (auto& n : names) entries.push_back(DirectoryEntry{n, "/d/" + n});
  sort_directory_entries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.path, "/d/" + e.name);
    out.push_back(e.name);
  }
  return out;
}

TEST(DirectoryOrder, LowerCaseFirstThenBytes) {
  EXPECT_EQ(sorted_names({"b", "A", "a", "B"}), (std::vector<std::string>{"A", "a", "B", "b"}));
  EXPECT_EQ(sorted_names({"ab", "A", ".git", "_x", "Ab"}), (std::vector<std::string>{".git", "_x", "A", "Ab", "ab"}));
  // Non-ASCII letters lower-case too and sort by their UTF-8 bytes, after ASCII letters.
  EXPECT_EQ(sorted_names({"\xC3\x89t\xC3\xA9", "z",
                          "\xC3\xA9"
                          "a",
                          "Z", "e"}),
            (std::vector<std::string>{"e", "Z", "z",
                                      "\xC3\xA9"
                                      "a",
                                      "\xC3\x89t\xC3\xA9"}));
  // Full case mapping: U+0130 becomes "i" and a combining dot, so "i" (its prefix) comes first
  // and "ia" after both ("\xCC\x87" > "a" is false, 0xCC > 0x61).
  EXPECT_EQ(sorted_names({"ia", "\xC4\xB0", "i"}), (std::vector<std::string>{"i", "ia", "\xC4\xB0"}));
  EXPECT_TRUE(sorted_names({}).empty());
}

TEST(ArtifactChunks, SizeClampAndNextOffset) {
  EXPECT_EQ(artifact_read_size(0), 1u);
  EXPECT_EQ(artifact_read_size(65536), 65536u);
  EXPECT_EQ(artifact_read_size(5u * 1024 * 1024), 4194304u);
  EXPECT_EQ(make_artifact_chunk(10, "hello", 100), (ArtifactChunk{"aGVsbG8=", 15, false}));
  EXPECT_EQ(make_artifact_chunk(95, "hello", 100), (ArtifactChunk{"aGVsbG8=", 100, true}));
  // An offset equal to the size: an empty last chunk.
  EXPECT_EQ(make_artifact_chunk(100, "", 100), (ArtifactChunk{"", 100, true}));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(make_artifact_chunk(kMax - 1, "abc", kMax).next_offset, kMax);
}

TEST(SessionPages, Window) {
  EXPECT_EQ(session_page_window(5, 0, 2), (SessionPageWindow{0, 2, 2, false}));
  EXPECT_EQ(session_page_window(5, 3, 2), (SessionPageWindow{3, 5, 5, true}));
  EXPECT_EQ(session_page_window(5, 10, 3), (SessionPageWindow{5, 5, 5, true}));
  EXPECT_EQ(session_page_window(5, 1, 0), (SessionPageWindow{1, 2, 2, false}));
  EXPECT_EQ(session_page_window(5000, 0, 5000), (SessionPageWindow{0, 1000, 1000, false}));
  EXPECT_EQ(session_page_window(0, 0, 1), (SessionPageWindow{0, 0, 0, true}));
  EXPECT_EQ(session_page_window(1000, 0, 1000).eof, true);
}

TEST(ServiceRoutes, TrailingSlashesRemoved) {
  EXPECT_EQ(service_route("https://ctl.example/api//", kAuthConfigRoute), "https://ctl.example/api/v1/auth/config");
  EXPECT_EQ(service_route("https://ctl.example", kInstancesRoute), "https://ctl.example/v1/instances");
  EXPECT_EQ(instance_route("https://ctl.example/", "conn%2F1", "/commands"),
            "https://ctl.example/v1/instances/conn%2F1/commands");
  EXPECT_EQ(instance_route("http://h:8080", "c1"), "http://h:8080/v1/instances/c1");
}

}  // namespace
}  // namespace zorvane::control_plane
