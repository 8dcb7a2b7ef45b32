// Report import through the real `zorvane app`: which reports and resources are accepted, the
// identifiers, the rewritten metrics lines and their copied images, and the writes that stay
// beneath the report's folder whatever links stand in its artifacts.

#include "app_client.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ReportImport : public testing::Test {
 protected:
  // root/reports/report.json, root/notes/reports/q3/report.json   reports
  // root/runs/r/                                                  a run "r5" with metrics and frames
  // root/runs/anon/                                               a run without an id
  // canary/                                                       a folder outside, never written
  static void SetUpTestSuite() {
    // The scratch tree and the app are created once for the whole suite and shared by every test
    // in it; both are raw pointers that TearDownTestSuite deletes, and the app is started only
    // after every file it will be asked about exists.
    scratch_ = new TempDir();
    const fs::path r = root();
    write_file(r / "reports/report.json", R"({"type":"doc"})");
    write_file(r / "notes/reports/q3/report.json", R"({"type":"doc"})");
    // A directory that carries the report's file name, so the path has the right shape but is not
    // a regular file; the refusal cases expect "report is outside the project or does not exist"
    // for it.
    fs::create_directories(r / "other/reports/report.json");
    // The run's id "r5" is the label the import falls back to when the given label is blank, and
    // this file's canonical path is part of every id that id_of computes.
    write_file(run() / "run.json", R"({"schema":"zorvane.run","schema_version":2,"id":"r5"})");
    // With neither an id nor a usable label, the expected slug falls back to "run".
    write_file(r / "runs/anon/run.json", R"({"schema":"zorvane.run","schema_version":2})");
    write_file(r / "runs/anon/m.jsonl", "{\"v\":1}\n");
    // The two frames share their content "png one" but differ in name and in the case of the
    // extension, so a copy keyed on content leaves a single file, sha256("png one") + ".png".
    write_file(run() / "frames/1.PNG", "png one");
    write_file(run() / "frames/2.png", "png one");
    // This text file serves two refusals: as an image a metrics line names, and as a run_file that
    // is not a run.json.
    write_file(run() / "frames/1.txt", "text");
    write_file(canary() / "secret.png", "canary");
    // A link inside the run that points out to the canary; linked.jsonl names it, and the import
    // must refuse it rather than read or copy the target.
    fs::create_symlink(canary() / "secret.png", run() / "frames/out.png");
    // CRLF endings, an empty line and a whitespace-only line, unsorted keys, and an image nested
    // two levels deep; the capitalised "Image" object keeps its path "frames/1.txt" and is not
    // refused, while its lowercase inner image is rewritten.
    write_file(run() / "metrics.jsonl",
               "{\"z\":1,\"a\":2,\"type\":\"x\"}\r\n\r\n   \n  {\"plot\":{\"frames\":[{\"type\":\"image\",\"path\":"
               "\"frames/1.PNG\",\"step\":1}]}}\r\n"
               "{\"type\":\"Image\",\"path\":\"frames/1.txt\",\"inner\":{\"type\":\"image\",\"path\":\"frames/2.png\"}}"
               "\n");
    write_file(run() / "txt.jsonl", R"({"type":"image","path":"frames/1.txt"})");
    write_file(run() / "climb.jsonl", R"({"type":"image","path":"../x.png"})");
    write_file(run() / "linked.jsonl", R"({"type":"image","path":"frames/out.png"})");
    write_file(run() / "broken.jsonl", "{\"a\":\n");
    // 200 nested arrays; the test expects this depth to be refused as invalid metrics JSON.
    write_file(run() / "deep.jsonl", std::string(200, '[') + std::string(200, ']') + "\n");
    // Past the import's 64 MiB limit, sparse: a metrics file, and an image a line refers to.
    write_file(run() / "huge.jsonl", "");
    // resize_file makes the file sparse, so it is one byte over 64 MiB without 64 MiB actually
    // being written; the same trick is used for the image below.
    fs::resize_file(run() / "huge.jsonl", (std::uintmax_t{64} << 20) + 1);
    write_file(run() / "frames/huge.png", "");
    fs::resize_file(run() / "frames/huge.png", (std::uintmax_t{64} << 20) + 1);
    write_file(run() / "huge-image.jsonl", R"({"type":"image","path":"frames/huge.png"})");
    // The first line is valid, and the second ends in 0xC3, a lead byte with no continuation byte,
    // so the whole file is refused for its UTF-8 and not only the bad line.
    write_file(run() / "bad-utf8.jsonl", "{\"a\":1}\n{\"b\":\"\xC3\"}\n");
    // Lines longer than one read, and a last line without its line feed.
    write_file(run() / "long.jsonl", "{\"a\":\"" + std::string(200000, 'a') + "\"}\n{\"type\":\"image\",\"path\":" +
                                         "\"frames/2.png\",\"b\":\"" + std::string(70000, 'b') + "\"}");
    // The app serves root with --no-open; every request in this suite goes to this one process
    // through app_->port().
    app_ = new AppProcess({root().string(), "--no-open"}, {}, std::nullopt, std::nullopt, root());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete scratch_;
  }

  static fs::path root() { return scratch_->path() / "root"; }
  static fs::path run() { return root() / "runs/r"; }
  static fs::path canary() { return scratch_->path() / "canary"; }

  // Sends {"report": report, "resources": resources} as JSON in a POST to /api/reports/import on
  // the loopback address.
  static HttpAnswer import(const std::string& report, const json& resources) {
    return http_call("127.0.0.1", app_->port(),
                     HttpCall{.method = "POST",
                              .target = "/api/reports/import",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = json{{"report", report}, {"resources", resources}}.dump()});
  }
  // Builds one resource object. The default label, with its spaces, capitals and parentheses, is
  // the one expected to slug to "run-5-alpha-high".
  static json resource(const std::string& metrics, const std::string& label = "Run 5 Alpha (high)",
                       const fs::path& run_file = run() / "run.json") {
    return {{"run_file", run_file.string()}, {"metrics_path", metrics}, {"label", label}};
  }
  // The expected id is the slug, a dash, and the first 8 hex digits of SHA-256 over the canonical
  // run file path, ":" and the metrics path exactly as sent. So "./metrics.jsonl" and
  // "metrics.jsonl" give different ids, while two paths that reach the same run file through a
  // link give the same one.
  static std::string id_of(const std::string& slug, const std::string& metrics, const fs::path& run_file) {
    return slug + "-" + util::sha256_hex(fs::canonical(run_file).string() + ":" + metrics).substr(0, 8);
  }

  static TempDir* scratch_;
  static AppProcess* app_;
};

TempDir* ReportImport::scratch_ = nullptr;
AppProcess* ReportImport::app_ = nullptr;

TEST_F(ReportImport, RefusesWhatIsNoReportOrNoResourceOfItsRun) {
  ASSERT_TRUE(app_->started()) << app_->err();
  struct Case {
    std::string report;
    json resources;
    std::string error;  // a prefix
  };
  const json one = json::array({resource("metrics.jsonl")});
  // Every case must fail with 400, and each isolates a single fault: `one` is a valid resource, so
  // the report path is the only fault in the report cases. Order also matters: the empty resource
  // list in the first case is refused before the report "nowhere" is ever checked. The ".." cases
  // are refused by the path's shape, whether they lead inside the run or out of it.
  const Case cases[] = {
      {"nowhere", json::array(), "at least one metrics resource is required"},
      {"/reports/report.json", one, "path must be relative to the workspace root"},
      {"reports/../reports/report.json", one, "path cannot escape the workspace root"},
      {"report.json", one, "report must be a report.json inside a reports directory"},
      {"reports/summary.json", one, "report must be a report.json inside a reports directory"},
      {"reportsx/report.json", one, "report must be a report.json inside a reports directory"},
      {"missing/reports/report.json", one, "report file: No such file or directory"},
      {"other/reports/report.json", one, "report is outside the project or does not exist"},
      {"reports/report.json", json::array({resource("metrics.jsonl", "", canary() / "run.json")}), "run file: "},
      {"reports/report.json", json::array({resource("m", "", run() / "frames/1.txt")}),
       "path must point to a run.json file"},
      {"reports/report.json", json::array({resource("/etc/passwd")}), "artifact path must be relative to its run"},
      {"reports/report.json", json::array({resource("gone.jsonl")}), "artifact path: No such file or directory"},
      {"reports/report.json", json::array({resource("frames")}), "artifact is outside its run or is not a file"},
      {"reports/report.json", json::array({resource("txt.jsonl")}), "unsupported metric image: "},
      {"reports/report.json", json::array({resource("climb.jsonl")}), "artifact path must be relative to its run"},
      {"reports/report.json", json::array({resource("linked.jsonl")}), "artifact is outside its run or is not a file"},
      {"reports/report.json", json::array({resource("broken.jsonl")}), "invalid metrics JSON: "},
      {"reports/report.json", json::array({resource("deep.jsonl")}), "invalid metrics JSON: "},
      {"reports/report.json", json::array({resource("huge.jsonl")}), "metrics file: larger than the 64 MiB limit"},
      {"reports/report.json", json::array({resource("huge-image.jsonl")}),
       "metric image: larger than the 64 MiB limit"},
      {"reports/report.json", json::array({resource("bad-utf8.jsonl")}),
       "metrics file: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report + " " + c.resources.dump());
    const HttpAnswer answer = import(c.report, c.resources);
    EXPECT_EQ(answer.result_int(), 400);
    // Only a prefix is compared, because messages such as "run file: " and "invalid metrics JSON:
    // " go on with details that depend on the system or the parser.
    EXPECT_TRUE(error_of(answer).starts_with(c.error)) << error_of(answer);
  }
  // None of the refusals above may have written through the out.png link.
  EXPECT_EQ(util::read_file(canary() / "secret.png"), "canary");
}

TEST_F(ReportImport, CopiesMetricsAndImagesUnderStableIdsWithReferencesRewritten) {
  ASSERT_TRUE(app_->started()) << app_->err();
  struct Case {
    std::string report;
    json resource;
    std::string label;
    std::string slug;
  };
  const fs::path anon = root() / "runs/anon/run.json";
  // Labels are trimmed, for example "  Ölwert " becomes "Ölwert", and its slug keeps only "lwert"
  // because the non-ASCII letter is dropped. A blank label becomes the run id "r5". For the run
  // without an id, an empty label or one with no usable characters ("?!") gives the slug "run",
  // while the label is answered unchanged.
  const Case cases[] = {
      {"reports/report.json", resource("metrics.jsonl"), "Run 5 Alpha (high)", "run-5-alpha-high"},
      {"notes/reports/q3/report.json", resource("./metrics.jsonl", "  \xC3\x96lwert "), "\xC3\x96lwert", "lwert"},
      {"reports/report.json", resource("metrics.jsonl", "   "), "r5", "r5"},
      {"reports/report.json", resource("m.jsonl", "", anon), "", "run"},
      {"reports/report.json", resource("m.jsonl", "?!", anon), "?!", "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource.dump());
    const HttpAnswer answer = import(c.report, json::array({c.resource}));
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    // The id is computed from the metrics path as sent, including any leading "./".
    const std::string id = id_of(c.slug, c.resource["metrics_path"], c.resource["run_file"].get<std::string>());
    // The full body is compared, so any field the app adds or leaves out fails the test; the path
    // is relative to the report's folder.
    EXPECT_EQ(
        json::parse(answer.body()),
        (json{{"resources", {{{"id", id}, {"label", c.label}, {"path", "artifacts/" + id + "/metrics.jsonl"}}}}}));
    // The images folder is created for every import, including the runs whose metrics name no
    // image at all.
    EXPECT_TRUE(fs::is_directory((root() / c.report).parent_path() / "artifacts" / id / "images"));
  }
  // One compact line per value, keys sorted, images copied once by content and referenced there.
  const std::string id = id_of("run-5-alpha-high", "metrics.jsonl", run() / "run.json");
  const fs::path dir = root() / "reports/artifacts" / id;
  const std::string sha = util::sha256_hex("png one");
  const std::string images = "artifacts/" + id + "/images/";
  // Each value comes out as one compact line ending in LF, with its keys sorted, and every blank
  // or whitespace-only line dropped. 1.PNG and the inner 2.png are both rewritten to the single
  // content-named copy, and the "Image" object keeps "frames/1.txt" as it was.
  EXPECT_EQ(util::read_file(dir / "metrics.jsonl"),
            "{\"a\":2,\"type\":\"x\",\"z\":1}\n"
            "{\"plot\":{\"frames\":[{\"path\":\"" +
                images + sha +
                ".png\",\"step\":1,\"type\":\"image\"}]}}\n"
                "{\"inner\":{\"path\":\"" +
                images + sha +
                ".png\",\"type\":\"image\"},\"path\":\"frames/1.txt\","
                "\"type\":\"Image\"}\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "images")) names.push_back(entry.path().filename());
  // Two source images with the same bytes give exactly one file, and its extension is lowercase
  // even though 1.PNG is upper case.
  EXPECT_EQ(names, std::vector<std::string>{sha + ".png"});
  EXPECT_EQ(util::read_file(dir / "images" / (sha + ".png")), "png one");
  // Again: the same id and file, no temporary left.
  ASSERT_EQ(import("reports/report.json", json::array({resource("metrics.jsonl")})).result_int(), 200);
  // After the import is repeated, the artifact folder holds only metrics.jsonl and images/, which
  // shows that no temporary file was left behind when the existing copy was replaced.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// The lines are far longer than a single read, and the last one has no line feed; both must come
// out whole.
TEST_F(ReportImport, ReadsLinesLongerThanOneReadWhole) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const HttpAnswer answer = import("reports/report.json", json::array({resource("long.jsonl", "long")}));
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  const std::string id = id_of("long", "long.jsonl", run() / "run.json");
  const std::string image = "artifacts/" + id + "/images/" + util::sha256_hex("png one") + ".png";
  // Keys are sorted, so "b" comes before "path", and the output's last line gains the LF that the
  // input lacked.
  EXPECT_EQ(util::read_file(root() / "reports/artifacts" / id / "metrics.jsonl"),
            "{\"a\":\"" + std::string(200000, 'a') + "\"}\n{\"b\":\"" + std::string(70000, 'b') + "\",\"path\":\"" +
                image + "\",\"type\":\"image\"}\n");
}

TEST_F(ReportImport, NeverWritesThroughALinkInItsArtifacts) {
  ASSERT_TRUE(app_->started()) << app_->err();
  // The label "linked" gives an id of its own, so this test's artifact folder is not shared with
  // the other imports.
  const std::string id = id_of("linked", "metrics.jsonl", run() / "run.json");
  const fs::path reports = root() / "notes/reports/q3";
  const json linked = json::array({resource("metrics.jsonl", "linked")});
  const fs::path images = reports / "artifacts" / id / "images";
  // The canary is untouched only if it still holds exactly one entry, secret.png, and that file
  // still contains "canary".
  const auto canary_untouched = [] {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(canary())) ++entries;
    return entries == 1 && util::read_file(canary() / "secret.png") == "canary";
  };
  struct Case {
    fs::path link;
    std::string shown;
  };
  // Each case puts a link to the canary at one level of the artifact path: the artifacts folder,
  // the id folder, and the images folder. The import must refuse it, naming the relative path that
  // is not a real directory.
  const Case cases[] = {
      {reports / "artifacts", "artifacts"},
      {reports / "artifacts" / id, "artifacts/" + id},
      {reports / "artifacts" / id / "images", "artifacts/" + id + "/images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The levels above the link are real directories, so the link is the only non-directory on the
    // path.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(canary(), c.link);
    const HttpAnswer answer = import("notes/reports/q3/report.json", linked);
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_EQ(error_of(answer), "report artifact path is not a directory: " + c.shown);
    EXPECT_TRUE(canary_untouched());
    // fs::remove deletes the link itself and not the canary it points to, which leaves the next
    // case with a clean path.
    fs::remove(c.link);
  }
  // A link in place of an image or the metrics file is replaced, never followed.
  ASSERT_EQ(import("notes/reports/q3/report.json", linked).result_int(), 200);
  fs::remove(images / (util::sha256_hex("png one") + ".png"));
  fs::remove(reports / "artifacts" / id / "metrics.jsonl");
  const fs::path image = images / (util::sha256_hex("png one") + ".png");
  // The content-named image and the metrics file are replaced by links to the canary's secret.png,
  // and the import then runs again.
  fs::create_symlink(canary() / "secret.png", image);
  fs::create_symlink(canary() / "secret.png", reports / "artifacts" / id / "metrics.jsonl");
  ASSERT_EQ(import("notes/reports/q3/report.json", linked).result_int(), 200);
  // The import must have replaced each link with a regular file of its own, leaving the canary as
  // it was.
  EXPECT_FALSE(fs::is_symlink(image));
  EXPECT_EQ(util::read_file(image), "png one");
  EXPECT_FALSE(fs::is_symlink(reports / "artifacts" / id / "metrics.jsonl"));
  EXPECT_TRUE(canary_untouched());
}

}  // namespace
}  // namespace zorvane::test
