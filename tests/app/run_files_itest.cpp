// A run's files and the app root's files through the real `zorvane app`: chunks and their edge
// cases, the one rule that keeps run reads inside the run's real folder (links, "..", absolute and
// declared paths, agents' homes, credentials, a FIFO), the images with their validators and
// headers, and the root file reads.

#include "app_client.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/ws_client.hpp"
#include "util/percent_encode.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace field = boost::beast::http;
namespace protocol = daemon_api::protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Suite fixture: one app process rooted at root() and shared by every test. Each test leaves the
// planted files as it found them.
class RunFiles : public testing::Test {
 protected:
  // root/                     the app's root and working folder, with a run.json of its own
  //   runs/run1/              the run: logs, images, an agent's home, links planted by its agents
  //   runs/run10/a.txt        a sibling whose name begins with the run's
  // canary/secret.png         a file of the user's outside every run
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    const fs::path run = run1();
    write_file(canary() / "secret.png", "canary");
    write_file(root() / "run.json", R"({"schema":"zorvane.run","schema_version":2})");
    write_file(root() / "runs/run10/a.txt", "sibling");
    // This run declares an agent whose workspace and transcript lie in canary/, so the containment
    // test can show that a path the run itself declares is still refused.
    write_file(run / "run.json",
               R"({"schema":"zorvane.run","schema_version":2,"agents":[{"id":"claude","workspace":")" +
                   canary().string() + R"(","transcripts":[")" + (canary() / "secret.png").string() + R"("]}]})");
    write_file(run / "ten.txt", "0123456789");
    write_file(run / "empty.txt", "");
    write_file(run / "accent.txt", "a\xC3\xA9");
    write_file(run / "logs/shot.png", "shot");
    write_file(run / "agents/claude/home/key.png", "home");
    write_file(run / "agents/claude/.credentials.json", "{}");
    write_file(run / "photo.PNG", "png bytes");
    write_file(run / "photo.tiff", "tiff bytes");
    write_file(run / "photo", "no extension");
    // Sparse files made with resize_file: 1 MiB, 3 MiB, exactly 64 MiB (67108864 bytes) and one
    // byte more. The sizes are real, but no bytes are written.
    for (const auto& [name, size] :
         {std::pair{"mib.txt", 1048576}, {"three.txt", 3 * 1048576}, {"limit.png", 67108864}, {"over.png", 67108865}}) {
      write_file(run / name, "");
      fs::resize_file(run / name, static_cast<std::uintmax_t>(size));
    }
    // A FIFO with an image name, to show reads refuse it instead of blocking on it.
    EXPECT_EQ(::mkfifo((run / "logs/pipe.png").c_str(), 0600), 0);
    fs::create_directories(run / "links");
    // out.png and outdir lead out of the run. in.png is relative and resolves inside the run to
    // logs/shot.png. root/out.png leads out of the root.
    fs::create_symlink(canary() / "secret.png", run / "links/out.png");
    fs::create_symlink(canary(), run / "links/outdir");
    fs::create_symlink("../logs/shot.png", run / "links/in.png");
    fs::create_symlink(canary() / "secret.png", root() / "out.png");
    plant_agents();
    app_ = new AppProcess({root().string(), "--no-open"}, {}, std::nullopt, std::nullopt, root());
  }
  // The app is deleted before the scratch folder it reads from.
  static void TearDownTestSuite() {
    delete app_;
    delete scratch_;
  }

  static fs::path root() { return scratch_->path() / "root"; }
  static fs::path canary() { return scratch_->path() / "canary"; }
  static fs::path run1() { return root() / "runs/run1"; }
  // A run whose path and transcripts' paths hold spaces, with Claude, Codex and Kimi agents.
  static fs::path agents_run() { return root() / "runs/my run"; }

  // Reads a replay fixture from the source tree as one string.
  static std::string fixture(const std::string& name) {
    std::ifstream in(source_dir() / "tests/replay/fixtures" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Builds a run whose path holds a space, with one transcript for each of three dialects. It adds
  // decoys: wrong extensions (.JSONL, .json), a directory named *.jsonl and a link out of the
  // root. A two-message plain transcript goes in three places, and a second run named slow carries
  // recording tick info.
  static void plant_agents() {
    const fs::path run = agents_run();
    const std::string transcripts = "runtime/transcripts/";
    for (const char* dialect : {"claude", "codex", "kimi"}) {
      write_file(run / (transcripts + dialect + " session.jsonl"), fixture(std::string(dialect) + ".jsonl"));
    }
    write_file(canary() / "kimi.jsonl", fixture("kimi.jsonl"));
    write_file(run / "session.JSONL", fixture("kimi.jsonl"));
    write_file(run / "session.json", fixture("kimi.jsonl"));
    fs::create_directories(root() / "a/b/folder.jsonl");
    write_file(root() / "a/b/file.jsonl", fixture("claude.jsonl"));
    // Two messages a second apart, with no tick anchor: both on the first tick.
    const std::string plain =
        R"({"type":"user","timestamp":"2026-01-01T00:00:01.000Z","uuid":"u","message":{"role":"user","content":"one"}})"
        "\n"
        R"({"type":"assistant","timestamp":"2026-01-01T00:00:02.000Z","uuid":"v","message":{"role":"assistant","content":"two"}})"
        "\n";
    write_file(root() / "top.jsonl", plain);
    write_file(run / "plain.jsonl", plain);
    write_file(root() / "runs/slow/plain.jsonl", plain);
    fs::create_symlink(canary() / "kimi.jsonl", root() / "a/out.jsonl");
    // k1 reuses x1's name, so a lookup by name must pick the first agent listed. quiet lists no
    // transcripts, and lost lists only a missing one.
    const json agents = json::array({
        {{"id", "c1"}, {"name", "Claude"}, {"transcripts", {transcripts + "claude session.jsonl"}}},
        {{"id", "x1"}, {"name", "Codex"}, {"transcripts", {transcripts + "codex session.jsonl"}}},
        {{"id", "k1"}, {"name", "Codex"}, {"transcripts", {transcripts + "kimi session.jsonl"}}},
        // Merged by time; a listed transcript outside the run or missing is skipped.
        {{"id", "pair"},
         {"transcripts",
          {transcripts + "claude session.jsonl", (canary() / "kimi.jsonl").string(), transcripts + "gone.jsonl",
           transcripts + "kimi session.jsonl"}}},
        {{"id", "quiet"}},
        {{"id", "plain"}, {"transcripts", {"plain.jsonl"}}},
        {{"id", "lost"}, {"transcripts", {transcripts + "gone.jsonl"}}},
    });
    write_file(run / "run.json", json{{"schema", "zorvane.run"}, {"schema_version", 2}, {"agents", agents}}.dump());
    // The first recording has no info. The second has first_tick 7 and tick_rate 0, which the tick
    // checks expect to read as rate 1 starting at tick 7.
    write_file(root() / "runs/slow/run.json",
               json{{"schema", "zorvane.run"},
                    {"schema_version", 2},
                    {"recordings",
                     {{{"path", "r0.bin"}},
                      {{"path", "r1.bin"},
                       {"info", {{"first_tick", 7}, {"total_ticks", 1}, {"tick_rate", 0}, {"duration_ms", 1}}}}}},
                    {"agents", {{{"id", "k"}, {"transcripts", {"plain.jsonl"}}}}}}
                   .dump());
  }

  // Appends each pair to the route, the first after "?" and the rest after "&". Values are
  // percent-encoded by url_component; keys go out raw.
  static HttpAnswer get(const std::string& route, const std::vector<std::pair<std::string, std::string>>& query,
                        Headers headers = {}) {
    std::string target = route;
    for (const auto& [key, value] : query) {
      target += (target == route ? "?" : "&") + key + "=" + util::url_component(value);
    }
    return http_call("127.0.0.1", app_->port(), HttpCall{.target = target, .headers = std::move(headers)});
  }
  static TempDir* scratch_;
  static AppProcess* app_;
};

TempDir* RunFiles::scratch_ = nullptr;
AppProcess* RunFiles::app_ = nullptr;

TEST_F(RunFiles, ChunksAnswerTheirWindowsAndEchoThePathAsSent) {
  ASSERT_TRUE(app_->started()) << app_->err();
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> window;
    std::uint64_t size, offset, length;
    bool eof;
    std::string content;
  };
  const std::string cut = "\xEF\xBF\xBD";  // U+FFFD
  // Cases, traced: offset 3 with limit 4 gives "3456" with eof false because byte 7 is short of
  // 10. An offset of 20 clamps to 10 with eof true. With no limit the window is 262144 bytes, and
  // a limit of 5000000 is capped at 2097152. A limit of 0 reports eof only when the offset is
  // already at the end.
  const Case cases[] = {
      {"ten.txt", {}, 10, 0, 10, true, "0123456789"},
      {"ten.txt", {{"offset", "20"}}, 10, 10, 0, true, ""},
      {"ten.txt", {{"limit", "0"}}, 10, 0, 0, false, ""},
      {"ten.txt", {{"offset", "10"}, {"limit", "0"}}, 10, 10, 0, true, ""},
      {"ten.txt", {{"offset", "3"}, {"limit", "4"}}, 10, 3, 4, false, "3456"},
      {"./ten.txt", {}, 10, 0, 10, true, "0123456789"},
      {"empty.txt", {}, 0, 0, 0, true, ""},
      {"mib.txt", {}, 1048576, 0, 262144, false, std::string(262144, '\0')},
      {"three.txt", {{"limit", "5000000"}}, 3145728, 0, 2097152, false, std::string(2097152, '\0')},
      // A character cut by the border shows as a replacement on both sides; lengths count bytes.
      {"accent.txt", {{"limit", "2"}}, 3, 0, 2, false, "a" + cut},
      {"accent.txt", {{"offset", "2"}}, 3, 2, 1, true, cut},
      {(run1() / "logs/../ten.txt").string(), {{"limit", "2"}}, 10, 0, 2, false, "01"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> query = {{"run", (run1() / "run.json").string()},
                                                              {"path", c.path}};
    query.insert(query.end(), c.window.begin(), c.window.end());
    HttpAnswer answer = get("/api/file", query);
    // The trace shows the path and the first window parameter, if any.
    SCOPED_TRACE(c.path + (c.window.empty() ? "" : " " + c.window[0].first + "=" + c.window[0].second));
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    const json body = json::parse(answer.body());
    EXPECT_EQ(body, (json{{"path", c.path},
                          {"size", c.size},
                          {"offset", c.offset},
                          {"length", c.length},
                          {"eof", c.eof},
                          {"content", c.content}}));
  }
  // The run file itself: a bad one's texts, and a query the reader refuses.
  EXPECT_EQ(error_of(get("/api/file", {{"run", (run1() / "ten.txt").string()}, {"path", "ten.txt"}})),
            "path must point to a run.json file");
  EXPECT_EQ(error_of(get("/api/file", {{"run", (root() / "gone/run.json").string()}, {"path", "a"}})),
            "run file not found: " + (root() / "gone/run.json").string());
  // Built by hand so path can appear twice, which fails query parsing.
  HttpAnswer twice = http_call("127.0.0.1", app_->port(), {.target = "/api/file?run=a&path=b&path=c"});
  EXPECT_EQ(twice.result_int(), 400);
  EXPECT_TRUE(twice.body().starts_with("Failed to deserialize query string")) << twice.body();
}

// Every run-bound read lands where the path's real path lands: inside the run's real folder and
// outside an agent's home and credentials, whatever "..", absolute path, declared path or planted
// link leads there. The same table through the text and the image routes.
TEST_F(RunFiles, RunReadsStayInsideTheRunsRealFolder) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string run = (run1() / "run.json").string();
  auto outside = [](const std::string& path) { return "path '" + path + "' is outside the run directory"; };
  const std::string private_file = "artifact is an agent's private file";
  struct Case {
    std::string run;
    std::string path;
    std::string served;  // the bytes, or empty when refused
    std::string error;   // the refusal of both routes (an error's start when it ends in ": ")
    // When set, this replaces error for the image route only.
    std::string image_error = {};
  };
  const std::string secret = (canary() / "secret.png").string();
  // Containment goes by the resolved path, not the spelling. ../run1/logs/shot.png leaves the run
  // and comes back, so it is served. Missing files outside the run are refused as outside before
  // any open. The image route checks the extension first, which is why a.txt and .credentials.json
  // get "unsupported image format" there.
  const Case cases[] = {
      {run, "logs/shot.png", "shot", ""},
      {run, "../run1/logs/shot.png", "shot", ""},
      {run, (run1() / "logs/shot.png").string(), "shot", ""},
      {run, "links/in.png", "shot", ""},
      {run, "../../../canary/secret.png", "", outside("../../../canary/secret.png")},
      {run, "../../../canary/missing.png", "", outside("../../../canary/missing.png")},
      {run, "../run10/a.txt", "", outside("../run10/a.txt"), "unsupported image format"},
      {run, (root() / "runs/run10/a.txt").string(), "", outside((root() / "runs/run10/a.txt").string()),
       "unsupported image format"},
      {run, secret, "", outside(secret)},  // declared by the run, and still outside
      {run, "links/out.png", "", outside("links/out.png")},
      {run, "links/outdir/secret.png", "", outside("links/outdir/secret.png")},
      {run, "agents/claude/home/key.png", "", private_file},
      {run, "agents/claude/.credentials.json", "", private_file, "unsupported image format"},
      {run, "logs/none.png", "", "failed to open '" + (fs::canonical(run1()) / "logs/none.png").string() + "': ",
       "failed to stat " + (fs::canonical(run1()) / "logs/none.png").string() + ": "},
      // A FIFO is refused, never waited on.
      {run, "logs/pipe.png", "", "failed to open '" + (fs::canonical(run1()) / "logs/pipe.png").string() + "': ",
       "failed to stat " + (fs::canonical(run1()) / "logs/pipe.png").string() + ": "},
      // "run.json" alone is the app's working folder's run, whose folder is the root.
      {"run.json", "runs/run1/logs/shot.png", "shot", ""},
      {"run.json", "../canary/secret.png", "", outside("../canary/secret.png")},
      {"run.json", "out.png", "", outside("out.png")},
  };
  // Every case goes through both routes. A served case must return the same bytes, inside JSON for
  // text and raw for the image.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run + " " + c.path);
    HttpAnswer text = get("/api/file", {{"run", c.run}, {"path", c.path}});
    HttpAnswer image = get("/api/artifact-image", {{"run", c.run}, {"path", c.path}});
    if (!c.served.empty()) {
      ASSERT_EQ(text.result_int(), 200) << text.body();
      EXPECT_EQ(json::parse(text.body())["content"], c.served);
      ASSERT_EQ(image.result_int(), 200) << image.body();
      EXPECT_EQ(image.body(), c.served);
      continue;
    }
    const std::string image_error = c.image_error.empty() ? c.error : c.image_error;
    // A 400 is expected from both routes. An expected text ending in ": " is matched as a prefix,
    // because the system error text follows it.
    for (const auto& [answer, expected] : {std::pair{&text, c.error}, {&image, image_error}}) {
      EXPECT_EQ(answer->result_int(), 400) << answer->body();
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(error_of(*answer).starts_with(expected)) << error_of(*answer);
      } else {
        EXPECT_EQ(error_of(*answer), expected);
      }
    }
  }
}

// The image route ignores offset and limit, types the file by its extension regardless of case,
// and refuses anything over 64 MiB. Its ETag changes with the file's bytes, and only a strong
// match in If-None-Match earns a 304.
TEST_F(RunFiles, ImagesAreTypedByNameBoundedAndValidatedByTheirDigest) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string run = (run1() / "run.json").string();
  auto image = [&](const std::string& path, Headers headers = {}) {
    return get("/api/artifact-image", {{"run", run}, {"path", path}, {"offset", "3"}, {"limit", "1"}},
               std::move(headers));
  };
  HttpAnswer photo = image("photo.PNG");
  ASSERT_EQ(photo.result_int(), 200) << photo.body();
  EXPECT_EQ(photo.body(), "png bytes");  // offset and limit change nothing
  EXPECT_EQ(photo[field::field::content_type], "image/png");
  EXPECT_EQ(photo[field::field::cache_control], "private, no-cache");
  EXPECT_EQ(photo["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(photo["Content-Security-Policy"], "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  const std::string etag(photo[field::field::etag]);
  EXPECT_EQ(etag.size(), 66u);
  for (const char* path : {"photo.tiff", "photo"}) EXPECT_EQ(error_of(image(path)), "unsupported image format");
  HttpAnswer limit = image("limit.png");
  EXPECT_EQ(limit.result_int(), 200);
  EXPECT_EQ(limit.body().size(), 67108864u);
  EXPECT_EQ(error_of(image("over.png")), "image exceeds the 64 MiB preview limit");

  // The second value tests a list match: a non-matching tag, a comma and extra spaces, then the
  // real tag.
  for (const std::string& wanted : {etag, "\"other\",  " + etag}) {
    HttpAnswer again = image("photo.PNG", {{"If-None-Match", wanted}});
    EXPECT_EQ(again.result_int(), 304) << wanted;
    EXPECT_EQ(again.body(), "");
    for (auto name : {field::field::etag, field::field::content_type, field::field::cache_control}) {
      EXPECT_EQ(again[name], photo[name]);
    }
    EXPECT_EQ(again["X-Content-Type-Options"], "nosniff");
  }
  // A weak form of the same tag does not match, so the full body comes back.
  EXPECT_EQ(image("photo.PNG", {{"If-None-Match", "W/" + etag}}).result_int(), 200);
  write_file(run1() / "photo.PNG", "new bytes");
  HttpAnswer rewritten = image("photo.PNG", {{"If-None-Match", etag}});
  EXPECT_EQ(rewritten.result_int(), 200);
  EXPECT_EQ(rewritten.body(), "new bytes");
  EXPECT_NE(rewritten[field::field::etag], etag);
  // Restores the bytes, since the fixture is shared by later tests.
  write_file(run1() / "photo.PNG", "png bytes");
}

// Root reads resolve against the canonical root. With offset 8, ten.txt gives "89", length 2 and
// eof true.
TEST_F(RunFiles, RootFilesStayInsideTheRealRoot) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const fs::path real = fs::canonical(root());
  HttpAnswer served = get("/api/root-file", {{"path", "runs/run1/ten.txt"}, {"offset", "8"}});
  ASSERT_EQ(served.result_int(), 200) << served.body();
  EXPECT_EQ(json::parse(served.body()), (json{{"path", "runs/run1/ten.txt"},
                                              {"size", 10},
                                              {"offset", 8},
                                              {"length", 2},
                                              {"eof", true},
                                              {"content", "89"}}));
  EXPECT_EQ(json::parse(get("/api/root-file", {{"path", (real / "runs/run1/ten.txt").string()}}).body())["content"],
            "0123456789");
  // Links and ".." leaving the root are refused as outside. A directory and a FIFO both count as
  // not found. A missing file gives a "root file path: " prefix followed by the error detail.
  const std::pair<std::string, std::string> refused[] = {
      {"out.png", "root file is outside the app root"},
      {"../canary/secret.png", "root file is outside the app root"},
      {(canary() / "secret.png").string(), "root file is outside the app root"},
      {"runs", "root file not found: " + (real / "runs").string()},
      {"runs/run1/logs/pipe.png", "root file not found: " + (real / "runs/run1/logs/pipe.png").string()},
      {"missing.txt", "root file path: "},
  };
  for (const auto& [path, expected] : refused) {
    HttpAnswer answer = get("/api/root-file", {{"path", path}});
    EXPECT_EQ(answer.result_int(), 400) << path;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(error_of(answer).starts_with(expected)) << path << ": " << error_of(answer);
    } else {
      EXPECT_EQ(error_of(answer), expected) << path;
    }
  }
}

// The ids and times of a dialect's golden timeline.
std::vector<std::pair<std::string, std::int64_t>> golden(const std::string& dialect) {
  std::ifstream in(source_dir() / "tests/replay/fixtures" / (dialect + ".golden.json"));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const json& message : json::parse(in)) out.emplace_back(message["id"], message["timestamp_ms"]);
  return out;
}

// The same id and time pairs taken from an answer's messages, for whole-vector comparison against
// golden().
std::vector<std::pair<std::string, std::int64_t>> timeline_of(const json& messages) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const json& message : messages) out.emplace_back(message["id"], message["timestamp_ms"]);
  return out;
}

// Every image URL of a timeline.
std::vector<std::string> image_urls(const json& messages) {
  std::vector<std::string> out;
  for (const json& message : messages) {
    for (const json& block : message["blocks"]) {
      const json result = block.value("result", json());
      if (block["type"] != "tool_use" || !result.is_object()) continue;
      for (const json& image : result.value("images", json::array())) out.push_back(image["url"]);
    }
  }
  return out;
}

TEST_F(RunFiles, TranscriptsAnswerTheAgentsMergedTimeline) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string run = (agents_run() / "run.json").string();
  // Concatenates the goldens, then sorts them by time with a stable sort, so messages with equal
  // times keep the order their dialects were listed in.
  auto merged = [](std::vector<std::string> dialects) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const std::string& dialect : dialects) {
      auto part = golden(dialect);
      out.insert(out.end(), part.begin(), part.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
  };
  struct Case {
    std::string agent;
    std::string id;
    std::vector<std::pair<std::string, std::int64_t>> timeline;
  };
  // An agent can be found by id or by name. pair merges only its two readable transcripts: the one
  // in canary/ and the missing one are skipped. quiet and lost answer with empty timelines.
  const Case cases[] = {
      {"c1", "c1", golden("claude")},   {"Claude", "c1", golden("claude")},
      {"Codex", "x1", golden("codex")},  // two share the name: the first listed
      {"k1", "k1", golden("kimi")},     {"pair", "pair", merged({"claude", "kimi"})},
      {"quiet", "quiet", {}},           {"lost", "lost", {}},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get("/api/transcript", {{"run", run}, {"agent", c.agent}});
    ASSERT_EQ(answer.result_int(), 200) << c.agent << ": " << answer.body();
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    const json body = json::parse(answer.body());
    EXPECT_EQ(body["agent"], c.id) << c.agent;
    EXPECT_EQ(timeline_of(body["messages"]), c.timeline) << c.agent;
  }
  EXPECT_EQ(error_of(get("/api/transcript", {{"run", run}, {"agent", "nobody"}})), "agent 'nobody' not found in run");
}

// The three dialect agents' timelines hold four image urls. Each one points into
// runtime/transcripts and ends with the SHA-256 of the bytes it returns. Bytes typed as anything
// but image/png must come as an octet-stream attachment.
TEST_F(RunFiles, TranscriptImageUrlsFetchTheirBytesAndCheckTheirDigest) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string run = (agents_run() / "run.json").string();
  std::vector<std::string> urls;
  for (const char* agent : {"c1", "x1", "k1"}) {
    const json body = json::parse(get("/api/transcript", {{"run", run}, {"agent", agent}}).body());
    for (const std::string& url : image_urls(body["messages"])) urls.push_back(url);
  }
  ASSERT_EQ(urls.size(), 4u);
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(
        url.starts_with("/api/transcript-image?run=" + util::url_component(run) + "&path=runtime%2Ftranscripts%2F"))
        << url;
    HttpAnswer image = http_call("127.0.0.1", app_->port(), {.target = url});
    ASSERT_EQ(image.result_int(), 200) << image.body();
    EXPECT_EQ("&sha256=" + util::sha256_hex(image.body()), url.substr(url.rfind("&sha256=")));
    // Unlike artifact images, transcript images are cached for an hour and carry no ETag.
    EXPECT_EQ(image[field::field::cache_control], "private, max-age=3600");
    EXPECT_EQ(image[field::field::etag], "");
    EXPECT_EQ(image["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(image["Content-Security-Policy"], "sandbox; default-src 'none'; style-src 'unsafe-inline'");
    // A tool's bytes typed as no image download, never show in the app's origin.
    const bool shown = image[field::field::content_type] == "image/png";
    EXPECT_EQ(image[field::field::content_disposition], shown ? "" : "attachment");
    if (!shown) {
      EXPECT_EQ(image[field::field::content_type], "application/octet-stream");
    }
  }

  const std::string claude = "runtime/transcripts/claude session.jsonl";
  auto image = [&](const std::string& path, const std::string& line, const std::string& sha) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"run", run}, {"path", path}, {"line", line}, {"index", "1"}};
    // "-" leaves sha256 out of the query entirely, while "" sends it empty; both are accepted.
    if (sha != "-") query.emplace_back("sha256", sha);
    return get("/api/transcript-image", query);
  };
  const std::string digest = "b63d79a8d91b094bc10d48eecbdc4cfc29898570a3736da320f4a92c437330ca";
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(image(claude, "9", "-").result_int(), 200);
  EXPECT_EQ(image(claude, "9", "").result_int(), 200);
  // An uppercase hex digest is refused, so the comparison is case sensitive. Line numbers start at
  // 1. The extension must be exactly .jsonl, and the transcript must lie inside the run.
  const std::pair<HttpAnswer, std::string> refused[] = {
      {image(claude, "9", upper), "transcript image digest mismatch"},
      {image(claude, "0", "-"), "line must be >= 1"},
      {image("session.JSONL", "9", "-"), "transcript image path must point to a .jsonl file"},
      {image("session.json", "9", "-"), "transcript image path must point to a .jsonl file"},
      {image((canary() / "kimi.jsonl").string(), "10", "-"),
       "path '" + (canary() / "kimi.jsonl").string() + "' is outside the run directory"},
  };
  for (const auto& [answer, expected] : refused) {
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_EQ(error_of(answer), expected);
  }
}

// Agent sessions are root-relative transcripts named after the folder two levels above the file.
// a/b/file.jsonl gives "a", and top.jsonl gives the name of the real root's parent folder.
TEST_F(RunFiles, AgentSessionsReadTranscriptsUnderTheRoot) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto session = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.insert(more.begin(), {"path", path});
    return get("/api/agent-session", more);
  };
  const fs::path real = fs::canonical(root());
  const std::pair<std::string, std::string> named[] = {
      {"a/b/file.jsonl", "a"},
      {"a/b/../b/file.jsonl", "a"},
      {(real / "a/b/file.jsonl").string(), "a"},
      {"top.jsonl", real.parent_path().filename().string()},
  };
  for (const auto& [path, agent] : named) {
    HttpAnswer answer = session(path);
    ASSERT_EQ(answer.result_int(), 200) << path << ": " << answer.body();
    EXPECT_EQ(json::parse(answer.body())["agent"], agent) << path;
  }
  const json file = json::parse(session("a/b/file.jsonl").body());
  EXPECT_EQ(timeline_of(file["messages"]), golden("claude"));
  const std::vector<std::string> urls = image_urls(file["messages"]);
  ASSERT_EQ(urls.size(), 2u);
  for (const std::string& url : urls) {
    // Image urls echo the path exactly as sent, percent-encoded, followed by its line and digest.
    EXPECT_TRUE(url.starts_with("/api/agent-session-image?path=a%2Fb%2Ffile.jsonl&line=")) << url;
    HttpAnswer image = http_call("127.0.0.1", app_->port(), {.target = url});
    EXPECT_EQ(image.result_int(), 200) << url;
    EXPECT_EQ("&sha256=" + util::sha256_hex(image.body()), url.substr(url.rfind("&sha256=")));
  }

  // Ticks: a rate of 0 reads as 1, 30 without one, the first message on the first tick given; a
  // run's transcripts take the first tick summary of its recordings (from 0 without one).
  auto ticks = [](const HttpAnswer& answer) {
    std::vector<double> out;
    const json body = json::parse(answer.body());
    for (const json& message : body["messages"]) out.push_back(message["tick"]);
    return out;
  };
  // Rate 1 is the baseline. Rate 0 must give the same ticks. Giving no rate must equal rate 30
  // starting at tick 0.
  const std::vector<double> one = ticks(session("top.jsonl", {{"tick_rate", "1"}}));
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(ticks(session("top.jsonl", {{"tick_rate", "0"}})), one);
  const std::vector<double> thirty = ticks(session("top.jsonl"));
  EXPECT_EQ(ticks(session("top.jsonl", {{"tick_rate", "30"}, {"first_tick", "0"}})), thirty);
  const std::vector<double> later = ticks(session("top.jsonl", {{"tick_rate", "1"}, {"first_tick", "7"}}));
  // At rate 1 starting at tick 7, both messages land on tick 7.
  EXPECT_EQ(later, (std::vector<double>{7, 7}));
  EXPECT_EQ(thirty, (std::vector<double>{0, 0}));
  // A run with no recordings uses the defaults. The slow run takes its first recording summary, 7
  // at rate 0, which gives the same result as rate 1 from tick 7.
  EXPECT_EQ(ticks(get("/api/transcript", {{"run", (agents_run() / "run.json").string()}, {"agent", "plain"}})), thirty);
  EXPECT_EQ(ticks(get("/api/transcript", {{"run", (root() / "runs/slow/run.json").string()}, {"agent", "k"}})), later);

  const std::pair<std::string, std::string> refused[] = {
      {"a/out.jsonl", "root file is outside the app root"},
      {"../canary/kimi.jsonl", "root file is outside the app root"},
      {"runs/my run/session.JSONL", "agent session path must point to a .jsonl file"},
      {"runs/my run/session.json", "agent session path must point to a .jsonl file"},
      {"a/b/folder.jsonl", "root file not found: " + (real / "a/b/folder.jsonl").string()},
  };
  // The session route uses the root rules: links and ".." leaving the root are refused, the
  // extension is checked, and a directory counts as not found.
  for (const auto& [path, expected] : refused) EXPECT_EQ(error_of(session(path)), expected) << path;
  EXPECT_EQ(
      error_of(get("/api/agent-session-image", {{"path", "runs/my run/session.json"}, {"line", "1"}, {"index", "1"}})),
      "agent session image path must point to a .jsonl file");
  // Any sha256 that differs from the bytes' digest is refused, here the value "00".
  EXPECT_EQ(error_of(get("/api/agent-session-image",
                         {{"path", "a/b/file.jsonl"}, {"line", "9"}, {"index", "1"}, {"sha256", "00"}})),
            "transcript image digest mismatch");
}

// Whether a "runs.changed" arrives on the event stream before `limit` has passed.
bool runs_changed_within(WsClient& events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto message = events.read(left);
    auto* got = std::get_if<WsMessage>(&message);
    if (got == nullptr) return false;
    const json event = json::parse(got->data);
    if (event["type"] == "change" && event["event"] == "runs.changed") return true;
  }
}

// Each change of the daemon's runs or of a registered run file is announced once, on the next
// tick, and nothing while they stay as they are.
TEST_F(RunFiles, ThePollerAnnouncesEachRunChangeOnce) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto events = WsClient::connect("127.0.0.1", app_->port(), "/api/events/stream");
  const fs::path world = app_->dir().path();
  auto daemon = daemon_api::client::DaemonClient::connect(
      daemon_api::paths::DaemonPaths::from_roots(world / "runtime", world / "state"));
  const fs::path run_file = root() / "runs/watched/run.json";
  write_file(run_file, R"({"schema":"zorvane.run","schema_version":2,"id":"watched"})");
  EXPECT_FALSE(runs_changed_within(*events, 5s));

  const std::pair<std::string, std::function<void()>> changes[] = {
      {"registered",
       [&] {
         daemon.request(protocol::RegisterRunRequest{
             .id = "watched",
             .run_file = run_file,
             .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
             .parent_run_file = std::nullopt});
       }},
      {"rewritten",
       [&] { write_file(run_file, R"({"schema":"zorvane.run","schema_version":2,"id":"watched","name":"w"})"); }},
      {"deleted", [&] { fs::remove(run_file); }},
      {"unregistered",
       [&] { daemon.request(protocol::UnregisterRunRequest{.run_id = "watched", .run_file = run_file}); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_TRUE(runs_changed_within(*events, 20s)) << what;
    // The quiet window after each event confirms a single change is announced once, not repeated
    // on later ticks.
    EXPECT_FALSE(runs_changed_within(*events, 2500ms)) << what;
  }
}

}  // namespace
}  // namespace zorvane::test
