// The 30-second bounds of sessions, through the real `zorvane app`: a child that never answers is
// listed not ready after the readiness wait, and a forwarded request to a silent child fails.

#include "app_client.hpp"
#include "test_support/build_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::test {
namespace {

using json = nlohmann::json;

// The replay config runs the child script with an extra environment variable, and its recording
// file is empty. Opening still succeeds with ready false, the session stays listed, and a request
// forwarded to the child gets 502.
TEST(SessionsSlow, ASilentChildIsListedNotReadyAndItsControlsFailAfterTheBound) {
  TempDir dir;
  const std::string script = (source_dir() / "tests/app/stand_ins/replay_child.py").string();
  write_file(dir / "root/silent.replay.toml",
             "recording = \"s.bin\"\ncommand = [\"env\", \"STANDIN_SILENT=1\", \"python3\", \"" + script + "\"]\n");
  write_file(dir / "root/s.bin", "");
  // STANDIN_DIR is set to the temporary directory; the second test reads start- files back from
  // that directory.
  AppProcess app({(dir / "root").string(), "--no-open"},
                 {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}, {"STANDIN_DIR", dir.path().string()}});
  ASSERT_TRUE(app.started()) << app.err();
  // This call returns only after the readiness wait ends, so it takes the full bound.
  HttpAnswer opened = http_call("127.0.0.1", app.port(),
                                {.method = "POST",
                                 .target = "/api/recordings/open",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"source":"silent.replay.toml"})"});
  ASSERT_EQ(opened.result_int(), 200) << opened.body();
  const json info = json::parse(opened.body());
  EXPECT_EQ(info["ready"], false);
  HttpAnswer listed = http_call("127.0.0.1", app.port(), {.target = "/api/sessions"});
  // A session that never became ready is still listed, as the only entry.
  EXPECT_EQ(json::parse(listed.body()).size(), 1u);
  HttpAnswer control =
      http_call("127.0.0.1", app.port(), {.target = "/sessions/" + info["id"].get<std::string>() + "/replay/info"});
  EXPECT_EQ(control.result_int(), 502);
  // Only the prefix is checked, since the rest of the message depends on how the forwarded request
  // failed.
  EXPECT_TRUE(control.body().starts_with(R"({"error":"world request failed: )")) << control.body();
}

TEST(PreviewsSlow, ADevServerThatNeverServesItsEntryIsStoppedAfterTheBound) {
  TempDir dir;
  const std::filesystem::path site = dir / "root/site";
  // The package.json dependency and the empty index.html make site/index.html a preview entry the
  // app starts a dev server for.
  write_file(site / "package.json", R"({"devDependencies":{"vite":"^5"}})");
  write_file(site / "index.html", "");
  // Pages off: the stand-in answers 404 for the entry.
  write_file(site / "standin.env", "STANDIN_PAGES=\n");
  std::filesystem::create_directories(site / "node_modules/.bin");
  // The symlink puts the shim at the project-local binary path under node_modules/.bin.
  std::filesystem::create_symlink(source_dir() / "tests/app/stand_ins/vite_shim.py", site / "node_modules/.bin/vite");
  AppProcess app({(dir / "root").string(), "--no-open"},
                 {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}, {"STANDIN_DIR", dir.path().string()}});
  ASSERT_TRUE(app.started()) << app.err();
  HttpAnswer opened = http_call("127.0.0.1", app.port(),
                                {.method = "POST",
                                 .target = "/api/web-previews",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"path":"site/index.html"})"});
  // The preview request itself waits out the bound and then fails with 502.
  EXPECT_EQ(opened.result_int(), 502);
  EXPECT_TRUE(opened.body().starts_with(R"({"error":"Vite did not serve / within 30 seconds)")) << opened.body();
  std::optional<pid_t> leader;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The shim writes a start- file holding its pid into the temporary directory. If several
    // exist, the last one iterated wins.
    if (entry.path().filename().string().starts_with("start-")) leader = json::parse(read_file(entry.path()))["pid"];
  }
  ASSERT_TRUE(leader);
  // Signal 0 sends nothing and only tests whether the process exists, so a nonzero return means
  // the recorded leader is gone.
  EXPECT_NE(::kill(*leader, 0), 0);
  // A preview that failed to start leaves no session behind.
  EXPECT_EQ(http_call("127.0.0.1", app.port(), {.target = "/api/sessions"}).body(), "[]");
}

}  // namespace
}  // namespace zorvane::test
