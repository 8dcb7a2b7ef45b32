// The workspace file routes through the real `zorvane app W`: tree and stat, reads, saves, moves,
// deletes and folders, each as a table of cases with the disk checked; confinement against planted
// links and a folder flipped to a link mid-request; the file watcher worker's restarts.

#include "app_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvane::test::workspace_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace field = boost::beast::http;

// Makes every missing parent folder first, so a case can plant a file several levels deep in one
// call. The stream is opened in binary mode and is a temporary, so its bytes (such as "\x89PNG" or
// a UTF-8 pair) land unchanged and are flushed and closed before the statement ends, before any
// request that follows.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the whole file as raw bytes, or an empty string when it cannot be opened. It is also
// used on /proc/<pid>/cmdline, whose arguments are NUL-separated, so a find on the result still
// matches text within one argument.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the exact body the app answers a refusal with, so cases compare whole bodies:
// error_body("file not found: x") is {"error":"file not found: x"}, compact, with no spaces.
std::string error_body(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

class WorkspaceFiles : public ::testing::Test {
 protected:
  // Plants the shared workspace once for every test in the suite, then starts one app on it.
  // Readme and README differ only in case, to test sorting. node_modules and a file named dist are
  // there to be excluded. The links cover a link staying inside (srclink), links leading out to
  // the canary folder and file, a dangling link, and a .png name whose target is not an image. The
  // canary sits beside w, so any leak shows the word "canary".
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    const fs::path w = workspace();
    write(w / "a/b/c/deep.txt", "deep");
    write(w / "src/main.cpp", "int main() {}\n");
    write(w / "src/lib/util.cpp", "// util\n");
    write(w / "Readme", "first");
    write(w / "README", "second");
    write(w / "notes.txt", "hello, world");
    write(w / "node_modules/react/index.js", "x");
    write(w / "dist", "a file named dist");
    write(w / "page.html", "<html><script>1</script></html>");
    write(w / "logo.png", "\x89PNG");
    write(w / "data.bin", "binary");
    write(canary() / "secret.txt", "canary");
    fs::create_directories(w / "empty");
    // A relative target resolves against the link's own folder, so srclink points at w/src and
    // stays inside; out and out.txt use absolute canary paths and lead out.
    fs::create_symlink("src", w / "srclink");
    fs::create_symlink(canary(), w / "out");
    fs::create_symlink(canary() / "secret.txt", w / "out.txt");
    fs::create_symlink("missing-target", w / "dangling");
    fs::create_symlink("data.bin", w / "alias.png");
    // The app starts only after every entry is planted, so its first scan already sees them;
    // whether it started is checked by each test, not here.
    app_ = new AppProcess({w.string(), "--no-open"});
  }
  // The app is deleted before the scratch folder, so the process has ended before its workspace is
  // removed.
  static void TearDownTestSuite() {
    delete app_;
    delete scratch_;
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite, since scratch_ is null outside them.
  static fs::path workspace() { return scratch_->path() / "w"; }
  static fs::path canary() { return scratch_->path() / "canary"; }

  // Every request carries an Origin naming the app's own localhost port, and a JSON Content-Type
  // only when there is a body. headers is taken by value, so the caller's list is extended only
  // for this call.
  static HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                         Headers headers = {}) {
    headers.emplace_back("Origin", "http://localhost:" + std::to_string(app_->port()));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_call("127.0.0.1", app_->port(), HttpCall{method, target, headers, body});
  }
  // nlohmann::json::parse throws on a body that is not JSON, so this is used only on answers
  // expected to be JSON.
  static nlohmann::json json_of(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body()); }

  // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite. Every test
  // here shares this one app and workspace, so files one test plants stay for the tests after it.
  static TempDir* scratch_;
  static AppProcess* app_;
};

TempDir* WorkspaceFiles::scratch_ = nullptr;
AppProcess* WorkspaceFiles::app_ = nullptr;

// Keeps the answered order, since cases compare the paths joined in that order.
std::vector<std::string> paths_of(const nlohmann::json& snapshot) {
  std::vector<std::string> out;
  for (const auto& entry : snapshot["entries"]) out.push_back(entry["path"]);
  return out;
}

TEST_F(WorkspaceFiles, TreeAndStatAnswerTheirCasesAndRefusals) {
  ASSERT_TRUE(app_->started()) << app_->err();
  HttpAnswer root = call("GET", "/api/fs/tree");
  ASSERT_EQ(root.result_int(), 200) << root.body();
  nlohmann::json snapshot = json_of(root);
  EXPECT_EQ(snapshot["path"], "");
  // Folders first, then by lower-cased name; Readme and README keep their listing order; excluded
  // names (node_modules, a file named dist) never listed; no metadata without asking.
  std::vector<std::string> listed = paths_of(snapshot);
  // At least four entries, so the three-entry slice below is in range and something follows the
  // folders.
  ASSERT_GE(listed.size(), 4u);
  // Only real folders lead; srclink and out are links to folders and are not among the first
  // three.
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 3),
            (std::vector<std::string>{"a", "empty", "src"}));
  // Equal under lower case: next to each other, in the order the folder listed them.
  const auto readme = std::find(listed.begin(), listed.end(), "Readme") - listed.begin();
  // If either name is missing, find gives the end index, and the distance is then not 1 unless the
  // other name is last.
  EXPECT_EQ(std::abs(readme - (std::find(listed.begin(), listed.end(), "README") - listed.begin())), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "node_modules"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "dist"), 0);
  // resolve_metadata was not given, so no entry carries a size.
  for (const auto& entry : snapshot["entries"]) EXPECT_FALSE(entry.contains("size")) << entry;

  struct Case {
    std::string target;
    int status;
    std::string expected;  // the error, or the listed paths joined by ","
  };
  // The "nope" refusal below quotes the absolute resolved path, so the expected text is built from
  // the real workspace path.
  const std::string w = workspace().string();
  // depth=0 lists only direct children, and depth=100 adds src/lib/util.cpp.
  // resolve_single_child_descendants follows a chain of only children: a holds only b and b holds
  // only c, so the listing reaches a/b/c/deep.txt. Without that flag, path=a lists only a/b.
  const std::vector<Case> cases = {
      {"/api/fs/tree?path=./src/&depth=0", 200, "src/lib,src/main.cpp"},
      {"/api/fs/tree?path=src&depth=100", 200, "src/lib,src/main.cpp,src/lib/util.cpp"},
      {"/api/fs/tree?path=a&resolve_single_child_descendants=true", 200, "a/b,a/b/c,a/b/c/deep.txt"},
      {"/api/fs/tree?path=a", 200, "a/b"},
      // A linked folder is listed with its target's paths; a repeated unknown key is ignored.
      {"/api/fs/tree?path=srclink&foo=1&foo=2", 200, "src/lib,src/main.cpp"},
      {"/api/fs/tree?path=/etc", 400, "path must be relative to the workspace root"},
      {"/api/fs/tree?path=a/../b", 400, "path cannot escape the workspace root"},
      {"/api/fs/tree?path=%2e%2e", 400, "path cannot escape the workspace root"},
      {"/api/fs/tree?path=a%00b", 400, "path must be relative to the workspace root"},
      {"/api/fs/tree?path=notes.txt", 400, "path is outside the workspace or is not a directory"},
      {"/api/fs/tree?path=out", 400, "path is outside the workspace or is not a directory"},
      {"/api/fs/tree?path=nope", 400, "resolve '" + w + "/nope': No such file or directory (os error 2)"},
      {"/api/fs/stat", 404, "workspace root has no file entry"},
      {"/api/fs/stat?path=/etc", 404, "path must be relative to the workspace root"},
      {"/api/fs/stat?path=node_modules", 404, "file not found: node_modules"},
      {"/api/fs/stat?path=nope", 404, "No such file or directory (os error 2)"},
      // A parent that leads out answers like a missing path: nothing of the canary is told.
      {"/api/fs/stat?path=out/secret.txt", 404, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = call("GET", c.target);
    EXPECT_EQ(answer.result_int(), c.status) << answer.body();
    // A refusal is compared as a whole body, so a changed message text fails the case.
    if (c.status != 200) {
      EXPECT_EQ(answer.body(), error_body(c.expected));
      continue;
    }
    std::string joined;
    // Joins without a leading comma: ["src/lib","src/main.cpp"] becomes "src/lib,src/main.cpp",
    // the form of the expected strings.
    for (const std::string& path : paths_of(json_of(answer))) joined += (joined.empty() ? "" : ",") + path;
    EXPECT_EQ(joined, c.expected);
  }
  // Each query is refused while its query string is deserialized: a negative or non-number depth,
  // resolve_metadata with 1 instead of a boolean, and a known key given twice, unlike the repeated
  // unknown foo above, which is accepted.
  for (const char* bad : {"depth=-1", "depth=two", "resolve_metadata=1", "depth=1&depth=2"}) {
    HttpAnswer answer = call("GET", std::string("/api/fs/tree?") + bad);
    EXPECT_EQ(answer.result_int(), 400) << bad;
    EXPECT_TRUE(answer.body().starts_with("Failed to deserialize query string")) << answer.body();
  }
  nlohmann::json file = json_of(call("GET", "/api/fs/stat?path=notes.txt"));
  EXPECT_EQ(file["kind"], "file");
  // 12 is the byte count of "hello, world".
  EXPECT_EQ(file["size"], 12);
  EXPECT_TRUE(file.contains("modified_ms"));
  nlohmann::json link = json_of(call("GET", "/api/fs/stat?path=out"));
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_FALSE(link.contains("size"));
  nlohmann::json meta = json_of(call("GET", "/api/fs/tree?path=src&resolve_metadata=true"));
  // Entry 0 is the folder src/lib, which has no size. Entry 1 is src/main.cpp, whose text "int
  // main() {}\n" is 14 bytes.
  EXPECT_EQ(meta["entries"][1]["size"], 14);
  EXPECT_FALSE(meta["entries"][0].contains("size"));
  // Rescan: revisions rise by one, and a listing after them carries the newer one.
  const std::uint64_t first = json_of(call("POST", "/api/fs/rescan"))["revision"];
  const std::uint64_t second = json_of(call("POST", "/api/fs/rescan"))["revision"];
  // Back-to-back rescans with nothing else between them advance the revision by exactly one.
  EXPECT_EQ(second, first + 1);
  EXPECT_GE(json_of(call("GET", "/api/fs/tree"))["revision"].get<std::uint64_t>(), second);
}

TEST_F(WorkspaceFiles, ReadsAnswerWindowsPreviewsAndTheirRefusals) {
  ASSERT_TRUE(app_->started()) << app_->err();
  // The text is 4 bytes: a, C3 A9 for é, and z. A limit of 2 ends the window after the first byte
  // of é.
  write(workspace() / "utf8.txt", "a\xC3\xA9z");  // "aéz": a window may cut the é
  write(workspace() / "empty.txt", "");
  struct Case {
    std::string query;
    int status;
    std::string expected;  // size,offset,length,eof,content, or the error
  };
  // offset=100 is past the end, so it is clamped to 12 with length 0 and eof true. limit=0 at
  // offset 3 gives an empty window that is not at the end, so eof is false. offset 7 limit 2 takes
  // bytes 7 and 8 of "hello, world", which are "wo". For utf8.txt the cut byte comes back as
  // U+FFFD (EF BF BD), while size stays the whole file's 4.
  const std::vector<Case> cases = {
      {"path=./notes.txt", 200, "12,0,12,true,hello, world"},
      {"path=notes.txt&offset=100", 200, "12,12,0,true,"},
      {"path=notes.txt&offset=3&limit=0", 200, "12,3,0,false,"},
      {"path=notes.txt&offset=7&limit=2", 200, "12,7,2,false,wo"},
      {"path=empty.txt", 200, "0,0,0,true,"},
      {"path=utf8.txt&limit=2", 200, "4,0,2,false,a\xEF\xBF\xBD"},
      {"path=srclink/main.cpp", 200, "14,0,14,true,int main() {}\n"},
      {"path=src", 400, "file is outside the workspace or is not a file"},
      {"path=out.txt", 400, "file is outside the workspace or is not a file"},
      {"path=out/secret.txt", 400, "file is outside the workspace or is not a file"},
      {"path=nope.txt", 400, "file path: No such file or directory (os error 2)"},
      {"path=..%2Fcanary%2Fsecret.txt", 400, "path cannot escape the workspace root"},
      {"path=" + workspace().string() + "/notes.txt", 400, "path must be relative to the workspace root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer answer = call("GET", "/api/fs/file?" + c.query);
    ASSERT_EQ(answer.result_int(), c.status) << answer.body();
    if (c.status != 200) {
      EXPECT_EQ(answer.body(), error_body(c.expected));
      continue;
    }
    nlohmann::json j = json_of(answer);
    // Flattens each answer into size,offset,length,eof,content, so one string compare checks all
    // five fields.
    const std::string got = std::to_string(j["size"].get<int>()) + "," + std::to_string(j["offset"].get<int>()) + "," +
                            std::to_string(j["length"].get<int>()) + "," + (j["eof"] ? "true" : "false") + "," +
                            j["content"].get<std::string>();
    EXPECT_EQ(got, c.expected);
  }
  // The answer echoes the path as it was asked, "./" included, not its normalized form.
  EXPECT_EQ(json_of(call("GET", "/api/fs/file?path=./notes.txt"))["path"], "./notes.txt");

  // Previews: types by the resolved name, sandbox policies, ETag validation.
  HttpAnswer image = call("GET", "/api/fs/raw?path=logo.png");
  ASSERT_EQ(image.result_int(), 200);
  EXPECT_EQ(image[field::field::content_type], "image/png");
  EXPECT_EQ(image["Content-Security-Policy"], "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(image["X-Content-Type-Options"], "nosniff");
  const std::string etag(image[field::field::etag]);
  // If-None-Match is a list with another tag before it and a trailing space. A tag anywhere in the
  // list matches, giving 304 with an empty body that still carries the image type.
  HttpAnswer again = call("GET", "/api/fs/raw?path=logo.png", {}, {{"If-None-Match", "\"x\", " + etag + " "}});
  EXPECT_EQ(again.result_int(), 304);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(again[field::field::content_type], "image/png");
  // "*" is not taken as matching, so the image is sent again in full.
  EXPECT_EQ(call("GET", "/api/fs/raw?path=logo.png", {}, {{"If-None-Match", "*"}}).result_int(), 200);
  EXPECT_EQ(call("GET", "/api/fs/raw?path=notes.txt").body(), error_body("unsupported image format"));
  // alias.png is typed by its resolved name, data.bin, which is not an image, so the answer is
  // 415.
  EXPECT_EQ(call("GET", "/api/fs/raw?path=alias.png").result_int(), 415);
  HttpAnswer page = call("GET", "/api/fs/html?path=page.html");
  ASSERT_EQ(page.result_int(), 200);
  // Unlike the image policy, an HTML preview may run scripts, but only inside a sandbox and with
  // no base URI.
  EXPECT_TRUE(std::string(page["Content-Security-Policy"]).ends_with("; base-uri 'none'; sandbox allow-scripts"));
  EXPECT_EQ(call("GET", "/api/fs/html?path=notes.txt").body(), error_body("path is not an HTML document"));

  // The 64 MiB limit, on sparse files.
  const fs::path big = workspace() / "big.png";
  write(big, "");
  // resize_file makes a sparse file of exactly 64 MiB (67108864 bytes) without writing data. That
  // size is served, and one byte more is refused.
  fs::resize_file(big, 67108864);
  EXPECT_EQ(call("GET", "/api/fs/raw?path=big.png").body().size(), 67108864u);
  fs::resize_file(big, 67108865);
  EXPECT_EQ(call("GET", "/api/fs/raw?path=big.png").body(), error_body("image exceeds the 64 MiB preview limit"));
  fs::remove(big);
  // A FIFO is refused, never waited on.
  ASSERT_EQ(::mkfifo((workspace() / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(call("GET", "/api/fs/raw?path=pipe.png").body(),
            error_body("file is outside the workspace or is not a file"));
  fs::remove(workspace() / "pipe.png");
}

TEST_F(WorkspaceFiles, SavesCheckTheirTokenAndNeverLeaveAPartialFile) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto save = [](const std::string& path, const std::string& body) {
    return call("PUT", "/api/fs/file?path=" + path, body);
  };
  // The save creates the missing folders new and new/dir on the way.
  HttpAnswer created = save("new/dir/c.txt", R"({"content":"one"})");
  ASSERT_EQ(created.result_int(), 200) << created.body();
  EXPECT_EQ(json_of(created)["path"], "new/dir/c.txt");
  EXPECT_EQ(read(workspace() / "new/dir/c.txt"), "one");
  // The read answer's revision is the token a later save must present to replace this content.
  const std::string token = json_of(call("GET", "/api/fs/file?path=new/dir/c.txt"))["revision"];
  HttpAnswer updated = save("new/dir/c.txt", R"({"content":"two","expected_revision":")" + token + "\"}");
  ASSERT_EQ(updated.result_int(), 200) << updated.body();
  EXPECT_NE(json_of(updated)["revision"], token);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The first case reuses the token that was already spent on "two". A token for a file that does
  // not exist yet conflicts as well. srclink is refused even though its target stays inside, as is
  // a path through the file notes.txt. "." normalizes to the root, which has no file path.
  const std::vector<Case> cases = {
      {"new/dir/c.txt", R"({"content":"three","expected_revision":")" + token + "\"}", 409,
       "file changed since it was opened"},
      {"fresh.txt", R"({"content":"x","expected_revision":"abc"})", 409, "file changed since it was opened"},
      {"srclink/x.txt", R"({"content":"x"})", 400, "write path contains a symlink or non-directory"},
      {"out/x.txt", R"({"content":"x"})", 400, "write path contains a symlink or non-directory"},
      {"notes.txt/x", R"({"content":"x"})", 400, "write path contains a symlink or non-directory"},
      {"src", R"({"content":"x"})", 400, "destination is not a regular file"},
      {"out.txt", R"({"content":"x"})", 400, "destination is not a regular file"},
      {".", R"({"content":"x"})", 400, "file path is required"},
      {"a/../x", R"({"content":"x"})", 400, "path cannot escape the workspace root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpAnswer answer = save(c.path, c.body);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), error_body(c.error));
  }
  // After every refusal the file still holds "two", the canary is unchanged, and nothing was
  // created through out.
  EXPECT_EQ(read(workspace() / "new/dir/c.txt"), "two");
  EXPECT_EQ(read(canary() / "secret.txt"), "canary");
  EXPECT_FALSE(fs::exists(canary() / "x.txt"));
  // An empty token on a new file is accepted rather than taken as a conflict.
  EXPECT_EQ(save("empty-token.txt", R"({"content":"e","expected_revision":""})").result_int(), 200);
  // The body is only spaces and not valid JSON, yet the answer is 413, so size is checked before
  // the body is parsed.
  EXPECT_EQ(call("PUT", "/api/fs/file?path=x.txt", std::string(3000000, ' ')).result_int(), 413);
  // Raw saves: If-Match quoted like bare; "*" compared literally.
  const std::string raw_token = json_of(call("GET", "/api/fs/file?path=notes.txt"))["revision"];
  // "*" is compared as a literal token, not as "any", so it conflicts. The token in quotes on the
  // next call is accepted just as a bare one would be.
  EXPECT_EQ(call("PUT", "/api/fs/raw?path=notes.txt", "hello, world", {{"If-Match", "*"}}).result_int(), 409);
  HttpAnswer raw = call("PUT", "/api/fs/raw?path=notes.txt", "hello, world", {{"If-Match", "\"" + raw_token + "\""}});
  EXPECT_EQ(raw.result_int(), 200) << raw.body();
  // A saved file has the default mode of a new file even over an executable one; no temporary stays.
  fs::permissions(workspace() / "notes.txt", fs::perms::owner_all);
  ASSERT_EQ(call("PUT", "/api/fs/raw?path=notes.txt", "hello, world").result_int(), 200);
  EXPECT_EQ(fs::status(workspace() / "notes.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // No ".zorvane-" temporary is left in the root after the saves.
  for (const auto& entry : fs::directory_iterator(workspace())) {
    EXPECT_EQ(entry.path().filename().string().find(".zorvane-"), std::string::npos) << entry.path();
  }

  // Two saves with one token at once: exactly one wins.
  for (int round = 0; round < 20; ++round) {
    // The first round has no race.txt yet: its answer is an error with no string revision, so the
    // token is empty, which the empty-token save above shows is accepted for a new file.
    const std::string before = json_of(call("GET", "/api/fs/file?path=race.txt"))["revision"].is_string()
                                   ? json_of(call("GET", "/api/fs/file?path=race.txt"))["revision"].get<std::string>()
                                   : std::string();
    std::atomic<int> ok = 0;
    std::atomic<int> conflict = 0;
    // Any answer other than 200 counts as a conflict, so a failed request also breaks the
    // one-and-one expectation.
    auto racer = [&](const std::string& text) {
      const int status =
          save("race.txt", R"({"content":")" + text + R"(","expected_revision":")" + before + "\"}").result_int();
      (status == 200 ? ok : conflict)++;
    };
    std::thread one(racer, "one" + std::to_string(round));
    std::thread two(racer, "two" + std::to_string(round));
    one.join();
    two.join();
    // The winner changes the revision, so the next round reads a fresh token before racing again.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
  }
}

TEST_F(WorkspaceFiles, MutationsChangeTheDiskOnlyAsAsked) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const fs::path w = workspace();
  write(w / "m/tree/one.txt", "1");
  write(w / "m/tree/sub/two.txt", "2");
  write(w / "m/file.txt", "f");
  write(w / "m/docs/keep.txt", "k");
  fs::create_symlink(canary(), w / "m/outlink");
  struct Case {
    std::string method;
    std::string query;
    std::string body;
    int status;
    std::string answer;  // the error, or the answered path
    std::function<bool()> disk;
  };
  // symlink_status looks at the entry itself, so a link counts as there even when its target is
  // missing, and removing a link counts as gone without touching its target.
  auto gone = [w](const char* p) { return [w, p] { return !fs::exists(fs::symlink_status(w / p)); }; };
  auto there = [w](const char* p) { return [w, p] { return fs::exists(fs::symlink_status(w / p)); }; };
  // Cases run in order and build on each other: m/newdir is created before m/docs moves into it,
  // and DELETE with no path aims at the root. Deleting m/outlink removes only the link, and the
  // canary stays. Moving ./m/file.txt onto m/file.txt names the same entry, so it succeeds and
  // leaves the file in place.
  const std::vector<Case> cases = {
      {"DELETE", "", "", 400, "workspace root cannot be mutated", there("m")},
      {"DELETE", "path=.", "", 400, "workspace root cannot be mutated", there("m")},
      {"DELETE", "path=m/nope", "", 404, "entry not found: m/nope", there("m")},
      {"DELETE", "path=m/none/x", "", 404, "parent directory not found: " + (w / "m/none").string(), there("m")},
      {"DELETE", "path=m/outlink/secret.txt", "", 400, "path contains a symlink or non-directory",
       [this] { return fs::exists(canary() / "secret.txt"); }},
      {"DELETE", "path=m/outlink", "", 200, "m/outlink",
       [this, w] { return fs::exists(canary() / "secret.txt") && !fs::exists(fs::symlink_status(w / "m/outlink")); }},
      {"DELETE", "path=m/tree", "", 200, "m/tree", gone("m/tree")},
      {"PUT-DIR", "path=m/a/b", "", 404, "parent directory not found: " + (w / "m/a").string(), gone("m/a")},
      {"PUT-DIR", "path=m/docs", "", 409, "entry already exists: m/docs", there("m/docs/keep.txt")},
      {"PUT-DIR", "path=m/newdir", "", 200, "m/newdir", there("m/newdir")},
      {"PATCH", "path=m/docs", R"({"destination":"m/docs/sub"})", 400, "a directory cannot be moved inside itself",
       there("m/docs/keep.txt")},
      {"PATCH", "path=m/file.txt", R"({"destination":"m/docs/keep.txt"})", 409, "entry already exists: m/docs/keep.txt",
       [w] { return read(w / "m/docs/keep.txt") == "k"; }},
      {"PATCH", "path=./m/file.txt", R"({"destination":"m/file.txt"})", 200, "m/file.txt", there("m/file.txt")},
      {"PATCH", "path=m/docs", R"({"destination":"m/newdir/docs"})", 200, "m/newdir/docs",
       there("m/newdir/docs/keep.txt")},
      {"PATCH", "path=m/file.txt", R"({"destination":"srclink/file.txt"})", 400,
       "path contains a symlink or non-directory", there("m/file.txt")},
      {"PATCH", "path=m/file.txt", R"({"destination":"../file.txt"})", 400, "path cannot escape the workspace root",
       there("m/file.txt")},
  };
  // Each success must answer a revision greater than the previous success's. Refusals do not move
  // this mark.
  std::uint64_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + " " + c.body);
    // PUT-DIR is only a label in the table: it is sent as PUT to the directory route.
    const std::string method = c.method == "PUT-DIR" ? "PUT" : c.method;
    const std::string route = c.method == "PUT-DIR" ? "/api/fs/directory" : "/api/fs/entry";
    HttpAnswer answer = call(method, route + (c.query.empty() ? "" : "?" + c.query), c.body);
    EXPECT_EQ(answer.result_int(), c.status) << answer.body();
    if (c.status == 200) {
      nlohmann::json j = json_of(answer);
      EXPECT_EQ(j["path"], c.answer);
      EXPECT_GT(j["revision"].get<std::uint64_t>(), last);
      last = j["revision"];
    } else {
      EXPECT_EQ(answer.body(), error_body(c.answer));
    }
    // The disk check runs after refusals too, so a refused case that still changed something is
    // caught.
    EXPECT_TRUE(c.disk());
  }
}

TEST_F(WorkspaceFiles, AFolderFlippedToALinkNeverLeadsOut) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const fs::path w = workspace();
  const fs::path flip = w / "flip";
  write(w / "flipreal/secret.txt", "inside");
  write(canary() / "flipcanary/secret.txt", "canary");
  std::atomic<bool> stop = false;
  // Swaps `flip` between a real folder and a link to the canary, atomically by rename.
  std::thread flipper([&] {
    const fs::path real = w / "flip-real-tmp";
    const fs::path link = w / "flip-link-tmp";
    while (!stop) {
      std::error_code ignored;
      fs::create_directories(real, ignored);
      write(real / "secret.txt", "inside");
      // Each pass tries to put a real folder at flip, then a link to the canary. When the link
      // cannot replace what is at flip by rename, flip is removed first, so it is briefly absent.
      std::rename(real.c_str(), flip.c_str());
      fs::remove_all(link, ignored);
      fs::create_symlink(canary() / "flipcanary", link, ignored);
      fs::remove_all(real, ignored);
      if (::rename(link.c_str(), flip.c_str()) != 0) {
        fs::remove_all(flip, ignored);
        std::rename(link.c_str(), flip.c_str());
      }
      // Yields so request threads get time between swaps.
      std::this_thread::yield();
    }
  });
  // The save and delete answers are ignored. Their effect is checked after the loop, on the
  // canary, where no write may land.
  for (int i = 0; i < 1000; ++i) {
    HttpAnswer got = call("GET", "/api/fs/file?path=flip/secret.txt");
    EXPECT_EQ(got.body().find("canary"), std::string::npos) << got.body();
    HttpAnswer stat = call("GET", "/api/fs/stat?path=flip/secret.txt");
    if (stat.result_int() == 200) {
      // A stat that succeeds must be of the inside file, whose text "inside" is 6 bytes, never the
      // canary's.
      EXPECT_EQ(json_of(stat)["size"], 6);
    }
    call("PUT", "/api/fs/file?path=flip/secret.txt", R"({"content":"written"})");
    call("DELETE", "/api/fs/entry?path=flip/secret.txt");
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(read(canary() / "flipcanary/secret.txt"), "canary");
  EXPECT_EQ(read(canary() / "secret.txt"), "canary");
  std::size_t count = 0;
  // Counts every entry under the canary. A file created or removed there through the link would
  // change the expected three.
  for (auto it = fs::recursive_directory_iterator(canary()); it != fs::recursive_directory_iterator(); ++it) ++count;
  EXPECT_EQ(count, 3u);  // secret.txt, flipcanary, flipcanary/secret.txt
}

// The change stream's batches up to the one naming `path`, which comes within `limit`.
std::vector<nlohmann::json> batches_until(WsClient& events, const std::string& path, std::chrono::seconds limit) {
  // Each read waits only for the time left before the shared deadline, so the whole search is
  // bounded by limit. A closed stream or a timeout ends it.
  std::vector<nlohmann::json> batches;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::variant<WsMessage, WsEnd> got =
        events.read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!std::holds_alternative<WsMessage>(got)) break;
    const nlohmann::json message = nlohmann::json::parse(std::get<WsMessage>(got).data, nullptr, false);
    // Messages of any other type are skipped. The returned list includes the batch naming path.
    if (message.value("type", "") != "files") continue;
    batches.push_back(message["batch"]);
    for (const auto& change : message["batch"]["changes"]) {
      if (change["path"] == path) return batches;
    }
  }
  // On timeout the test is marked failed, but the batches seen so far are still returned for the
  // caller's checks.
  ADD_FAILURE() << "no batch named " << path;
  return batches;
}

TEST_F(WorkspaceFiles, ASavesEchoCarriesTheSavedRevisionAndNoTemporary) {
  TempDir dir;
  // A folder the save makes is told as that folder alone: this one is there from the start.
  fs::create_directories(dir / "w/deep/er");
  // A separate app, so its stream carries only this test's saves and not changes made by the
  // shared tests.
  AppProcess app({(dir / "w").string(), "--no-open"});
  ASSERT_TRUE(app.started()) << app.err();
  auto save = [&](const std::string& path, const std::string& content) {
    const HttpAnswer answer = http_call("127.0.0.1", app.port(),
                                        {.method = "PUT",
                                         .target = "/api/fs/file?path=" + path,
                                         .headers = {{"Origin", "http://localhost:" + std::to_string(app.port())},
                                                     {"Content-Type", "application/json"}},
                                         .body = nlohmann::json{{"content", content}}.dump()});
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return nlohmann::json::parse(answer.body())["revision"].get<std::string>();
  };
  // Connected before the probe, so the probe's echo cannot be missed.
  auto events = WsClient::connect("127.0.0.1", app.port(), "/api/events/stream");
  // The watcher may start after the app answers: a probe's echo says it is watching.
  ASSERT_TRUE(eventually(
      [&] {
        save("probe.txt", "p");
        while (true) {
          std::variant<WsMessage, WsEnd> got = events->read(500ms);
          if (!std::holds_alternative<WsMessage>(got)) return false;
          if (std::get<WsMessage>(got).data.find("probe.txt") != std::string::npos) return true;
        }
      },
      30s));
  // A new file, then an edit of it and of a file in a folder: each echo names the saved file with
  // the revision its save answered, and never the temporary the save renamed over it.
  for (const std::string path : {"notes.txt", "notes.txt", "deep/er/page.md"}) {
    SCOPED_TRACE(path);
    // The process id makes the content differ from any earlier run's.
    const std::string revision = save(path, "text of " + path + " " + std::to_string(::getpid()));
    std::vector<nlohmann::json> batches = batches_until(*events, path, 20s);
    ASSERT_FALSE(batches.empty());
    for (const nlohmann::json& batch : batches) {
      for (const auto& change : batch["changes"]) {
        // Every batch up to the one naming the file is checked, so an echo of a temporary that
        // arrived earlier is caught too.
        EXPECT_EQ(change["path"].get<std::string>().find(".zorvane-"), std::string::npos) << batch.dump();
        if (change["path"] != path) continue;
        // The echoed revision must equal the one the save answered, not one from a later or
        // earlier state.
        EXPECT_EQ(change.value("revision", ""), revision) << batch.dump();
        EXPECT_EQ(change["entry"]["kind"], "file");
      }
    }
  }
}

TEST_F(WorkspaceFiles, AKilledWorkerIsRestartedAndAnInterruptLeavesNoWorker) {
  TempDir dir;
  fs::create_directories(dir / "w");
  AppProcess app({(dir / "w").string(), "--no-open"});
  ASSERT_TRUE(app.started()) << app.err();
  // Matches only a worker whose command line names this test's workspace, so the shared app's
  // worker is ignored. Returns 0 when none runs.
  auto worker_pid = [&]() -> pid_t {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read(entry.path() / "cmdline");
      if (cmdline.find("file-watcher-worker") != std::string::npos &&
          cmdline.find((dir / "w").string()) != std::string::npos) {
        return static_cast<pid_t>(std::stoi(name));
      }
    }
    return 0;
  };
  // The sixth worker never starts.
  for (int kill = 1; kill <= 5; ++kill) {
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = worker_pid()) != 0; }, 20s)) << app.err();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return worker_pid() != pid; }, 20s));
  }
  // After the fifth kill the app reports that it gave up, and it keeps serving.
  EXPECT_TRUE(app.wait_for_err("File watcher worker stopped after 5 attempts; workspace APIs remain available", 20s))
      << app.err();
  EXPECT_NE(app.err().find("File watcher worker failed: worker exited with signal: 9 (SIGKILL)"), std::string::npos)
      << app.err();
  // The tree is still served after the worker gave up, here with no Origin header.
  EXPECT_EQ(http_call("127.0.0.1", app.port(), {.target = "/api/fs/tree"}).result_int(), 200);
  // No worker is left running for this workspace.
  EXPECT_EQ(worker_pid(), 0);
}

TEST_F(WorkspaceFiles, ASaveThatDiesPartWayLeavesTheOldFileWhole) {
  TempDir dir;
  fs::create_directories(dir / "w");
  // 300000 bytes of 'o' is the content that must survive the failed save.
  const std::string old(300000, 'o');
  write(dir / "w/kept.txt", old);
  // 512 blocks: the app dies (SIGXFSZ) writing the 1 MiB temporary, long before its rename.
  AppProcess app({(dir / "w").string(), "--no-open"}, {}, std::nullopt, 512);
  ASSERT_TRUE(app.started()) << app.err();
  // A body of about 1 MiB of 'n', larger than the file-size limit lets the app write.
  const std::string body = nlohmann::json{{"content", std::string(1 << 20, 'n')}}.dump();
  try {
    http_call("127.0.0.1", app.port(),
              {.method = "PUT",
               .target = "/api/fs/file?path=kept.txt",
               .headers = {{"Origin", "http://localhost:" + std::to_string(app.port())},
                           {"Content-Type", "application/json"}},
               .body = body});
  } catch (const std::exception&) {
    // The connection ends with the app: no answer comes.
  }
  EXPECT_EQ(app.wait_exit(), std::nullopt);  // ended by the signal
  // The old file is whole, so the interrupted write never replaced it.
  EXPECT_EQ(read(dir / "w/kept.txt"), old);
}

TEST_F(WorkspaceFiles, AnInterruptedAppLeavesNoWorker) {
  ASSERT_TRUE(app_->started()) << app_->err();
  // Counts the workers whose command line names the shared workspace.
  auto workers = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read(entry.path() / "cmdline");
      count += cmdline.find("file-watcher-worker") != std::string::npos &&
               cmdline.find(workspace().string()) != std::string::npos;
    }
    return count;
  };
  // Exactly one worker runs for the shared app before it is interrupted.
  ASSERT_TRUE(eventually([&] { return workers() == 1; }, 20s)) << app_->err();
  // Interrupting the shared app ends it with status 0.
  EXPECT_EQ(app_->interrupt(), 0);
  // The worker has gone within 20 s of the app ending.
  EXPECT_TRUE(eventually([&] { return workers() == 0; }, 20s));
}

}  // namespace
}  // namespace zorvane::test::workspace_files
