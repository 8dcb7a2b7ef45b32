// Finding Node.js and npm on PATH, on folders laid out as installations.

#include "sandbox/node_root.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;
using zorvane::test::ScopedEnv;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// Sets up an npm link whose target sits in a folder with no surrounding npm installation, then
// checks the PATH lookups against it and against an empty PATH folder.
TEST(NodeRoot, LookupsFollowLinksAndNeedAWholeInstallation) {
  TempDir dir;
  write_file(dir / "opt/nodejs/bin/node", "");
  fs::create_directories(dir / "usr/local/bin");
  fs::create_symlink(dir / "opt/nodejs/bin/node", dir / "usr/local/bin/node");
  // The lookup follows the link to opt/nodejs/bin/node, and the expected root is the folder above
  // that bin folder, not the folder holding the link.
  EXPECT_EQ(node_root_for_path(dir / "usr/local/bin/node"), dir / "opt/nodejs");
  // A path that does not exist gives no root, and so does the filesystem root.
  EXPECT_EQ(node_root_for_path(dir / "missing/node"), std::nullopt);
  EXPECT_EQ(node_root_for_path("/"), std::nullopt);

  write_file(dir / "broken/lib/bin/npm-cli.js", "");
  fs::create_directories(dir / "broken/bin");
  fs::create_symlink(dir / "broken/lib/bin/npm-cli.js", dir / "broken/bin/npm");
  // The relative entry comes first. The expected error names the link's target, so the lookup must
  // get past that entry and follow the link found in the absolute folder.
  ScopedEnv env("PATH", "relative:" + (dir / "broken/bin").string());
  EXPECT_EQ(
      expect_error<util::Error>([] { resolve_npm_cli(); }),
      "npm executable does not belong to a complete npm installation: " + (dir / "broken/lib/bin/npm-cli.js").string());
  // A PATH folder that does not exist gives the not-found message, not the incomplete-installation
  // one.
  env.set("PATH", (dir / "nothing").string());
  EXPECT_EQ(expect_error<util::Error>([] { resolve_npm_cli(); }),
            "workspace has package-lock.json, but npm was not found in PATH");
  // With only that folder on PATH, even sh is not found.
  EXPECT_EQ(resolve_program("sh"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::sandbox
