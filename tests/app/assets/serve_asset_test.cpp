/*
 * Checks how embedded UI files are found, typed, cached and served. content_type and serve_asset
 * are tested on single files, find on a small sorted table, static_response on choosing between a
 * file, the app page and 404s, and the replay responses on rewriting the player page under a
 * session prefix. The last two tests read the generated ui_files() and replay_files() tables and
 * check their order, digests and contents.
 */
#include "app/assets/serve_asset.hpp"
#include "test_support/build_paths.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zorvane::app::assets {
namespace {

namespace field = boost::beast::http;

constexpr const char* kNoUi = "Not found. Build the UI with `npm run build` in app/ to serve it here.";

// A table as the generator writes it: sorted by path.
const std::vector<EmbeddedFile>& sample() {
  // In ascending byte order of path, as the generated tables are. It is static so find returns the
  // same pointer across calls, which the backslash check compares.
  static const std::vector<EmbeddedFile> files = {
      {"assets/index-CtJHw_Fi.js", {}, "main();"},
      {"assets/player-DFHz9MU3.glb", {}, "glTF"},
      {"index.html", {}, "<html><head><title>Zorvane</title></head><body><div id=\"root\"></div></body></html>"},
  };
  return files;
}

TEST(ContentType, FollowsTheTextAfterTheLastDot) {
  // The type follows the text after the last dot, matched case-sensitively. "a/b.c.js" gives "js",
  // "INDEX.HTML" matches nothing, and "html" has no dot, so it is taken whole and counts as HTML.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.c.js", "text/javascript"},
      {"x.css", "text/css"},
      {"x.json", "application/json"},
      {"x.js.map", "application/json"},
      {"x.svg", "image/svg+xml"},
      {"x.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff2"},
      {"f.woff2", "font/woff2"},
      {"m.glb", "application/octet-stream"},
      {"INDEX.HTML", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"html", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(ServeAsset, CachesHashedFilesForAYearAndEverythingElseNot) {
  const EmbeddedFile file{"x", {}, "bytes"};
  // Only paths starting with "assets/" get the one-year immutable header, even the bare "assets/".
  // "assets" without the slash does not.
  const std::pair<const char*, const char*> cases[] = {
      {"assets/index-CtJHw_Fi.js", "public, max-age=31536000, immutable"},
      {"assets/", "public, max-age=31536000, immutable"},
      {"assets", "no-cache"},
      {"index.html", "no-cache"},
      {"sdk/three.js", "no-cache"},
  };
  for (const auto& [path, cache] : cases) {
    http::Response response = serve_asset(path, file);
    EXPECT_EQ(response.result(), http::Status::ok);
    EXPECT_EQ(response[field::field::cache_control], cache) << path;
    EXPECT_EQ(response.body(), "bytes");
  }
}

TEST(FindEmbedded, MakesBackslashesSlashesAndNormalisesNothingElse) {
  // Backslash becomes slash, so both spellings return the same entry pointer. Leading slashes,
  // "./", "..", case and empty paths are not rewritten, so they miss.
  EXPECT_NE(find(sample(), "assets\\index-CtJHw_Fi.js"), nullptr);
  EXPECT_EQ(find(sample(), "assets\\index-CtJHw_Fi.js"), find(sample(), "assets/index-CtJHw_Fi.js"));
  for (const char* path : {"/index.html", "./index.html", "INDEX.html", "assets/../index.html", "", "zzz"}) {
    EXPECT_EQ(find(sample(), path), nullptr) << path;
  }
}

TEST(StaticResponse, ServesFilesThePageForAppPathsAnd404sForTheRest) {
  struct Case {
    const char* path;
    unsigned status;
    const char* type;
    const char* body_start;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<html>"},
      {"//index.html", 200, "text/html; charset=utf-8", "<html>"},
      {"/assets/index-CtJHw_Fi.js", 200, "text/javascript", "main();"},
      {"/assets/player-DFHz9MU3.glb", 200, "application/octet-stream", "glTF"},
      {"/runs/42", 200, "text/html; charset=utf-8", "<html>"},
      {"/api", 200, "text/html; charset=utf-8", "<html>"},
      {"/api/nothing-here", 404, "text/plain; charset=utf-8", "API route not found"},
      {"/runs/report.final", 404, "text/plain; charset=utf-8", kNoUi},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", kNoUi},
  };
  // Leading slashes are dropped and "/" serves index.html. A path whose last segment has no dot,
  // such as "/runs/42" or "/api", gets the page. A path under "/api/" gets the API 404, and a
  // dotted name missing from the table gets the build hint.
  for (const Case& c : cases) {
    http::Response response = static_response(sample(), c.path);
    EXPECT_EQ(response.result_int(), c.status) << c.path;
    EXPECT_EQ(response[field::field::content_type], c.type) << c.path;
    EXPECT_TRUE(response.body().starts_with(c.body_start)) << c.path << ": " << response.body();
  }
  // Without a page, an app path has nothing to show either.
  EXPECT_EQ(static_response({}, "/runs/42").body(), kNoUi);
}

TEST(ReplayResponses, InsertOneBaseAfterTheFirstHeadWhateverTheTrailingSlashes) {
  // The 0xFF byte is not valid UTF-8. The second <head> checks that only the first one gets a base
  // tag.
  const std::vector<EmbeddedFile> player = {
      {"index.html", {}, "<html><head><title>p</title></head><head></head>\xff</html>"},
      {"sdk/input.js", {}, "input"},
  };
  // Trailing slashes of the prefix are trimmed and one is added, giving "/sessions/s1/" for all
  // three prefixes. The base goes after the first <head> on a new indented line, and the stray
  // byte comes back as the UTF-8 replacement character.
  const std::string expected =
      "<html><head>\n    <base href=\"/sessions/s1/\" /><title>p</title></head><head></head>\xEF\xBF\xBD</html>";
  for (const char* prefix : {"/sessions/s1", "/sessions/s1/", "/sessions/s1///"}) {
    http::Response page = replay_index_response(player, prefix);
    EXPECT_EQ(page.result(), http::Status::ok);
    EXPECT_EQ(page[field::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page.find(field::field::cache_control), page.end());
    EXPECT_EQ(page.body(), expected) << prefix;
  }
  // An empty prefix yields a base of "/". A page with no <head> is served unchanged.
  EXPECT_TRUE(replay_index_response(player, "").body().find("<base href=\"/\" />") != std::string::npos);
  const std::vector<EmbeddedFile> headless = {{"index.html", {}, "<p>no head</p>"}};
  EXPECT_EQ(replay_index_response(headless, "/s").body(), "<p>no head</p>");
  http::Response missing = replay_index_response({}, "/s");
  EXPECT_EQ(missing.result(), http::Status::not_found);
  EXPECT_EQ(missing.body(), "Replay UI assets are missing. Restore app/replay-ui.");

  // Asset paths may start with a slash. An empty path returns the first table entry's raw bytes,
  // here index.html without a base tag.
  EXPECT_EQ(replay_asset_response(player, "/sdk/input.js").body(), "input");
  EXPECT_EQ(replay_asset_response(player, "sdk/input.js")[field::field::cache_control], "no-cache");
  EXPECT_EQ(replay_asset_response(player, "").body(), player[0].data);
  http::Response absent = replay_asset_response(player, "main.js");
  EXPECT_EQ(absent.result(), http::Status::not_found);
  EXPECT_EQ(absent.body(), "Replay UI asset not found");
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GeneratedTable, HoldsEveryFileOfItsFolderInByteOrderWithItsDigest) {
  // The browser UI's build output, which the table takes through the build's stamp.
  const std::filesystem::path folder = zorvane::test::in_build("src/app/assets/app-ui");
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) on_disk.insert(entry.path().lexically_relative(folder).generic_string());
  }
  std::set<std::string> embedded;
  std::string_view previous;
  for (const EmbeddedFile& file : ui_files()) {
    // previous starts empty, which sorts below every non-empty path. The strict comparison also
    // fails on a duplicate path.
    EXPECT_LT(previous, file.path);
    previous = file.path;
    embedded.insert(std::string(file.path));
    const std::string bytes = read_whole(folder / std::string(file.path));
    // Compared whole, not printed: the bundle runs to hundreds of kilobytes.
    EXPECT_TRUE(file.data == bytes) << file.path << " differs from the build output";
    EXPECT_EQ(file.sha256, util::Sha256().update(bytes).finish()) << file.path;
  }
  // Equal sets mean the table has no file more or less than the build folder.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("index.html"));

  // The page shell names its hashed script and stylesheet by absolute paths, and nothing else
  // may load from another host.
  const std::string page(find(ui_files(), "index.html")->data);
  // Group 2 is the asset path without its leading slash, and group 3 is the extension. Each
  // referenced asset must be in the table, and both a script and a stylesheet must be referenced.
  const std::regex reference(R"re((src|href)="/(assets/index-[A-Za-z0-9_-]+\.(js|css))")re");
  std::set<std::string> kinds;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    kinds.insert((*it)[3]);
    EXPECT_TRUE(embedded.contains((*it)[2])) << (*it)[2];
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"css", "js"}));
  EXPECT_NE(page.find("<title>Zorvane</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
  // No "://" anywhere means the page holds no absolute URL to any host.
  EXPECT_EQ(page.find("://"), std::string::npos) << "the page names another host";
}

TEST(ReplayTable, HoldsThePlayerAndItsLocalModulesAndNamesNoOtherHost) {
  std::set<std::string> paths;
  std::string_view previous;
  for (const EmbeddedFile& file : replay_files()) {
    EXPECT_LT(previous, file.path);
    previous = file.path;
    paths.insert(std::string(file.path));
    // No build folder is read here, so the digest is checked against the entry's own data.
    EXPECT_EQ(file.sha256, util::Sha256().update(file.data).finish()) << file.path;
  }
  for (const char* path : {"index.html", "main.js", "renderers/default.js", "sdk/input.js", "sdk/three.js",
                           "styles.css", "vendor/three.module.min.js", "vendor/lucide.js"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  const std::string page(find(replay_files(), "index.html")->data);
  // The import map points at the vendored copies under ./ui/, so the player loads these libraries
  // from the local server.
  EXPECT_NE(page.find(R"("three": "./ui/vendor/three.module.min.js")"), std::string::npos);
  EXPECT_NE(page.find(R"("lucide": "./ui/vendor/lucide.js")"), std::string::npos);
  EXPECT_EQ(page.find("://"), std::string::npos) << "the page names another host";
  EXPECT_NE(page.find("<title>Quorvix Local Runtime</title>"), std::string::npos);

  const std::pair<const char*, const char*> served[] = {
      {"main.js", "text/javascript"},
      {"styles.css", "text/css"},
      {"index.html", "text/html; charset=utf-8"},
      {"vendor/lucide.js", "text/javascript"},
  };
  // Unlike hashed UI assets, each of these comes back with no-cache as well as its type.
  for (const auto& [path, type] : served) {
    http::Response response = replay_asset_response(replay_files(), path);
    EXPECT_EQ(response.result(), http::Status::ok) << path;
    EXPECT_EQ(response[field::field::content_type], type) << path;
    EXPECT_EQ(response[field::field::cache_control], "no-cache") << path;
  }
}

}  // namespace
}  // namespace zorvane::app::assets
