// What workspace files are, through the real `zorvane app`: each kind's classification and
// editor, the cache and its revision, the resolve limit, a run's own resources (nested runs, the
// kinds its record declares, runnable worlds only) and the live flag of runs the daemon holds.

#include "app_client.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/build_paths.hpp"
#include "util/percent_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using json = nlohmann::json;

// The first line that marks a metrics file: type "zorvane.metrics" with the integer schema_version
// 1. The classification test expects 2, 1.0 and "1" to leave a file plain.
const std::string kMetricsLine = R"({"type":"zorvane.metrics","schema_version":1})";

// Like ReportImport, this fixture shares one tree and one app across the whole suite; the
// live-flag test also connects to the daemon that this app uses.
class Resources : public testing::Test {
 protected:
  // root/          the app's root, with files of every kind
  //   runs/r1/     a run declaring metrics, a transcript and a recording, holding a nested run
  // outside/       a folder outside the root
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    // A recorded agent transcript from the source tree; any file that holds it is expected to
    // classify as agent_session, unless a metrics line comes first.
    const std::string claude = fixture("claude.jsonl");
    const fs::path r = root();
    // Matching the name run.json is case-sensitive: the tests expect both of these to be plain
    // json, while the uppercase .JSONL below is still read as metrics.
    write_file(r / "RUN.JSON", R"({"schema":"zorvane.run","schema_version":2})");
    write_file(r / "Run.json", R"({"schema":"zorvane.run","schema_version":2})");
    write_file(r / "data/Data.JSONL", kMetricsLine + "\n{}\n");
    write_file(r / "m2.jsonl", R"({"type":"zorvane.metrics","schema_version":2})");
    write_file(r / "m10.jsonl", R"({"type":"zorvane.metrics","schema_version":1.0})");
    write_file(r / "mstr.jsonl", R"({"type":"zorvane.metrics","schema_version":"1"})");
    // The metrics line here runs past 70000 characters, and the test expects a first line this
    // long to leave the file plain.
    write_file(r / "long.jsonl",
               R"({"type":"zorvane.metrics","schema_version":1,"pad":")" + std::string(70000, 'x') + "\"}\n");
    // The metrics line comes before the transcript, and the metrics test matches first, so the
    // file is metrics.
    write_file(r / "both.jsonl", kMetricsLine + "\n" + claude);
    write_file(r / "claude.jsonl", claude);
    // A world whose [run] command is set is runnable and opens in zorvane.world. One without it is
    // still kind world, opened as a plain file, and one with a name that is not a string is no
    // world at all.
    write_file(r / "world.toml", "name = \"top\"\n[run]\ncommand = [\"true\"]\n");
    write_file(r / "w/world.toml", "name = \"plain\"\n");
    write_file(r / "bad/world.toml", "name = 3\n");
    // A report is a report.json anywhere under a reports folder, nested folders included, whose
    // content is not an object. "obj" with content {} falls back to json, and so do the
    // report.json files outside reports.
    const std::string doc = R"({"type":"doc","content":[]})";
    write_file(r / "reports/report.json", doc);
    write_file(r / "reports/2024/report.json", R"({"type":"doc"})");
    write_file(r / "reports/obj/report.json", R"({"type":"doc","content":{}})");
    write_file(r / "docs/report.json", doc);
    write_file(r / "report.json", doc);
    write_file(r / "scene.json", R"({"metadata":{"generator":"Object3D.toJSON"},"object":{"type":"Object"}})");
    write_file(r / "a.html", "<p>");
    write_file(r / "b.HTM", "<p>");
    write_file(r / "i.PNG", "png");
    write_file(r / "v.svg", "<svg/>");
    write_file(r / "n.markdown", "#");
    // The bare name ".md" still counts as markdown.
    write_file(r / ".md", "#");
    write_file(r / "x.json", "{}");
    write_file(r / "x.txt", "x");
    write_file(r / "r.h5", "not hdf5");
    write_file(outside() / "o.md", "#");
    // An absolute link that leaves the root, which must be left unresolved, and a relative link
    // inside the root, which is answered under its target's path.
    fs::create_symlink(outside() / "o.md", r / "out.md");
    fs::create_symlink("n.markdown", r / "link.md");

    const fs::path run = r1();
    // The record declares a non-metrics text file as metrics, declares both.txt as both metrics
    // and a transcript, lists an absolute transcript outside the run, and names one recording.
    write_file(
        run / "run.json",
        json{{"schema", "zorvane.run"},
             {"schema_version", 2},
             {"id", "r1"},
             {"metrics", {{{"path", "logs/plain.txt"}}, {{"path", "both.txt"}}}},
             {"agents", {{{"id", "a"}, {"transcripts", {"both.txt", "t.jsonl", (outside() / "o.md").string()}}}}},
             {"recordings", {{{"path", "rec.bin"}}}}}
            .dump());
    write_file(run / "logs/plain.txt", "no metrics here");
    write_file(run / "both.txt", "x");
    write_file(run / "t.jsonl", claude);
    write_file(run / "rec.bin", "frames");
    // Of these three, only notes.md is expected in the run's listing; the JSON file and the file
    // with no extension are left out.
    write_file(run / "notes.md", "#");
    write_file(run / "data.json", "{}");
    write_file(run / "README", "x");
    // Only the runnable world is listed for the run, not the idle one.
    write_file(run / "game/world.toml", "name = \"g\"\n[run]\ncommand = [\"true\"]\n");
    write_file(run / "idle/world.toml", "name = \"idle\"\n");
    // A nested run: nothing under nested/ belongs to r1's listing.
    write_file(run / "nested/run.json", R"({"schema":"zorvane.run","schema_version":2,"id":"inner"})");
    write_file(run / "nested/deep/n.md", "#");
    write_file(run / "nested/t2.jsonl", claude);
    app_ = new AppProcess({root().string(), "--no-open"}, {}, std::nullopt, std::nullopt, root());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete scratch_;
  }

  static fs::path root() { return scratch_->path() / "root"; }
  static fs::path outside() { return scratch_->path() / "outside"; }
  static fs::path r1() { return root() / "runs/r1"; }

  static std::string fixture(const std::string& name) {
    std::ifstream in(source_dir() / "tests/replay/fixtures" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static HttpAnswer resolve(const json& paths) {
    return http_call("127.0.0.1", app_->port(),
                     HttpCall{.method = "POST",
                              .target = "/api/resources/resolve",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = json{{"paths", paths}}.dump()});
  }
  // A GET request with the path percent-encoded as a query component.
  static HttpAnswer run_resources(const std::string& path) {
    return http_call("127.0.0.1", app_->port(),
                     HttpCall{.target = "/api/run-resources?path=" + util::url_component(path)});
  }
  // These are the runtime and state roots under the app's directory, so the test reaches the same
  // daemon that the app asks about live runs.
  static daemon_api::paths::DaemonPaths daemon_paths() {
    const fs::path world = app_->dir().path();
    return daemon_api::paths::DaemonPaths::from_roots(world / "runtime", world / "state");
  }

  static TempDir* scratch_;
  static AppProcess* app_;
};

TempDir* Resources::scratch_ = nullptr;
AppProcess* Resources::app_ = nullptr;

// Rebuilds the revision the app reports: "<size>-<mtime in nanoseconds>". A 2-byte file with an
// mtime of 1 s and 5 ns gives "2-1000000005". std::to_string takes no __int128, so the digits are
// built by repeated division, and the digits.empty() condition still writes "0" when the time is
// zero.
std::string revision_of(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  const unsigned __int128 ns = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1000000000u +
                               static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
  std::string digits;
  for (unsigned __int128 left = ns; left > 0 || digits.empty(); left /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(left % 10)));
  }
  return std::to_string(status.st_size) + "-" + digits;
}

TEST_F(Resources, EachFileIsClassifiedByTheFirstTestThatMatches) {
  ASSERT_TRUE(app_->started()) << app_->err();
  struct Case {
    std::string path;
    std::string kind;
    std::string editor;
    json extra = json::object();  // the kind's own fields
  };
  const Case cases[] = {
      {"runs/r1/run.json",
       "run",
       "zorvane.run",
       {{"run_file", (r1() / "run.json").string()}, {"run_id", "r1"}, {"live", false}}},
      {"RUN.JSON", "json", "workbench.file"},
      {"Run.json", "json", "workbench.file"},
      {"data/Data.JSONL", "metrics", "zorvane.metrics"},
      {"m2.jsonl", "file", "workbench.file"},
      {"m10.jsonl", "file", "workbench.file"},
      {"mstr.jsonl", "file", "workbench.file"},
      {"long.jsonl", "file", "workbench.file"},
      {"both.jsonl", "metrics", "zorvane.metrics"},
      {"claude.jsonl", "agent_session", "zorvane.agentSession"},
      {"world.toml", "world", "zorvane.world", {{"dir", ""}, {"name", "top"}, {"runnable", true}}},
      {"w/world.toml", "world", "workbench.file", {{"dir", "w"}, {"name", "plain"}, {"runnable", false}}},
      {"bad/world.toml", "file", "workbench.file"},
      {"reports/report.json", "report", "zorvane.report"},
      {"reports/2024/report.json", "report", "zorvane.report"},
      {"reports/obj/report.json", "json", "workbench.file"},
      {"docs/report.json", "json", "workbench.file"},
      {"report.json", "json", "workbench.file"},
      {"scene.json", "three_scene", "workbench.threeScenePreview"},
      {"a.html", "html", "workbench.webPreview"},
      {"b.HTM", "html", "workbench.webPreview"},
      {"i.PNG", "image", "workbench.imagePreview"},
      {"v.svg", "image", "workbench.imagePreview"},
      {"n.markdown", "markdown", "workbench.markdownPreview"},
      {".md", "markdown", "workbench.markdownPreview"},
      {"x.json", "json", "workbench.file"},
      {"x.txt", "file", "workbench.file"},
      {"r.h5", "file", "workbench.file"},
  };
  json paths = json::array();
  for (const Case& c : cases) paths.push_back(c.path);
  const HttpAnswer answer = resolve(paths);
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  const json body = json::parse(answer.body());
  // Every path here resolves, so the answer holds one descriptor per path, in the order the paths
  // were asked.
  ASSERT_EQ(body.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    json expected = {
        {"path", c.path}, {"revision", revision_of(root() / c.path)}, {"editor_id", c.editor}, {"kind", c.kind}};
    // The kind's own fields are merged into the four shared fields that every descriptor carries.
    expected.update(c.extra);
    EXPECT_EQ(body[i], expected);
  }
  // Fields in their order: path, revision, editor_id, kind, then the kind's.
  EXPECT_TRUE(answer.body().starts_with(R"([{"path":"runs/r1/run.json","revision":")")) << answer.body();
  EXPECT_NE(answer.body().find(R"(","editor_id":"zorvane.run","kind":"run","run_file":")"), std::string::npos);
}

TEST_F(Resources, UnresolvablePathsAreLeftOutAndLinksAnsweredByTheirTarget) {
  ASSERT_TRUE(app_->started()) << app_->err();
  // Missing files, a directory, paths that climb out, absolute paths (even one inside the root),
  // "runs/../x.txt" and a link that leaves the root are all dropped without an error.
  // "./n.markdown" and link.md are both answered as n.markdown.
  const HttpAnswer answer =
      resolve({"missing.md", "x.txt", "data", "../outside/o.md", (outside() / "o.md").string(), "out.md",
               "./n.markdown", "link.md", "runs/../x.txt", (root() / "x.txt").string()});
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  std::vector<std::string> answered;
  for (const json& descriptor : json::parse(answer.body())) answered.push_back(descriptor["path"]);
  EXPECT_EQ(answered, (std::vector<std::string>{"x.txt", "n.markdown", "n.markdown"}));
  EXPECT_EQ(resolve(json::array()).body(), "[]");
}

TEST_F(Resources, AtMost512PathsAreResolvedAtOnce) {
  ASSERT_TRUE(app_->started()) << app_->err();
  // All 512 duplicates are answered; nothing is deduplicated.
  const HttpAnswer at_limit = resolve(std::vector<std::string>(512, "x.txt"));
  ASSERT_EQ(at_limit.result_int(), 200);
  EXPECT_EQ(json::parse(at_limit.body()).size(), 512u);
  // The count is checked before anything is resolved: 513 paths that are all missing still get 400
  // rather than an empty list.
  const HttpAnswer over = resolve(std::vector<std::string>(513, "missing"));
  EXPECT_EQ(over.result_int(), 400);
  EXPECT_EQ(over.body(), R"({"error":"at most 512 resources may be resolved at once"})");
}

TEST_F(Resources, ATouchChangesTheRevisionWhileAnUnchangedStampKeepsTheCachedKind) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const fs::path file = root() / "cache/notes.json";
  // The cache is keyed on size and modification time: "{}" and "[]" are both 2 bytes long.
  write_file(file, "{}");
  const fs::file_time_type stamp = fs::last_write_time(file);
  const auto kind_of = [] {
    const json body = json::parse(resolve({"cache/notes.json"}).body());
    return std::pair{body[0]["kind"].get<std::string>(), body[0]["revision"].get<std::string>()};
  };
  const auto [first_kind, first_revision] = kind_of();
  EXPECT_EQ(first_kind, "json");
  // Same size and time, new content: the remembered answer.
  write_file(file, "[]");
  // Putting the old stamp back makes the file look unchanged, so the cached kind and revision are
  // answered, not the new content.
  fs::last_write_time(file, stamp);
  EXPECT_EQ(kind_of(), std::pair(first_kind, first_revision));
  // A touch: classified anew.
  fs::last_write_time(file, stamp + std::chrono::seconds(5));
  const auto [touched_kind, touched_revision] = kind_of();
  EXPECT_EQ(touched_kind, "json");
  EXPECT_NE(touched_revision, first_revision);
  EXPECT_EQ(touched_revision, revision_of(file));
}

TEST_F(Resources, ARunListsItsOwnResourcesWithDeclaredKindsFirst) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const HttpAnswer answer = run_resources("runs/r1/run.json");
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  std::vector<std::pair<std::string, std::string>> listed;
  json recording;
  for (const json& descriptor : json::parse(answer.body())) {
    listed.emplace_back(descriptor["path"], descriptor["kind"]);
    // The recording is kept so its own fields can be checked after the loop.
    if (descriptor["kind"] == "recording") recording = descriptor;
  }
  // Walk order; nested run's files, plain files, JSON and idle worlds left out; a declared metrics
  // file that is also a transcript is one, and the record's recording carries its run.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"runs/r1/both.txt", "agent_session"},
                        {"runs/r1/game/world.toml", "world"},
                        {"runs/r1/logs/plain.txt", "metrics"},
                        {"runs/r1/notes.md", "markdown"},
                        {"runs/r1/rec.bin", "recording"},
                        {"runs/r1/run.json", "run"},
                        {"runs/r1/t.jsonl", "agent_session"},
                    }));
  EXPECT_EQ(recording["editor_id"], "zorvane.recording");
  EXPECT_EQ(recording["run_file"], (r1() / "run.json").string());
  EXPECT_EQ(recording["recording"], "rec.bin");
  // The descriptor carries the recording's name from the run record, and its run file, but no
  // "source" field.
  EXPECT_FALSE(recording.contains("source"));
}

TEST_F(Resources, ARunAtTheRootLeavesNestedRunsOutAndOneOutsideIsRefused) {
  ASSERT_TRUE(app_->started()) << app_->err();
  write_file(root() / "run.json", R"({"schema":"zorvane.run","schema_version":2,"id":"top"})");
  const HttpAnswer answer = run_resources("run.json");
  // The temporary root run is deleted straight after the request, before the assertions, so a
  // failed check cannot leave it behind for the other tests.
  fs::remove(root() / "run.json");
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  for (const json& descriptor : json::parse(answer.body())) {
    // runs/r1 holds a run.json of its own, so its whole subtree stays out of the root run's
    // listing.
    EXPECT_FALSE(descriptor["path"].get<std::string>().starts_with("runs/")) << descriptor;
  }
  EXPECT_NE(answer.body().find(R"("path":"world.toml")"), std::string::npos);

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // A missing run file, a file that is not a run.json, a climbing path, an absolute path and a
  // link out of the root are each refused with 400 and their own error prefix.
  const Case refused[] = {
      {"runs/r1/missing/run.json", 400, "file path: "},
      {"x.txt", 400, "path must point to a run.json file"},
      {"../outside/o.md", 400, "path cannot escape the workspace root"},
      {(outside() / "o.md").string(), 400, "path must be relative to the workspace root"},
      {"out.md", 400, "file is outside the workspace or is not a file"},
  };
  for (const Case& c : refused) {
    const HttpAnswer got = run_resources(c.path);
    EXPECT_EQ(got.result_int(), c.status) << c.path;
    EXPECT_TRUE(json::parse(got.body())["error"].get<std::string>().starts_with(c.error)) << got.body();
  }
}

TEST_F(Resources, ARunIsLiveWhileTheDaemonHoldsItEvenByALink) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const auto live_of = [] {
    const json body = json::parse(resolve({"runs/r1/run.json", "runs/r1/nested/run.json"}).body());
    return std::pair{body[0]["live"].get<bool>(), body[1]["live"].get<bool>()};
  };
  // No daemon yet: nothing is live, and nothing fails.
  EXPECT_EQ(live_of(), std::pair(false, false));
  // The run is registered through a link outside the root, so the app has to compare canonical
  // paths to see that r1 is live.
  fs::create_symlink(r1(), scratch_->path() / "r1-link");
  auto daemon = daemon_api::client::DaemonClient::connect(daemon_paths());
  // The test process's own pid is given as the run's target, which means the daemon finds a live
  // process behind it.
  daemon.request(
      protocol::RegisterRunRequest{.id = "r1",
                                   .run_file = scratch_->path() / "r1-link/run.json",
                                   .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
                                   .parent_run_file = std::nullopt});
  // Only r1 is live; the nested run inside it is still not.
  EXPECT_EQ(live_of(), std::pair(true, false));
  const json listed = json::parse(run_resources("runs/r1/run.json").body());
  // The run-resources listing must carry the same live flag for the run's own record.
  for (const json& descriptor : listed) {
    if (descriptor["kind"] == "run") {
      EXPECT_TRUE(descriptor["live"].get<bool>());
    }
  }
  // Unregistering through the same link clears the flag again.
  daemon.request(protocol::UnregisterRunRequest{.run_id = "r1", .run_file = scratch_->path() / "r1-link/run.json"});
  EXPECT_EQ(live_of(), std::pair(false, false));
}

}  // namespace
}  // namespace zorvane::test
