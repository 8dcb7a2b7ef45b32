// The transcript store over small hand-made transcripts: which entry is a prompt's checkpoint,
// what a branch keeps and rewrites, the manifest on commit, and the files it refuses to follow.

#include "agent_runtime/claude_session/session_store.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace zorvane::agent_runtime::claude_session {
namespace {

namespace fs = std::filesystem;

// Tests the transcript store against small transcripts written by hand into a temporary config
// tree. Each test builds its own StoreFixture, writes a manifest naming session "old" and a
// transcript of JSON lines, and calls the store directly. outcome turns a checkpoint lookup or a
// prepared branch into one comparable string, and branch_text normalises the written branch file
// so that the expected texts stay fixed. Later tests cover how the session id is read from the
// manifest, the order in which project folders are searched, commit and discard, and how branch
// files are created.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every item gets its own line feed, so an empty item becomes a blank line and an empty vector
// gives an empty string.
std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += item + "\n";
  return out;
}

// A session "old" in <config>/projects/proj, and the agent manifest naming it.
struct StoreFixture {
  // tmp is declared first because the paths below are built from it, and store is declared last
  // because it is built from manifest and projects; reordering these members would read them
  // before they are initialised.
  zorvane::test::TempDir tmp;
  fs::path projects = tmp / "config/projects";
  fs::path transcript = projects / "proj/old.jsonl";
  fs::path manifest = tmp / "agent/manifest.json";
  // The store is built during member initialisation, before the constructor body has written the
  // manifest.
  ClaudeSessionStore store{manifest, {projects}};

  // The extra "model" key sits beside session_id so that the tests can check that the store reads
  // only the key it needs.
  StoreFixture() { write_text(manifest, R"({"model":"m","session_id":"old"})"); }
};

// What an operation gave, as one text: a checkpoint, or the branch with its new uuids shown as
// the old ones primed, its session as NEW, fresh uuids as FRESH and the time of the cut as NOW.
// Every copied entry must name the new session, leave side chains and say where it came from;
// those keys are checked here and left out of the text.
std::string branch_text(const StoreFixture& f, const PreparedBranch& branch) {
  // A branch with no transcript writes no file, so only the size of its uuid map can be shown.
  if (!branch.transcript) {
    return "empty branch, " + std::to_string(branch.uuid_map.size()) + " mapped";
  }
  // The branch file must sit in the same project folder as the old transcript and be named after
  // the new session id.
  EXPECT_EQ(*branch.transcript, f.transcript.parent_path() / (branch.session_id + ".jsonl"));
  std::string text = zorvane::test::read_file(*branch.transcript);
  // Each new uuid is turned back into its old uuid plus an apostrophe, so a copy of u1 reads as
  // "u1'", and parent links between copies stay readable.
  for (const auto& [old_uuid, new_uuid] : branch.uuid_map) {
    text = std::regex_replace(text, std::regex(new_uuid), old_uuid + "'");
  }
  // This runs after the uuid mapping, so any uuid-shaped text still left over belongs to entries
  // the branch added itself.
  text = std::regex_replace(text, std::regex(branch.session_id), "NEW");
  // Version-4-shaped uuids that the map did not cover, such as those of the custom-title and
  // content-replacement entries, become FRESH.
  text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"),
                            "FRESH");
  // Only UTC timestamps written with a +00:00 offset are replaced, so timestamps copied from the
  // old transcript, such as "t1", pass through unchanged.
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"), "NOW");
  std::string out = "mapped:";
  // The old uuids are listed in the map's own iteration order, which the expected texts show as
  // sorted, for example "a1 p1 p2 u1".
  for (const auto& [old_uuid, new_uuid] : branch.uuid_map) out += " " + old_uuid;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Parsing each line and dumping it again gives nlohmann's default object its sorted key order,
    // which is why the expected lines list their keys alphabetically.
    nlohmann::json entry = nlohmann::json::parse(line);
    // Only entries copied from the old session carry forkedFrom; entries the branch adds are shown
    // with all their keys.
    if (entry.contains("forkedFrom")) {
      const std::string uuid = entry["uuid"];
      EXPECT_EQ(entry["forkedFrom"],
                (nlohmann::json{{"messageUuid", uuid.substr(0, uuid.size() - 1)}, {"sessionId", "old"}}));
      EXPECT_EQ(entry["isSidechain"], false);
      EXPECT_EQ(entry["sessionId"], "NEW");
      entry.erase("forkedFrom");
      entry.erase("isSidechain");
      entry.erase("sessionId");
    }
    out += "\n" + entry.dump();
  }
  return out;
}

// Any operation other than "checkpoint" is treated as a branch. Errors become text, so that each
// case compares one string.
std::string outcome(const StoreFixture& f, const std::string& operation, const std::string& argument,
                    const std::set<std::string>& taken) {
  try {
    if (operation == "checkpoint") {
      const std::optional<std::string> found = f.store.checkpoint_for_prompt(argument, taken);
      return found ? "checkpoint " + *found : "no checkpoint";
    }
    return branch_text(f, f.store.prepare_branch_before(argument));
  } catch (const util::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ClaudeSessionStore, CheckpointsAndBranchesOfHandMadeTranscripts) {
  // user1 and user2 carry the same prompt "p", so which of them is returned shows the rule for
  // choosing between equal prompts.
  const std::string user1 =
      R"({"type":"user","uuid":"u1","parentUuid":null,"timestamp":"t1","message":{"content":"p"}})";
  const std::string asst1 = R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"t2"})";
  const std::string user2 =
      R"({"type":"user","uuid":"u2","parentUuid":"a1","timestamp":"t3","message":{"content":"p"}})";
  struct Case {
    const char* what;
    std::vector<std::string> transcript;
    std::string operation;  // "checkpoint" (of a prompt) or "branch" (before an entry)
    std::string argument;
    // These uuids may not be returned as checkpoints, so the search falls back to an earlier
    // match.
    std::set<std::string> taken;
    std::string expected;
  };
  const Case cases[] = {
      {"the later of two equal prompts", {user1, asst1, user2}, "checkpoint", "p", {}, "checkpoint u2"},
      {"the earlier once the later is taken", {user1, asst1, user2}, "checkpoint", "p", {"u2"}, "checkpoint u1"},
      {"meta and side-chain prompts are never checkpoints",
       {user1, R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":"p"}})",
        R"({"type":"user","uuid":"s","isSidechain":true,"message":{"content":"p"}})"},
       "checkpoint",
       "p",
       {},
       "checkpoint u1"},
      {"a prompt of blocks is compared through its first text block",
       {R"({"type":"user","uuid":"b","message":{"content":[{"type":"image"},{"type":"text","text":"p"},{"type":"text","text":"q"}]}})"},
       "checkpoint",
       "q",
       {},
       "no checkpoint"},
      {"a prompt of blocks matching its first text block",
       {R"({"type":"user","uuid":"b","message":{"content":[{"type":"image"},{"type":"text","text":"p"},{"type":"text","text":"q"}]}})"},
       "checkpoint",
       "p",
       {},
       "checkpoint b"},
      {"empty lines, arrays and a half-written line are skipped",
       {"", "[1,2]", user1, "\r", R"({"type":"user","uuid":"h","message":{"cont)"},
       "checkpoint",
       "p",
       {},
       "checkpoint u1"},
      {"an assistant entry is no checkpoint",
       {R"({"type":"assistant","uuid":"a","message":{"content":"p"}})"},
       "checkpoint",
       "p",
       {},
       "no checkpoint"},
      {"the first prompt gives an empty branch", {user1, asst1}, "branch", "u1", {}, "empty branch, 0 mapped"},
      {"a branch before the second prompt",
       {user1, asst1, user2, R"({"type":"assistant","uuid":"a2","parentUuid":"u2"})"},
       "branch",
       "u2",
       {},
       "mapped: a1 u1\n"
       R"({"message":{"content":"p"},"parentUuid":null,"timestamp":"t1","type":"user","uuid":"u1'"})"
       "\n"
       R"({"parentUuid":"u1'","timestamp":"NOW","type":"assistant","uuid":"a1'"})"
       "\n"
       R"({"customTitle":"Rewound session","sessionId":"NEW","timestamp":"NOW","type":"custom-title","uuid":"FRESH"})"},
      {"side chains are left out and a child of one loses its parent; team keys go",
       {user1, R"({"type":"assistant","uuid":"sc","parentUuid":"u1","isSidechain":true})",
        R"({"type":"system","uuid":"y","parentUuid":"sc","teamName":"t","agentName":"a","slug":"s","sourceToolAssistantUUID":"x","keep":1})",
        R"({"type":"user","uuid":"u2","parentUuid":"y"})"},
       "branch",
       "u2",
       {},
       "mapped: u1 y\n"
       R"({"message":{"content":"p"},"parentUuid":null,"timestamp":"t1","type":"user","uuid":"u1'"})"
       "\n"
       R"({"keep":1,"parentUuid":null,"timestamp":"NOW","type":"system","uuid":"y'"})"
       "\n"
       R"({"customTitle":"Rewound session","sessionId":"NEW","timestamp":"NOW","type":"custom-title","uuid":"FRESH"})"},
      {"progress entries are mapped, not written, and looked through for parents",
       {user1, R"({"type":"progress","uuid":"p1","parentUuid":"u1"})",
        R"({"type":"progress","uuid":"p2","parentUuid":"p1"})", R"({"type":"assistant","uuid":"a1","parentUuid":"p2"})",
        user2},
       "branch",
       "u2",
       {},
       "mapped: a1 p1 p2 u1\n"
       R"({"message":{"content":"p"},"parentUuid":null,"timestamp":"t1","type":"user","uuid":"u1'"})"
       "\n"
       R"({"parentUuid":"u1'","timestamp":"NOW","type":"assistant","uuid":"a1'"})"
       "\n"
       R"({"customTitle":"Rewound session","sessionId":"NEW","timestamp":"NOW","type":"custom-title","uuid":"FRESH"})"},
      {"a cycle of progress entries ends the walk with no parent",
       {user1, R"({"type":"progress","uuid":"p1","parentUuid":"p2"})",
        R"({"type":"progress","uuid":"p2","parentUuid":"p1"})", R"({"type":"assistant","uuid":"a1","parentUuid":"p2"})",
        user2},
       "branch",
       "u2",
       {},
       "mapped: a1 p1 p2 u1\n"
       R"({"message":{"content":"p"},"parentUuid":null,"timestamp":"t1","type":"user","uuid":"u1'"})"
       "\n"
       R"({"parentUuid":null,"timestamp":"NOW","type":"assistant","uuid":"a1'"})"
       "\n"
       R"({"customTitle":"Rewound session","sessionId":"NEW","timestamp":"NOW","type":"custom-title","uuid":"FRESH"})"},
      {"replacements of the old session are gathered from anywhere; logical parents kept only where present",
       {R"({"type":"content-replacement","sessionId":"old","replacements":[1]})",
        R"({"type":"user","uuid":"u1","logicalParentUuid":null})",
        R"({"type":"content-replacement","sessionId":"other","replacements":[9]})",
        R"({"type":"assistant","uuid":"a1","parentUuid":"u1","logicalParentUuid":"u1"})",
        R"({"type":"attachment","uuid":"t","parentUuid":"a1","logicalParentUuid":"gone"})",
        R"({"type":"user","uuid":"u2","parentUuid":"t"})",
        R"({"type":"content-replacement","sessionId":"old","replacements":[2,3]})"},
       "branch",
       "u2",
       {},
       "mapped: a1 t u1\n"
       R"({"logicalParentUuid":null,"parentUuid":null,"type":"user","uuid":"u1'"})"
       "\n"
       R"({"logicalParentUuid":"u1'","parentUuid":"u1'","type":"assistant","uuid":"a1'"})"
       "\n"
       R"({"logicalParentUuid":null,"parentUuid":"a1'","timestamp":"NOW","type":"attachment","uuid":"t'"})"
       "\n"
       R"({"replacements":[1,2,3],"sessionId":"NEW","timestamp":"NOW","type":"content-replacement","uuid":"FRESH"})"
       "\n"
       R"({"customTitle":"Rewound session","sessionId":"NEW","timestamp":"NOW","type":"custom-title","uuid":"FRESH"})"},
      {"a checkpoint no longer there",
       {user1},
       "branch",
       "u9",
       {},
       "error: Claude checkpoint u9 is no longer available"},
      {"a parent that is not kept",
       {user1, R"({"type":"user","uuid":"u2","parentUuid":"elsewhere"})"},
       "branch",
       "u2",
       {},
       "error: Claude checkpoint parent is missing from the transcript"},
      {"nothing but progress before the checkpoint",
       {R"({"type":"progress","uuid":"p1"})", R"({"type":"user","uuid":"u2","parentUuid":"p1"})"},
       "branch",
       "u2",
       {},
       "error: Claude checkpoint has no resumable messages"},
  };
  // Each case gets a fresh fixture and directory, so no branch file from one case is counted in
  // the next.
  for (const Case& c : cases) {
    StoreFixture f;
    write_text(f.transcript, lines(c.transcript));
    EXPECT_EQ(outcome(f, c.operation, c.argument, c.taken), c.expected) << c.what;
    // Only a successful branch adds a file.
    const auto files = std::distance(fs::directory_iterator(f.transcript.parent_path()), fs::directory_iterator());
    EXPECT_EQ(files, c.expected.starts_with("mapped") ? 2 : 1) << c.what;
  }
}

TEST(ClaudeSessionStore, SessionIdentityIsTrimmedAndOneComponent) {
  StoreFixture f;
  // Where "../x" would lead from the project folder: it must never be read.
  write_text(f.projects / "x.jsonl", lines({R"({"type":"user","uuid":"u1","message":{"content":"p"}})"}));
  fs::create_directories(f.transcript.parent_path());
  // Each pair is a manifest text and the expected start of the result. The parse error is matched
  // by prefix because the parser's own detail follows it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"session_id":"  old\n"})", "old"},
      {R"({"session_id":" \t "})", "error: provider session identity is empty"},
      {R"({"session_id":7})", "error: provider session identity is empty"},
      {R"({"session_id":"../x"})", "error: provider session id must be a single path component"},
      {R"({"session_id":".."})", "error: provider session id must be a single path component"},
      {"{", "error: failed to parse agent manifest " + f.manifest.string() + ": "},
  };
  for (const auto& [manifest, expected] : cases) {
    write_text(f.manifest, manifest);
    std::string got;
    try {
      got = f.store.current_session_id();
    } catch (const util::Error& e) {
      got = std::string("error: ") + e.what();
    }
    // Comparing only a prefix still checks "old" exactly, because the whole string must start with
    // it and be at least that long.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << manifest;
  }
  // Looking up a transcript by id and fetching an image of a message apply the same
  // single-component rule as reading the manifest.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { f.store.find_transcript("../x"); }),
            "provider session id must be a single path component");
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { f.store.image_for_session_message("../x", "u1", 0); }),
            "provider session id must be a single path component");
}

TEST(ClaudeSessionStore, ProjectFoldersInSearchOrderEachOnce) {
  zorvane::test::TempDir tmp;
  AgentRuntimeSpec spec;
  spec.manifest_file = tmp / "manifest.json";
  spec.provider_home_dir = tmp / "provider";
  // The command sets CLAUDE_CONFIG_DIR twice, and only "/command/projects" is expected, so the
  // later value is the one searched.
  spec.command.env = {{"CLAUDE_CONFIG_DIR", "/first"}, {"CLAUDE_CONFIG_DIR", "/command"}};
  zorvane::test::ScopedEnv env;
  // The worker's own CLAUDE_CONFIG_DIR is set to the same place as the HOME default, and the
  // expected list holds that folder once.
  env.set("HOME", (tmp / "home").string()).set("CLAUDE_CONFIG_DIR", (tmp / "home/.claude").string());
  const ClaudeSessionStore store = ClaudeSessionStore::from_spec(spec);
  EXPECT_EQ(store.manifest_file(), spec.manifest_file);
  EXPECT_EQ(store.project_dirs(), (std::vector<fs::path>{tmp / "provider/.claude/projects", "/command/projects",
                                                         tmp / "home/.claude/projects"}));

  // Unset for the provider, the worker's own value is not searched; the command's still is.
  env.set("CLAUDE_CONFIG_DIR", "/own");
  // With the variable unset for the provider, the worker's "/own" is left out of the search.
  spec.unset_env = {"CLAUDE_CONFIG_DIR"};
  EXPECT_EQ(
      ClaudeSessionStore::from_spec(spec).project_dirs(),
      (std::vector<fs::path>{tmp / "provider/.claude/projects", "/command/projects", tmp / "home/.claude/projects"}));
  // Without the unset, the worker's value is searched after the command's and before the HOME
  // default.
  spec.unset_env = {};
  EXPECT_EQ(ClaudeSessionStore::from_spec(spec).project_dirs(),
            (std::vector<fs::path>{tmp / "provider/.claude/projects", "/command/projects", "/own/projects",
                                   tmp / "home/.claude/projects"}));
}

TEST(ClaudeSessionStore, CommitNamesTheBranchInTheManifestAndDiscardRemovesItsFile) {
  StoreFixture f;
  // The keys are deliberately unsorted. The expected manifest after commit has sorted keys,
  // two-space indentation and a trailing line feed, with only session_id changed.
  write_text(f.manifest, R"({"z":[1,{"b":2,"a":1}],"session_id":"old","model":"m"})");
  write_text(f.transcript,
             lines({R"({"type":"user","uuid":"u1"})", R"({"type":"user","uuid":"u2","parentUuid":"u1"})"}));

  // A first-prompt branch writes no file but is committed all the same.
  const PreparedBranch empty = f.store.prepare_branch_before("u1");
  // Discarding an empty branch has no file to remove, and committing it afterwards still succeeds.
  f.store.discard_branch(empty);
  f.store.commit_branch(empty);
  EXPECT_EQ(
      zorvane::test::read_file(f.manifest),
      nlohmann::json({{"model", "m"}, {"session_id", empty.session_id}, {"z", {1, {{"a", 1}, {"b", 2}}}}}).dump(2) +
          "\n");
  // The rewritten manifest is readable and writable by its owner only.
  EXPECT_EQ(fs::status(f.manifest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(f.store.current_session_id(), empty.session_id);

  // The manifest is set back to "old" so that the next branch is cut from the original transcript.
  write_text(f.manifest, R"({"session_id":"old"})");
  const PreparedBranch branch = f.store.prepare_branch_before("u2");
  ASSERT_TRUE(branch.transcript);
  // The new branch file can be found through the normal lookup by its session id.
  EXPECT_EQ(f.store.find_transcript(branch.session_id), *branch.transcript);
  f.store.discard_branch(branch);
  EXPECT_FALSE(fs::exists(*branch.transcript));

  // A manifest that parses but is not an object makes commit fail.
  write_text(f.manifest, "[]");
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { f.store.commit_branch(branch); }),
            "agent manifest " + f.manifest.string() + " is not a JSON object");
}

TEST(ClaudeSessionStore, BranchFilesAreNewPrivateAndNeverReachedThroughALink) {
  StoreFixture f;
  const fs::path dir = f.transcript.parent_path();
  fs::create_directories(dir);
  const fs::path victim = f.tmp / "victim.txt";
  write_text(victim, "victim\n");
  // A umask of 0 shows that the owner-only mode checked below comes from how the file is created,
  // not from the process mask.
  const mode_t old_mask = ::umask(0);
  write_new_json_lines(dir / "new.jsonl", {nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}});
  ::umask(old_mask);
  // Each value is written compactly with sorted keys, one line each.
  EXPECT_EQ(zorvane::test::read_file(dir / "new.jsonl"), "{\"a\":{\"c\":3,\"d\":2},\"b\":1}\n");
  EXPECT_EQ(fs::status(dir / "new.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An existing file, and a link to another one, are both refused and left alone.
  const std::string path = (dir / "new.jsonl").string();
  // Error 17 is EEXIST: the branch writer creates only files that do not already exist.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { write_new_json_lines(dir / "new.jsonl", {}); }),
            "failed to create Claude branch " + path + ": File exists (os error 17)");
  // A link to another file counts as existing too, and the file it points to is left unchanged.
  fs::create_symlink(victim, dir / "link.jsonl");
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { write_new_json_lines(dir / "link.jsonl", {}); }),
            "failed to create Claude branch " + (dir / "link.jsonl").string() + ": File exists (os error 17)");
  EXPECT_EQ(zorvane::test::read_file(victim), "victim\n");

  // A transcript that is a link is neither found nor read.
  fs::create_symlink(victim, f.transcript);
  // A transcript that is a link is skipped during the search, so it reads as not found.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { f.store.find_transcript("old"); }),
            "Claude transcript old.jsonl was not found in the configured session store");
  // Error 40 is ELOOP, the error reported when opening a path refuses to follow a link.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { read_json_lines(f.transcript); }),
            "failed to read Claude transcript " + f.transcript.string() +
                ": Too many levels of symbolic links (os error 40)");
}

TEST(ClaudeSessionStore, ABranchThatCannotBeWrittenWholeLeavesNoFile) {
  StoreFixture f;
  // The first line is over 4 KiB, well past the 1 KiB limit set below, so copying it into a branch
  // cannot finish.
  write_text(f.transcript, lines({R"({"type":"user","uuid":"u1","padding":")" + std::string(4096, 'x') + R"("})",
                                  R"({"type":"user","uuid":"u2","parentUuid":"u1"})"}));
  // Files of this process may not grow past 1 KiB: the branch's first line fails half-written.
  test::FileSizeLimit small(1024);
  ASSERT_TRUE(small.set());
  const std::string error = zorvane::test::expect_error<util::Error>([&] { f.store.prepare_branch_before("u2"); });
  // The limit is lifted straight after the call, so the checks below can run without it.
  small.lift();
  // Error 27 is EFBIG, raised when a write passes the file size limit.
  EXPECT_EQ(error, "File too large (os error 27)");
  // Only old.jsonl remains, so the partly written branch file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.transcript.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude_session
