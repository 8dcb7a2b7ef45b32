/*
 * Exercises the transcript journal. merge_lines folds incoming JSONL into existing JSONL, keeping
 * the first line of each identity. observe_jsonl snapshots a source file under its SHA-256, merges
 * it into the session transcript and appends a record to the session's observation log. The
 * remaining tests check that session ids must be a single path component. They also check that
 * symbolic links in the journal, or at a source under a confining root, are replaced or refused
 * rather than followed.
 */
#include "provider/transcript/journal.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <vector>

namespace zorvane::provider::transcript {
namespace {

namespace fs = std::filesystem;
using test::expect_error;

// Returns the file's lines without their newlines. A missing file gives an empty vector, because
// the stream simply fails to read.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MergeLines, IdentityByUuidOrDigestFirstWins) {
  struct Case {
    const char* name;
    const char* existing;
    const char* incoming;
    const char* merged;
  };
  // A non-empty string uuid identifies a line. Otherwise the line's text, minus trailing blanks
  // and CR, identifies it, while leading white space still counts, so "  {v:1}" and "{v:1}" both
  // stay. Existing lines that are not JSON objects, and blank lines, are dropped. Incoming text
  // without a final newline still gets one.
  for (const Case& c : std::vector<Case>{
           {"same uuid keeps the first",
            R"({"uuid":"a","v":1})"
            "\n",
            R"({"uuid":"a","v":2})"
            "\n",
            R"({"uuid":"a","v":1})"
            "\n"},
           {"identical lines without uuid", "{\"v\":1}\n", "{\"v\":1}\n", "{\"v\":1}\n"},
           {"trailing blanks do not make a new line", "{\"v\":1}  \t\n", "{\"v\":1}\n", "{\"v\":1}\n"},
           {"crlf stored without cr", "", "{\"v\":1}\r\n", "{\"v\":1}\n"},
           {"non-objects and non-JSON dropped", "[1]\n7\nnot json\n\n   \n", "{\"ok\":true}", "{\"ok\":true}\n"},
           {"numeric or empty uuid does not count",
            R"({"uuid":1,"v":1})"
            "\n"
            R"({"uuid":"","v":1})"
            "\n",
            R"({"uuid":1,"v":1})"
            "\n",
            R"({"uuid":1,"v":1})"
            "\n"
            R"({"uuid":"","v":1})"
            "\n"},
           {"leading white space stays", "  {\"v\":1}\n", "{\"v\":1}\n", "  {\"v\":1}\n{\"v\":1}\n"},
           {"rewound transcript appends new lines",
            R"({"uuid":"1"})"
            "\n"
            R"({"uuid":"2"})"
            "\n",
            R"({"uuid":"1"})"
            "\n"
            R"({"uuid":"3"})"
            "\n",
            R"({"uuid":"1"})"
            "\n"
            R"({"uuid":"2"})"
            "\n"
            R"({"uuid":"3"})"
            "\n"},
       }) {
    EXPECT_EQ(merge_lines(c.existing, c.incoming), c.merged) << c.name;
  }
}

TEST(ObserveJsonl, SnapshotsMergeAndLog) {
  test::TempDir dir;
  const fs::path source = dir / "claude" / "s.jsonl";
  const fs::path journal = dir / "agent" / "transcripts";
  test::write_file(source, R"({"uuid":"1"})"
                           "\n"
                           R"({"uuid":"2"})"
                           "\n");
  // Observing unchanged content twice gives equal observations, so the snapshot name and the paths
  // depend only on content and session.
  const TranscriptObservation first = observe_jsonl(source, journal, "sess");
  const TranscriptObservation again = observe_jsonl(source, journal, "sess");
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.sha256, util::sha256_hex(test::read_file(source)));
  EXPECT_EQ(first.transcript_path, journal / "sess.jsonl");
  EXPECT_EQ(first.snapshot_path, journal / "sess" / "snapshots" / (first.sha256 + ".jsonl"));
  // The snapshot is a byte-for-byte copy of the source, not the merged form.
  EXPECT_EQ(test::read_file(first.snapshot_path), test::read_file(source));

  test::write_file(source, test::read_file(source) + R"({"uuid":"3"})"
                                                     "\n"
                                                     R"({"uuid":"4"})"
                                                     "\n");
  const TranscriptObservation grown = observe_jsonl(source, journal, "sess");
  EXPECT_NE(grown.sha256, first.sha256);
  EXPECT_EQ(std::distance(fs::directory_iterator(journal / "sess" / "snapshots"), fs::directory_iterator()), 2);
  EXPECT_EQ(lines_of(journal / "sess.jsonl"),
            (std::vector<std::string>{R"({"uuid":"1"})", R"({"uuid":"2"})", R"({"uuid":"3"})", R"({"uuid":"4"})"}));

  const auto log = lines_of(journal / "sess" / "observations.jsonl");
  // There are three observe calls, so three log lines, including the repeat with unchanged
  // content.
  ASSERT_EQ(log.size(), 3u);
  const auto line = nlohmann::json::parse(log[0]);
  // 26 is the first source's byte count: two 12-character lines, {"uuid":"1"} and {"uuid":"2"},
  // each with its newline. The record begins with bytes, then the timestamp.
  EXPECT_EQ(log[0].rfind(R"({"bytes":26,"observed_at_unix_ms":)", 0), 0u) << log[0];
  EXPECT_EQ(line["sha256"], first.sha256);
  EXPECT_EQ(line["source"], source.string());
  EXPECT_EQ(nlohmann::json::parse(log[1])["sha256"], first.sha256);
  // The lock file sits at the journal root, not in the session folder, so every session of this
  // journal shares it.
  EXPECT_TRUE(fs::exists(journal / ".journal.lock"));
}

TEST(ObserveJsonl, SessionIdMustBeOneComponent) {
  test::TempDir dir;
  test::write_file(dir / "s.jsonl", "{}\n");
  for (const char* id : {"", ".", "..", "a/b", "/abs", "../up"}) {
    EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { observe_jsonl(dir / "s.jsonl", dir / "journal", id); }),
              "invalid agent config: provider session id must be a single path component")
        << id;
  }
  // Refusal comes before anything is created, so a bad id leaves no journal folder behind.
  EXPECT_FALSE(fs::exists(dir / "journal"));
  // A missing source is reported with the operating system's error text, in the form "... (os
  // error 2)".
  EXPECT_EQ(
      expect_error<vocabulary::ProviderError>([&] { observe_jsonl(dir / "missing.jsonl", dir / "journal", "s"); }),
      "No such file or directory (os error 2)");
}

// The journal folder is writable inside the sandbox: links planted there redirect nothing.
TEST(ObserveJsonl, PlantedLinksRedirectNothing) {
  test::TempDir dir;
  const fs::path journal = dir / "transcripts";
  fs::create_directories(journal);
  fs::create_directories(dir / "user");
  test::write_file(dir / "user" / "precious", "user data\n");
  test::write_file(dir / "s.jsonl", "{\"v\":1}\n");
  // A link is planted where the merged transcript goes. The observe call below must replace it
  // with a regular file and leave the link's target untouched.
  fs::create_symlink(dir / "user" / "precious", journal / "sess.jsonl");
  observe_jsonl(dir / "s.jsonl", journal, "sess");
  EXPECT_EQ(test::read_file(dir / "user" / "precious"), "user data\n");
  EXPECT_FALSE(fs::is_symlink(journal / "sess.jsonl"));
  EXPECT_EQ(test::read_file(journal / "sess.jsonl"), "{\"v\":1}\n");

  fs::create_directory_symlink(dir / "user", journal / "other");
  // A session folder that is a directory link is refused, with an error naming the link. The check
  // below confirms the target folder's first entry is still "precious".
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { observe_jsonl(dir / "s.jsonl", journal, "other"); }),
            (journal / "other").string() + " is a symbolic link");
  EXPECT_EQ(fs::directory_iterator(dir / "user")->path().filename(), "precious");

  // A confined source: a link inside the root is not read.
  fs::create_directories(dir / "home" / "projects");
  fs::create_symlink(dir / "user" / "precious", dir / "home" / "projects" / "x.jsonl");
  // The fourth argument confines the source to a root. A link at the source path is refused even
  // though its target exists, and no transcript is written for that session.
  EXPECT_EQ(expect_error<vocabulary::ProviderError>(
                [&] { observe_jsonl(dir / "home" / "projects" / "x.jsonl", journal, "x", dir / "home"); }),
            (dir / "home" / "projects" / "x.jsonl").string() + " is a symbolic link");
  EXPECT_FALSE(fs::exists(journal / "x.jsonl"));
}

}  // namespace
}  // namespace zorvane::provider::transcript
