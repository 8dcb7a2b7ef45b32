// A run's files and the app root's files through the real `zorvane app`: chunks and their edge
// cases, the one rule that keeps run reads inside the run's real folder (links, "..", absolute and
// declared paths, agents' homes, credentials, a FIFO), the images with their validators and
// headers, and the root file reads.

#include "app_client.hpp"
#include "util/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace field = boost::beast::http;
using json = nlohmann::json;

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
    for (const auto& [name, size] :
         {std::pair{"mib.txt", 1048576}, {"three.txt", 3 * 1048576}, {"limit.png", 67108864}, {"over.png", 67108865}}) {
      write_file(run / name, "");
      fs::resize_file(run / name, static_cast<std::uintmax_t>(size));
    }
    EXPECT_EQ(::mkfifo((run / "logs/pipe.png").c_str(), 0600), 0);
    fs::create_directories(run / "links");
    fs::create_symlink(canary() / "secret.png", run / "links/out.png");
    fs::create_symlink(canary(), run / "links/outdir");
    fs::create_symlink("../logs/shot.png", run / "links/in.png");
    fs::create_symlink(canary() / "secret.png", root() / "out.png");
    app_ = new AppProcess({root().string(), "--no-open"}, {}, std::nullopt, std::nullopt, root());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete scratch_;
  }

  static fs::path root() { return scratch_->path() / "root"; }
  static fs::path canary() { return scratch_->path() / "canary"; }
  static fs::path run1() { return root() / "runs/run1"; }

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

std::string error_of(const HttpAnswer& answer) {
  const json body = json::parse(answer.body(), nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : answer.body();
}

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
    std::string image_error = {};
  };
  const std::string secret = (canary() / "secret.png").string();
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

  for (const std::string& wanted : {etag, "\"other\",  " + etag}) {
    HttpAnswer again = image("photo.PNG", {{"If-None-Match", wanted}});
    EXPECT_EQ(again.result_int(), 304) << wanted;
    EXPECT_EQ(again.body(), "");
    for (auto name : {field::field::etag, field::field::content_type, field::field::cache_control}) {
      EXPECT_EQ(again[name], photo[name]);
    }
    EXPECT_EQ(again["X-Content-Type-Options"], "nosniff");
  }
  EXPECT_EQ(image("photo.PNG", {{"If-None-Match", "W/" + etag}}).result_int(), 200);
  write_file(run1() / "photo.PNG", "new bytes");
  HttpAnswer rewritten = image("photo.PNG", {{"If-None-Match", etag}});
  EXPECT_EQ(rewritten.result_int(), 200);
  EXPECT_EQ(rewritten.body(), "new bytes");
  EXPECT_NE(rewritten[field::field::etag], etag);
  write_file(run1() / "photo.PNG", "png bytes");
}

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

}  // namespace
}  // namespace zorvane::test
