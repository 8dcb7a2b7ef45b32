// The prompt index of a long-lived store against a whole read: after every change of the
// transcript (appends, a half-written line finished later, truncation, a rewrite in place, a new
// file, another session) a store that kept its index finds the same checkpoints, and fails the
// same way, as a new store reading the file from its start.

#include "agent_runtime/claude_session/session_store.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zorvane::agent_runtime::claude_session {
namespace {

namespace fs = std::filesystem;

std::string prompt(const std::string& uuid, const std::string& text) {
  return R"({"type":"user","uuid":")" + uuid + R"(","message":{"content":")" + text + "\"}}\n";
}

// One change of the session's files.
struct Step {
  enum Kind {
    Append,
    Truncate,
    RewriteInPlace,
    ReplaceFile,
    SwitchSession,
    MoveProject,
    LinkInPlace,
    ReplaceManifest
  } kind;
  std::string text;  // appended, or the file's new content
};

struct Query {
  std::string prompt;
  std::set<std::string> taken;
};

std::string found(const ClaudeSessionStore& store, const Query& query) {
  try {
    const std::optional<std::string> uuid = store.checkpoint_for_prompt(query.prompt, query.taken);
    return uuid ? *uuid : "none";
  } catch (const util::Error& e) {
    return std::string("error: ") + e.what();
  }
}

struct Session {
  zorvane::test::TempDir tmp;
  fs::path projects = tmp / "projects";
  fs::path manifest = tmp / "manifest.json";
  std::string id = "one";

  Session() {
    fs::create_directories(projects / "proj");
    name(id);
  }
  std::string project = "proj";
  fs::path transcript() const { return projects / project / (id + ".jsonl"); }
  void name(const std::string& session) {
    id = session;
    std::ofstream(manifest) << R"({"session_id":")" + session + "\"}";
    if (!fs::exists(transcript())) std::ofstream{transcript()};
  }
  void apply(const Step& step) {
    switch (step.kind) {
      case Step::Append:
        std::ofstream(transcript(), std::ios::binary | std::ios::app) << step.text;
        break;
      case Step::Truncate:
        fs::resize_file(transcript(), std::stoul(step.text));
        break;
      case Step::RewriteInPlace: {
        // Same file, same inode: written over from the start.
        std::fstream file(transcript(), std::ios::binary | std::ios::in | std::ios::out);
        file << step.text;
        break;
      }
      case Step::ReplaceFile: {
        const fs::path next = transcript().string() + ".new";
        std::ofstream(next, std::ios::binary) << step.text;
        fs::rename(next, transcript());
        break;
      }
      case Step::SwitchSession:
        name(step.text);
        break;
      case Step::MoveProject: {
        // The same transcript, now in another project folder.
        const fs::path from = transcript();
        project = step.text;
        fs::create_directories(transcript().parent_path());
        fs::rename(from, transcript());
        break;
      }
      case Step::LinkInPlace: {
        // A link where the transcript was, to a file holding `text`: never followed.
        const fs::path target = tmp / "elsewhere.jsonl";
        std::ofstream(target, std::ios::binary) << step.text;
        fs::remove(transcript());
        fs::create_symlink(target, transcript());
        break;
      }
      case Step::ReplaceManifest: {
        // Another file under the manifest's name, as an atomic write leaves it.
        const fs::path next = manifest.string() + ".new";
        std::ofstream(next) << R"({"session_id":")" + step.text + "\"}";
        fs::rename(next, manifest);
        id = step.text;
        if (!fs::exists(transcript())) std::ofstream{transcript()};
        break;
      }
    }
  }
};

TEST(PromptIndex, AKeptIndexFindsWhatAWholeReadFinds) {
  const std::string p1 = prompt("u1", "p");
  const std::string a1 = R"({"type":"assistant","uuid":"a1","parentUuid":"u1"})"
                         "\n";
  const std::string p2 = prompt("u2", "p");
  const std::string q3 = prompt("u3", "q");
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // What the kept index gives for "p" (nothing taken) after the last step, besides agreeing
    // with a whole read after every step.
    std::string last;
  };
  const Case cases[] = {
      {"appends one line at a time", {{Step::Append, p1}, {Step::Append, a1}, {Step::Append, p2}}, "u2"},
      {"a half-written last line is skipped, then found once finished",
       {{Step::Append, p1}, {Step::Append, p2.substr(0, 20)}, {Step::Append, p2.substr(20)}},
       "u2"},
      {"a last line that parses before its line feed counts already",
       {{Step::Append, p1}, {Step::Append, p2.substr(0, p2.size() - 1)}, {Step::Append, "\n" + q3}},
       "u2"},
      {"carriage returns before line feeds",
       {{Step::Append, p1.substr(0, p1.size() - 1) + "\r\n"}, {Step::Append, "\r\n"}},
       "u1"},
      {"truncation below the kept position reads again",
       {{Step::Append, p1 + p2}, {Step::Truncate, std::to_string(p1.size())}},
       "u1"},
      {"truncation then regrowth past the kept position",
       {{Step::Append, p1 + p2}, {Step::Truncate, std::to_string(p1.size())}, {Step::Append, q3 + q3}},
       "u1"},
      {"a rewrite in place of the same length",
       {{Step::Append, p1 + p2}, {Step::RewriteInPlace, prompt("x1", "p") + prompt("x2", "q")}},
       "x1"},
      {"a rewrite in place that grows the file",
       {{Step::Append, p1}, {Step::RewriteInPlace, prompt("x1", "q") + p2}},
       "u2"},
      {"a new file under the same name (a rewind)", {{Step::Append, p1 + a1 + p2}, {Step::ReplaceFile, p1 + q3}}, "u1"},
      {"another session's transcript", {{Step::Append, p2}, {Step::SwitchSession, "two"}, {Step::Append, p1}}, "u1"},
      {"another manifest file naming another session",
       {{Step::Append, p2}, {Step::ReplaceManifest, "two"}, {Step::Append, p1}, {Step::ReplaceManifest, "one"}},
       "u2"},
      {"the transcript moved to another project folder",
       {{Step::Append, p1}, {Step::MoveProject, "other"}, {Step::Append, p2}},
       "u2"},
      {"a link put in place of the transcript is not followed", {{Step::Append, p1}, {Step::LinkInPlace, p2}}, "error"},
      {"text that is not UTF-8 fails, and fails again, like a whole read",
       {{Step::Append, p1}, {Step::Append, "\xff\n"}, {Step::Append, p2}},
       "error"},
      {"a half-written character at the end fails until it is finished",
       {{Step::Append, p1}, {Step::Append, "\xc3"}, {Step::Append, "\xa9\n" + p2}},
       "u2"},
      {"a long session",
       {{Step::Append,
         [&] {
           std::string text;
           for (int i = 0; i < 3000; ++i) text += prompt("n" + std::to_string(i), i % 2 ? "p" : "q");
           return text;
         }()},
        {Step::Append, prompt("last", "p")}},
       "last"},
  };
  const std::vector<Query> queries = {{"p", {}}, {"p", {"u2"}}, {"p", {"u1", "u2", "x1"}}, {"q", {}}, {"z", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    const ClaudeSessionStore kept(session.manifest, {session.projects});
    std::string last;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      session.apply(c.steps[i]);
      for (const Query& query : queries) {
        SCOPED_TRACE("step " + std::to_string(i) + ", prompt " + query.prompt);
        const ClaudeSessionStore fresh(session.manifest, {session.projects});
        EXPECT_EQ(found(kept, query), found(fresh, query));
      }
      last = found(kept, queries.front());
    }
    EXPECT_EQ(last.substr(0, c.last.size()), c.last);
  }
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude_session
