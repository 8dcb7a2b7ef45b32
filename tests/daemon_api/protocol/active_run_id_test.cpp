/*
 * Tests active_run_id_for_file. The id is "active:" followed by the sha256 hex of the file's
 * canonical path, so a symlinked or ".."-containing spelling gives the same id. A path that does
 * not resolve is hashed exactly as passed, even when relative.
 */
#include "daemon_api/protocol/active_run_id.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::protocol {
namespace {

namespace fs = std::filesystem;

TEST(ActiveRunId, HashesTheCanonicalPathOrThePathAsPassed) {
  zorvane::test::TempDir dir;
  const fs::path real = dir / "real" / "run.json";
  zorvane::test::write_file(real, "{}");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string canonical = fs::canonical(real).string();

  EXPECT_EQ(active_run_id_for_file(dir / "link" / "run.json"), "active:" + util::sha256_hex(canonical));
  EXPECT_EQ(active_run_id_for_file(dir / "real" / ".." / "real" / "run.json"), "active:" + util::sha256_hex(canonical));
  EXPECT_EQ(active_run_id_for_file("relative/gone/run.json"), "active:" + util::sha256_hex("relative/gone/run.json"));
  // Invalid UTF-8 is hashed as U+FFFD.
  EXPECT_EQ(active_run_id_for_file("/gone/\xff/run.json"), "active:" + util::sha256_hex("/gone/\xef\xbf\xbd/run.json"));
  const std::string id = active_run_id_for_file(real);
  // 7 characters of "active:" plus 64 hex digits of sha256.
  EXPECT_EQ(id.size(), 7u + 64u);
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
