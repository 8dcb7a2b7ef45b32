// What the hosted service may read through the control link: artifacts of a run (never an
// agent's home or credentials, whatever path or link reaches them), byte ranges, folders.
#include "daemon/server/control_actions.hpp"
#include "run/store.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zorvane::daemon::server {
namespace {

namespace fs = std::filesystem;
using test::expect_error;

// A run laid out as a sandboxed agent's: the agent's home and sandbox home with credentials,
// its transcript, a workspace, and links elsewhere in the run pointing into the homes.
class SandboxedRun : public testing::Test {
 protected:
  // All files sit under the TempDir, with the run at runs/run-1. The links inside the run are
  // relative, except links/outside, which is an absolute link to a file beside runs/.
  SandboxedRun() {
    run::ZorvaneRun record;
    record.id = "run-1";
    run::write(run_file(), record);
    test::write_file(run_dir() / "notes.md", "notes");
    test::write_file(run_dir() / "runtime/transcripts/claude.jsonl", "{}\n");
    test::write_file(run_dir() / "agents/claude/home/.claude/settings.json", "{}");
    test::write_file(run_dir() / "agents/claude/home/.claude/.credentials.json", "secret");
    test::write_file(run_dir() / "agents/claude/sandbox-home/.config/gh/hosts.yml", "token");
    test::write_file(run_dir() / "agents/claude/sandbox-home/deep/er/still/private", "x");
    test::write_file(run_dir() / "agents/claude/notes.md", "agent notes");
    test::write_file(run_dir() / "workspace/.credentials.json", "secret");
    test::write_file(run_dir() / "workspace/src/main.c", "int main;");
    test::write_file(dir_ / "outside.txt", "outside");
    fs::create_directories(run_dir() / "links");
    fs::create_symlink("../agents/claude/home/.claude/settings.json", run_dir() / "links/settings");
    // This is a directory link, so paths continued through it, such as links/home/.config/...,
    // land inside sandbox-home.
    fs::create_symlink("../agents/claude/sandbox-home", run_dir() / "links/home");
    fs::create_symlink("../workspace/src/main.c", run_dir() / "links/main.c");
    fs::create_symlink(dir_ / "outside.txt", run_dir() / "links/outside");
  }

  fs::path run_dir() const { return dir_ / "runs/run-1"; }
  fs::path run_file() const { return run_dir() / "run.json"; }

  // Root of everything the fixture writes. outside.txt at its top is reachable from the run
  // directory as ../../outside.txt.
  test::TempDir dir_;
};

TEST_F(SandboxedRun, ServesRunFilesAndRefusesAgentHomesAndCredentials) {
  const std::string private_file = "artifact is an agent's private file";
  const std::string outside = "artifact is outside the run or is not a file";
  // Each case pairs a requested path with either the run-relative file it must resolve to or the
  // exact error text. The loop tells them apart by a space, since no expected path contains one.
  const std::pair<std::string, std::string> cases[] = {
      // Served: the run's own files, the transcript, the workspace, a link that stays public.
      {"notes.md", "notes.md"},
      {"runtime/transcripts/claude.jsonl", "runtime/transcripts/claude.jsonl"},
      {"agents/claude/notes.md", "agents/claude/notes.md"},
      {"workspace/src/../src/main.c", "workspace/src/main.c"},
      {"links/main.c", "workspace/src/main.c"},
      // An agent's homes, at any depth, by name or through a link, and any credentials file.
      {"agents/claude/home/.claude/settings.json", private_file},
      {"agents/claude/home/.claude/.credentials.json", private_file},
      {"agents/claude/sandbox-home/.config/gh/hosts.yml", private_file},
      {"agents/claude/sandbox-home/deep/er/still/private", private_file},
      {"links/settings", private_file},
      {"links/home/.config/gh/hosts.yml", private_file},
      {"workspace/.credentials.json", private_file},
      // Outside the run, or not a file.
      {"../../outside.txt", outside},
      {"links/outside", outside},
      {"workspace", outside},
      {".", outside},
      {"/etc/passwd", "artifact path must be relative to the run"},
  };
  for (const auto& [path, expected] : cases) {
    if (expected.find(' ') == std::string::npos) {
      // A served path must equal the canonical target: links are followed and .. removed before
      // returning, so links/main.c yields workspace/src/main.c.
      EXPECT_EQ(controlled_artifact_path(run_file(), path), fs::canonical(run_dir() / expected)) << path;
    } else {
      EXPECT_EQ(expect_error<util::Error>([&] { controlled_artifact_path(run_file(), path); }), expected) << path;
    }
  }
  // A missing artifact and a missing run directory each fail with a fixed prefix followed by
  // detail the test does not pin.
  EXPECT_TRUE(expect_error<util::Error>([&] {
                controlled_artifact_path(run_file(), "missing.txt");
              }).starts_with("failed to resolve artifact: "));
  EXPECT_TRUE(expect_error<util::Error>([&] {
                controlled_artifact_path(dir_ / "gone/run.json", "notes.md");
              }).starts_with("failed to resolve run directory: "));
}

// ten.txt holds 10 bytes. {4,6} returns 456789 with next 10 and eof because the read reaches the
// end. {0,0} still returns one byte with next 1. {10,4} at the end returns nothing with eof, and
// offset 11 is an error.
TEST_F(SandboxedRun, ReadsOneRangeWithItsNextOffsetAndEnd) {
  test::write_file(run_dir() / "ten.txt", "0123456789");
  struct Case {
    std::uint64_t offset;
    std::uint32_t max_bytes;
    std::string content;
    std::uint64_t next;
    bool eof;
  };
  const Case cases[] = {
      {0, 4, "0123", 4, false}, {4, 6, "456789", 10, true}, {8, 4, "89", 10, true},
      {10, 4, "", 10, true},    {0, 0, "0", 1, false},      {0, 100, "0123456789", 10, true},
  };
  for (const Case& c : cases) {
    // Content travels base64-encoded, so the expected raw text is encoded before comparing whole
    // chunks.
    const control_plane::ArtifactChunk chunk = read_artifact_output(run_file(), "ten.txt", c.offset, c.max_bytes);
    EXPECT_EQ(chunk, (control_plane::ArtifactChunk{util::base64_encode(c.content), c.next, c.eof}))
        << c.offset << "+" << c.max_bytes;
  }
  EXPECT_EQ(expect_error<util::Error>([&] { read_artifact_output(run_file(), "ten.txt", 11, 4); }),
            "artifact offset is past the end of the file");
  // The refusal comes before any byte is read.
  EXPECT_EQ(expect_error<util::Error>([&] { read_artifact_output(run_file(), "links/settings", 0, 4); }),
            "artifact is an agent's private file");
}

TEST_F(SandboxedRun, BrowsingListsRealSubFoldersSortedAndDefaultsToHome) {
  const fs::path folder = dir_ / "browse";
  // The expected order A, a, B, b is not plain byte order, which would give A, B, a, b.
  for (const char* name : {"b", "A", "a", "B"}) fs::create_directories(folder / name);
  test::write_file(folder / "file.txt", "");
  // Neither this directory link nor file.txt may appear: only real subdirectories are listed.
  fs::create_directory_symlink(folder / "a", folder / "link");

  const control_plane::DirectoryListing listing = browse_directory(folder.string());
  std::vector<std::string> names;
  for (const auto& entry : listing.directories) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "B", "b"}));
  EXPECT_EQ(listing.path, fs::canonical(folder).string());
  // The parent is the canonical TempDir, because the browsed folder is its direct child.
  EXPECT_EQ(listing.parent, fs::canonical(dir_.path()).string());

  // With HOME set to the folder, both an absent path and a whitespace-only path fall back to HOME.
  test::ScopedEnv home("HOME", folder.string());
  EXPECT_EQ(browse_directory(std::nullopt).path, fs::canonical(folder).string());
  EXPECT_EQ(browse_directory("  ").path, fs::canonical(folder).string());
  // The error quotes the canonical path, so canonicalisation happens before the directory check.
  EXPECT_EQ(expect_error<util::Error>([&] { browse_directory((folder / "file.txt").string()); }),
            "'" + fs::canonical(folder / "file.txt").string() + "' is not a directory");
  EXPECT_TRUE(
      expect_error<util::Error>([&] { browse_directory((folder / "gone").string()); }).starts_with("failed to open '"));
}

// Builds one transcript line whose role matches its type. Lines differ only in the seconds given
// by time, which is what the merge orders by.
std::string claude_line(const std::string& type, const std::string& time, const std::string& id,
                        const std::string& text) {
  return R"({"type":")" + type + R"(","timestamp":"2026-01-01T00:00:)" + time + R"(Z","uuid":")" + id +
         R"(","message":{"role":")" + type + R"(","content":")" + text + "\"}}\n";
}

// The merge gives a(01), b(02), c(03, first file), d(03, second file). Offsets count messages.
// {3,0} returns one message despite limit 0, and {9,5} returns none with next_offset clamped to
// the total of 4.
TEST_F(SandboxedRun, SessionPagesMergeTranscriptsByTimeAndPageThroughThem) {
  test::write_file(run_dir() / "runtime/transcripts/one.jsonl",
                   claude_line("user", "01.000", "a", "one") + claude_line("assistant", "03.000", "c", "three"));
  test::write_file(run_dir() / "runtime/transcripts/two.jsonl",
                   claude_line("assistant", "02.000", "b", "two") + claude_line("user", "03.000", "d", "three too"));
  run::ZorvaneRun record = run::load(run_file());
  run::RunAgent claude;
  claude.id = "claude";
  claude.transcripts = {"runtime/transcripts/one.jsonl", "runtime/transcripts/two.jsonl"};
  run::RunAgent quiet;
  quiet.id = "quiet";
  // gone declares a transcript that does not exist, and peeking declares one through a link into
  // an agent home. Each must fail rather than yield an empty page.
  run::RunAgent gone;
  gone.id = "gone";
  gone.transcripts = {"runtime/transcripts/deleted.jsonl"};
  run::RunAgent peeking;
  peeking.id = "peeking";
  peeking.transcripts = {"links/settings"};
  // quiet declares no transcripts, which gives an empty page with offset 0 and eof, not an error.
  record.agents = {claude, quiet, gone, peeking};
  run::write(run_file(), record);

  struct Case {
    std::uint32_t offset;
    std::uint32_t limit;
    std::vector<std::string> ids;
    std::uint32_t next;
    bool eof;
  };
  // Equal times keep transcript order (c before d).
  const Case cases[] = {
      {0, 2, {"a", "b"}, 2, false}, {2, 2, {"c", "d"}, 4, true},
      {3, 0, {"d"}, 4, true},       {0, 4000, {"a", "b", "c", "d"}, 4, true},
      {9, 5, {}, 4, true},
  };
  for (const Case& c : cases) {
    const control_plane::AgentSessionPage page = read_agent_session_output(run_file(), "claude", c.offset, c.limit);
    std::vector<std::string> ids;
    // messages_json is a JSON array whose elements carry each line's uuid under id.
    for (const auto& message : nlohmann::json::parse(page.messages_json)) ids.push_back(message["id"]);
    EXPECT_EQ(ids, c.ids) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.agent_id, "claude");
    EXPECT_EQ(page.next_offset, c.next) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.eof, c.eof) << c.offset << "+" << c.limit;
  }
  EXPECT_EQ(read_agent_session_output(run_file(), "quiet", 0, 10),
            (control_plane::AgentSessionPage{"quiet", "[]", 0, true}));
  EXPECT_EQ(expect_error<util::Error>([&] { read_agent_session_output(run_file(), "nobody", 0, 10); }),
            "agent is no longer declared by this run");
  EXPECT_TRUE(expect_error<util::Error>([&] {
                read_agent_session_output(run_file(), "gone", 0, 10);
              }).starts_with("failed to resolve artifact: "));
  EXPECT_EQ(expect_error<util::Error>([&] { read_agent_session_output(run_file(), "peeking", 0, 10); }),
            "artifact is an agent's private file");
}

// The id is root: followed by the hex SHA-256 of the path's bytes. It is computed from text alone,
// since abc need not exist.
TEST(WorkspaceIdForRoot, IsRootAndTheSha256OfThePathBytes) {
  EXPECT_EQ(workspace_id_for_root(""), "root:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(workspace_id_for_root("abc"), "root:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorvane::daemon::server
