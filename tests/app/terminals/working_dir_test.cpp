// Where a new terminal starts: inside the app root only.

#include "app/terminals/working_dir.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::app::terminals {
namespace {

namespace stdfs = std::filesystem;

TEST(ResolveCwd, KeepsTerminalsInsideTheRoot) {
  test::TempDir dir;
  // The root sits under the canonical temp path, so returned paths compare equal as strings. "out"
  // is a symlink to the root's parent.
  const stdfs::path root = stdfs::canonical(dir.path()) / "root";
  stdfs::create_directories(root / "sub");
  stdfs::create_directory_symlink(dir.path(), root / "out");
  // The lambda renders a refusal as its numeric status and message, or otherwise the resolved
  // path.
  auto refused = [&](std::optional<std::string> cwd) {
    auto resolved = resolve_cwd(root, cwd);
    if (auto* refusal = std::get_if<CwdRefusal>(&resolved))
      return std::to_string(static_cast<int>(refusal->status)) + " " + refusal->message;
    return std::get<stdfs::path>(resolved).string();
  };
  // No directory and an empty one both resolve to the root itself.
  EXPECT_EQ(refused(std::nullopt), root.string());
  EXPECT_EQ(refused(""), root.string());
  EXPECT_EQ(refused("sub"), (root / "sub").string());
  EXPECT_EQ(refused((root / "sub").string()), (root / "sub").string());
  EXPECT_EQ(refused("../"), "403 terminal directory must be inside the app root");
  // A symlink leading out of the root is refused like "../".
  EXPECT_EQ(refused("out"), "403 terminal directory must be inside the app root");
  // A directory that does not exist gets 400, not 403.
  EXPECT_TRUE(refused("missing").starts_with("400 invalid terminal directory: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace zorvane::app::terminals
