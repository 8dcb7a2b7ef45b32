// `desktop`: the folder becomes a run root through the daemon, then a stand-in desktop app starts.

#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "user_world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Outcome;

// Each test gets a fresh user world with a "work" and an "app" folder under its root; TearDown
// stops whatever daemon the commands started.
class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(world_.root() / "work");
    // canonical resolves symlinks in the world root, so work_ has the form the run-roots list
    // prints and the tests can search for work_ followed by a newline.
    work_ = fs::canonical(world_.root() / "work");
    fs::create_directories(world_.root() / "app");
  }
  void TearDown() override { world_.stop_daemon(); }

  // Runs the given binary inside the user world; a process that ended without an exit code, such
  // as one killed by a signal, reports status -1.
  Outcome zorvane(const fs::path& program, const std::vector<std::string>& args, const test::Env& env = {}) {
    const util::Output output = world_.program(program, args, env).output();
    return {output.status.code().value_or(-1), output.stdout_data, output.stderr_data};
  }

  // A desktop app that writes how many arguments it got, then stays a moment like a window would.
  fs::path stand_in_app(const fs::path& path) const {
    // The script writes its argument count into the marker, so a launch that passed any argument
    // leaves different text and app_started stays false; mode 0700 makes it executable.
    test::write_file(path, "#!/bin/sh\necho \"started with $# arguments\" > \"" + marker().string() + "\"\nsleep 1\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  fs::path marker() const { return world_.root() / "app-started"; }
  // Polls until the marker holds exactly the zero-argument line; the existence check comes first
  // so an absent file is never read.
  bool app_started() const {
    return eventually(
        [&] { return fs::exists(marker()) && test::read_file(marker()) == "started with 0 arguments\n"; });
  }

  // Asks the real binary for the registered run roots, one path per line, as the searches below
  // expect.
  std::string roots() { return zorvane(zorvane::test::zorvane_bin(), {"runs", "list"}).out; }

  test::UserWorld world_;
  fs::path work_;
};

TEST_F(Desktop, IndexesTheFolderThenStartsTheConfiguredAppWithoutArguments) {
  const fs::path app = stand_in_app(world_.root() / "app" / "desktop");
  const Outcome opened =
      zorvane(zorvane::test::zorvane_bin(), {"desktop", work_.string()}, {{"ZORVANE_DESKTOP_BIN", app}});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "");
  EXPECT_EQ(opened.err, "");
  EXPECT_TRUE(app_started());
  // The path must appear followed by a newline, so a longer path that merely starts with it does
  // not count.
  EXPECT_NE(roots().find(work_.string() + "\n"), std::string::npos) << roots();

  // Again on a folder already registered: still fine, still opens.
  fs::remove(marker());
  EXPECT_EQ(zorvane(zorvane::test::zorvane_bin(), {"desktop", work_.string()}, {{"ZORVANE_DESKTOP_BIN", app}}).status,
            0);
  EXPECT_TRUE(app_started());
}

// Registering happens before the app is looked up: the launch fails, yet "runs list" still shows
// the folder.
TEST_F(Desktop, AMissingAppFailsAfterTheFolderWasRegistered) {
  const Outcome empty =
      zorvane(zorvane::test::zorvane_bin(), {"desktop", work_.string()}, {{"ZORVANE_DESKTOP_BIN", ""}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: ZORVANE_DESKTOP_BIN does not point to a file: \n");
  EXPECT_NE(roots().find(work_.string() + "\n"), std::string::npos) << "the root stays registered";

  const Outcome folder =
      zorvane(zorvane::test::zorvane_bin(), {"desktop", work_.string()}, {{"ZORVANE_DESKTOP_BIN", work_}});
  EXPECT_EQ(folder.err, "Error: ZORVANE_DESKTOP_BIN does not point to a file: " + work_.string() + "\n");

  // A folder that does not exist fails on resolution, and the error carries the OS message with
  // its code.
  const Outcome unresolved = zorvane(zorvane::test::zorvane_bin(), {"desktop", "no/such/folder"});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_EQ(unresolved.err,
            "Error: failed to resolve desktop workspace 'no/such/folder': No such file or directory (os error 2)\n");
}

// The app is searched for beside the running executable; a copy of the binary named "Zorvane" is
// skipped as the program itself, so the command fails until a "zorvane-desktop" script sits next
// to it.
TEST_F(Desktop, FindsTheAppBesideTheExecutableButNeverTheExecutableItself) {
  // A copy of the program named like the app: the first candidate is the program itself.
  const fs::path self = world_.root() / "app" / "Zorvane";
  fs::copy_file(zorvane::test::zorvane_bin(), self);
  // No ZORVANE_DESKTOP_BIN is given to these runs, so only the search beside the executable can
  // find an app.
  const Outcome missing = zorvane(self, {"desktop", work_.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: could not find the Zorvane desktop app; set ZORVANE_DESKTOP_BIN to its executable\n");
  EXPECT_FALSE(fs::exists(marker()));

  stand_in_app(world_.root() / "app" / "zorvane-desktop");
  const Outcome found = zorvane(self, {"desktop", work_.string()});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_TRUE(app_started());
}

}  // namespace
}  // namespace zorvane
