// The recording format and one rescan at a time: scans, diffs, event lines, blobs and the
// interval variables, without the recorder thread.

#include "recording_support.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"
#include "workspace/scan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zorvane::workspace {
namespace {

namespace fs = std::filesystem;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// Members initialise in declaration order, so dir exists before source and record use it, and both
// exist before config. state carries FileStates from one scan to the next.
struct Workspace {
  TempDir dir;
  fs::path source = dir / "workspace";
  fs::path record = dir / "record";
  WorkspaceRecorderConfig config = test::config_for(source, record);
  FileStates state;

  Workspace() { fs::create_directories(source); }
  // chmod after writing gives an exact mode whatever the umask is.
  void write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    write_file(source / path, content);
    ::chmod((source / path).c_str(), mode);
  }
  std::vector<nlohmann::json> events() const { return test::read_events(config.events_file); }
};

TEST(WorkspaceScan, InitialEventListsFilesInPathOrderWithModesAndBlobs) {
  Workspace ws;
  ws.write("b.txt", "bee");
  ws.write("a/run.sh", "#!/bin/sh\n", 0755);
  ws.write("a/z.txt", "bee");  // same content: one blob
  ws.write("A.md", "upper");
  // A falsy result means the scan succeeded and state holds every file found.
  ASSERT_FALSE(scan_dir(ScanOptions{ws.source, ws.config.blob_dir, {}, {}}, ws.state));
  // Diffing against an empty state turns every scanned file into an upsert. true marks the event
  // as initial.
  append_event(ws.config, true, diff_states({}, ws.state));

  const auto events = ws.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["type"], "WorkspaceChange");
  EXPECT_EQ(event["initial"], true);
  EXPECT_EQ(event["agent_id"], "agent-1");
  EXPECT_EQ(event["agent_name"], "alpha");
  // Bytewise path order: "A.md" sorts before "a/…" because uppercase letters come first, and
  // "a/run.sh" comes before "b.txt".
  EXPECT_EQ(test::change_lines(events)[0],
            (std::vector<std::string>{"upsert A.md", "upsert a/run.sh", "upsert a/z.txt", "upsert b.txt"}));
  const auto& run = event["changes"][1];
  // Modes are written as st_mode in decimal: 33261 is octal 0100755 (regular file, 0755), and
  // 33188 is 0100644.
  EXPECT_EQ(run["mode"], 33261);
  EXPECT_EQ(event["changes"][0]["mode"], 33188);
  EXPECT_EQ(run["size"], 10);
  // A nanosecond count: 1e18 ns is about 31.7 years, so a seconds value could never pass this.
  EXPECT_GT(run["mtime_ns"].get<std::uint64_t>(), 1'000'000'000'000'000'000ull);
  const std::string digest = util::sha256_hex("bee");
  EXPECT_EQ(event["changes"][2]["sha256"], digest);
  // Blobs sit two folders deep, keyed by the digest's first and second character pairs. For
  // example, a digest starting "ab12" goes to blob_dir/ab/12/<digest>.
  EXPECT_EQ(zorvane::test::read_file(ws.config.blob_dir / digest.substr(0, 2) / digest.substr(2, 2) / digest), "bee");

  // Keys in their order, compact, one line each.
  const std::string line = zorvane::test::read_file(ws.config.events_file);
  EXPECT_EQ(line.find("{\"type\":\"WorkspaceChange\",\"wall_time\":"), 0u);
  EXPECT_NE(line.find(",\"time\":\""), std::string::npos);
  EXPECT_NE(line.find("\",\"agent_id\":\"agent-1\",\"agent_name\":\"alpha\",\"initial\":true,\"changes\":[{\"op\":"
                      "\"upsert\",\"path\":\"A.md\",\"sha256\":\""),
            std::string::npos);
  EXPECT_EQ(line.back(), '\n');
  // One event is exactly one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(WorkspaceScan, LeavesOutExcludedNamesLinksAndSpecialFiles) {
  Workspace ws;
  ws.write("keep.py", "x");
  for (const char* path : {"mod.pyc", ".git", "src/node_modules/pkg/index.js", ".venv/bin/python",
                           "deep/__pycache__/a.py", ".pytest_cache/v", "x/.git/config"}) {
    ws.write(path, "excluded");
  }
  // Symlinks to folders and files and a FIFO are all left out. Only the one regular, non-excluded
  // file remains.
  fs::create_directory_symlink("/etc", ws.source / "etc-link");
  fs::create_symlink(ws.source / "keep.py", ws.source / "file-link");
  ASSERT_EQ(::mkfifo((ws.source / "pipe").c_str(), 0644), 0);
  ASSERT_FALSE(scan_dir(ScanOptions{ws.source, ws.config.blob_dir, {}, {}}, ws.state));
  std::vector<std::string> paths;
  for (const auto& [path, state] : ws.state) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"keep.py"}));
}

TEST(WorkspaceScan, NamesThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  Workspace ws;
  ws.write("bad\xff.txt", "x");
  ASSERT_FALSE(scan_dir(ScanOptions{ws.source, ws.config.blob_dir, {}, {}}, ws.state));
  ASSERT_EQ(ws.state.size(), 1u);
  // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ws.state.begin()->first, "bad\xEF\xBF\xBD.txt");
}

// The limit is inclusive: exactly kMaxBlobBytes is hashed and stored, one byte more is omitted.
// The message shows the limit as 26214400 bytes.
TEST(WorkspaceScan, ContentsOverTheLimitAreOmittedAndNotStored) {
  Workspace ws;
  ws.write("exact.bin", std::string(kMaxBlobBytes, 'a'));
  ws.write("over.bin", std::string(kMaxBlobBytes + 1, 'a'));
  ASSERT_FALSE(scan_dir(ScanOptions{ws.source, ws.config.blob_dir, {}, {}}, ws.state));
  const FileState& exact = ws.state.at("exact.bin");
  EXPECT_EQ(exact.sha256.size(), 64u);
  EXPECT_FALSE(exact.omitted);
  EXPECT_TRUE(fs::is_regular_file(blob_path(ws.config.blob_dir, exact.sha256)));
  const FileState& over = ws.state.at("over.bin");
  EXPECT_EQ(over.sha256, "");
  EXPECT_EQ(over.omitted, "file exceeds 26214400 bytes");
  // An omitted file still reports its real size.
  EXPECT_EQ(over.size, kMaxBlobBytes + 1);
  // Once serialised, an omitted file has no sha256 key, only the omitted reason.
  const std::string json = json::to_compact(upsert_change("over.bin", over));
  EXPECT_EQ(json.find("sha256"), std::string::npos);
  EXPECT_NE(json.find(R"("omitted":"file exceeds 26214400 bytes")"), std::string::npos);
  std::size_t blobs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ws.config.blob_dir)) blobs += entry.is_regular_file();
  EXPECT_EQ(blobs, 1u);
}

// update_recording's first call records everything as plain upserts without the initial mark
// (checked below).
TEST(WorkspaceUpdate, ChangesDeletesTouchesAndChmods) {
  Workspace ws;
  ws.write("a.txt", "one");
  ws.write("b.txt", "two");
  ASSERT_TRUE(update_recording(ws.config, ws.state));  // first scan: both upserts
  const std::string first_digest = ws.state.at("a.txt").sha256;

  // Touch and chmod: upserts with the same digest; delete: only op and path.
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws.source / "a.txt").c_str(), times, 0), 0);
  ::chmod((ws.source / "b.txt").c_str(), 0600);
  ws.write("c.txt", "three");
  ws.write("gone.txt", "x");
  fs::remove(ws.source / "gone.txt");  // written and deleted between scans: nothing
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  fs::remove(ws.source / "c.txt");
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  ASSERT_TRUE(update_recording(ws.config, ws.state));  // nothing changed: no event

  const auto events = ws.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(test::change_lines(events),
            (std::vector<std::vector<std::string>>{
                {"upsert a.txt", "upsert b.txt"}, {"upsert a.txt", "upsert b.txt", "upsert c.txt"}, {"delete c.txt"}}));
  EXPECT_FALSE(events[0].contains("initial"));
  EXPECT_EQ(events[1]["changes"][0]["sha256"], first_digest);
  // 12345 s expressed in nanoseconds.
  EXPECT_EQ(events[1]["changes"][0]["mtime_ns"], 12345'000'000'000ull);
  // Octal 0100600: regular file with mode 0600.
  EXPECT_EQ(events[1]["changes"][1]["mode"], 0100600);
  EXPECT_EQ(events[2]["changes"][0], nlohmann::json::parse(R"({"op":"delete","path":"c.txt"})"));
}

// Counts regular files at any depth.
std::size_t files_below(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) count += entry.is_regular_file();
  return count;
}

// The recorder's rescans keep a digest cache: a settled file whose key has not moved is not read
// again, and every write moves the key, even one that keeps the size and sets the time back.
TEST(WorkspaceUpdate, TheDigestCacheSkipsOnlyFilesThatCannotHaveChanged) {
  Workspace ws;
  // Options are derived once and reused with the cache across rescans.
  const ScanOptions options = scan_options(ws.config);
  DigestCache cache;
  ws.write("a.txt", "one");
  ws.write("b.txt", "bee");
  ws.write("c.txt", "sea");
  // Waiting past the cache margin makes all three files old enough to be kept in the cache.
  std::this_thread::sleep_for(cache.margin + std::chrono::milliseconds(50));  // all three settle
  ASSERT_TRUE(update_recording(ws.config, options, ws.state, cache));
  EXPECT_EQ(cache.files.size(), 3u);

  // Unchanged content is neither read nor stored again: its missing blob stays missing.
  fs::remove(blob_path(ws.config.blob_dir, ws.state.at("b.txt").sha256));
  // The same size and the old modification time, new content, in place and by a rename.
  struct stat before;
  ASSERT_EQ(::stat((ws.source / "a.txt").c_str(), &before), 0);
  // Keeps the access time and restores a.txt's old modification time after the content changes.
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  write_file(ws.source / "a.txt", "two");
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws.source / "a.txt").c_str(), times, 0), 0);
  // c.new is made outside the source and renamed over c.txt, with the same size and old time.
  write_file(ws.dir / "c.new", "see");
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws.dir / "c.new").c_str(), times, 0), 0);
  fs::rename(ws.dir / "c.new", ws.source / "c.txt");
  // Read just after a write: not kept, so a second write in the same clock tick is not missed.
  ws.write("d.txt", "dee");
  ASSERT_TRUE(update_recording(ws.config, options, ws.state, cache));

  // The second event lists a.txt and c.txt despite their restored times, plus d.txt. b.txt,
  // unchanged, is absent.
  EXPECT_EQ(test::change_lines(ws.events()),
            (std::vector<std::vector<std::string>>{{"upsert a.txt", "upsert b.txt", "upsert c.txt"},
                                                   {"upsert a.txt", "upsert c.txt", "upsert d.txt"}}));
  EXPECT_EQ(ws.state.at("a.txt").sha256, util::sha256_hex("two"));
  EXPECT_EQ(ws.state.at("c.txt").sha256, util::sha256_hex("see"));
  EXPECT_EQ(ws.state.at("b.txt").sha256, util::sha256_hex("bee"));
  EXPECT_FALSE(fs::exists(blob_path(ws.config.blob_dir, util::sha256_hex("bee"))));
  EXPECT_EQ(cache.files.count("d.txt"), 0u);
  EXPECT_EQ(cache.files.count("b.txt"), 1u);

  // A deleted file leaves the cache; without a cache every scan reads everything.
  fs::remove(ws.source / "b.txt");
  ASSERT_TRUE(update_recording(ws.config, options, ws.state, cache));
  EXPECT_EQ(cache.files.count("b.txt"), 0u);
  ws.write("b.txt", "bee");
  // The overload without a cache reads b.txt, so its missing blob is stored again.
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  EXPECT_TRUE(fs::exists(blob_path(ws.config.blob_dir, util::sha256_hex("bee"))));
}

TEST(WorkspaceUpdate, AFailedBlobWriteLeavesNoTemporaryFileAndStillNamesTheDigest) {
  Workspace ws;
  ws.write("a.txt", "content");
  const std::string digest = util::sha256_hex("content");
  // A folder at the blob's final path makes the rename into place fail.
  fs::create_directories(blob_path(ws.config.blob_dir, digest) / "in-the-way");  // the rename fails
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  // The event still names the digest even though no blob was stored.
  EXPECT_EQ(ws.events().at(0)["changes"][0]["sha256"], digest);
  EXPECT_EQ(files_below(ws.config.blob_dir), 0u);
}

// A touch and a chmod still produce an event, but the content is unchanged, so the blob count
// stays at one.
TEST(WorkspaceUpdate, TouchAndChmodAddNoBlob) {
  Workspace ws;
  ws.write("a.txt", "same");
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  const timespec times[2] = {{0, UTIME_OMIT}, {777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws.source / "a.txt").c_str(), times, 0), 0);
  ::chmod((ws.source / "a.txt").c_str(), 0700);
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  EXPECT_EQ(ws.events().size(), 2u);
  EXPECT_EQ(files_below(ws.config.blob_dir), 1u);
}

TEST(WorkspaceUpdate, AFailedAppendLosesNothing) {
  Workspace ws;
  ws.write("a.txt", "one");
  // The events file's place is taken by a folder: appends fail.
  fs::create_directories(ws.config.events_file);
  // The append fails, yet the call reports true and state stays empty. The next successful scan
  // therefore reports a.txt again.
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  EXPECT_TRUE(ws.state.empty());
  fs::remove(ws.config.events_file);
  ws.write("b.txt", "two");
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  // a.txt reaches the log together with b.txt in the first event that succeeds.
  EXPECT_EQ(test::change_lines(ws.events()), (std::vector<std::vector<std::string>>{{"upsert a.txt", "upsert b.txt"}}));
}

TEST(WorkspaceUpdate, OwnFilesInsideTheSourceAreLeftOut) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  write_file(dir / "ws/code.txt", "x");
  // The record folder is the source itself, so the events file and blobs sit inside the scanned
  // tree.
  WorkspaceRecorderConfig config = test::config_for(dir / "ws", dir / "ws");
  FileStates state;
  ASSERT_TRUE(update_recording(config, state));
  // Without leaving these files out, the first event and blob would show up as changes on the
  // second scan.
  ASSERT_TRUE(update_recording(config, state));  // the first event and blob must not cause another
  EXPECT_EQ(test::change_lines(test::read_events(config.events_file)),
            (std::vector<std::vector<std::string>>{{"upsert code.txt"}}));
}

TEST(WorkspaceUpdate, AnUnreadableFolderFailsTheScanAndChangesNothing) {
  if (::geteuid() == 0) {
    // Root reads every folder; the recorder test in a child without root covers this.
    GTEST_SKIP() << "needs a user without root";
  }
  Workspace ws;
  ws.write("sub/a.txt", "x");
  ASSERT_TRUE(update_recording(ws.config, ws.state));
  ::chmod((ws.source / "sub").c_str(), 0);
  ws.write("b.txt", "y");
  // The failed scan returns false and writes no event, even though b.txt is new.
  EXPECT_FALSE(update_recording(ws.config, ws.state));
  ::chmod((ws.source / "sub").c_str(), 0755);
  EXPECT_TRUE(update_recording(ws.config, ws.state));
  // After access returns, only b.txt is reported: sub/a.txt is unchanged, so the pause lost
  // nothing.
  EXPECT_EQ(test::change_lines(ws.events()).back(), (std::vector<std::string>{"upsert b.txt"}));
}

TEST(WorkspaceConfig, IntervalVariables) {
  struct Case {
    std::optional<std::string> poll;
    std::optional<std::string> reconcile;
    long long poll_ms;
    long long reconcile_ms;
  };
  // Only a plain positive decimal, optionally led by '+', is accepted. Spaces, zero, negatives,
  // overflow and trailing characters all fall back to 500 ms and 30 s. The reconcile value is in
  // seconds, so "+2" becomes 2000 ms.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 500, 30000},
      {"0", "0", 500, 30000},
      {"", "", 500, 30000},
      {" 250", "30 ", 500, 30000},
      {"-5", "-1", 500, 30000},
      {"+250", "+2", 250, 2000},
      {"99999999999999999999", "1x", 500, 30000},
      {"7", "1", 7, 1000},
  };
  for (const Case& c : cases) {
    zorvane::test::ScopedEnv env;
    env.assign("ZORVANE_WORKSPACE_RECORD_POLL_MS", c.poll).assign("ZORVANE_WORKSPACE_RECONCILE_SECONDS", c.reconcile);
    const auto config = WorkspaceRecorderConfig::for_workspace("id", "name", "/src", "/rec");
    EXPECT_EQ(config.poll_interval.count(), c.poll_ms) << c.poll.value_or("unset");
    EXPECT_EQ(config.reconcile_interval.count(), c.reconcile_ms) << c.reconcile.value_or("unset");
    // The events file and blob folder are always derived from the record folder.
    EXPECT_EQ(config.events_file, "/rec/workspace.events.jsonl");
    EXPECT_EQ(config.blob_dir, "/rec/workspace-blobs");
  }
}

}  // namespace
}  // namespace zorvane::workspace
