// Reading live artifacts from a worker played in-process: the request line, the header's checks,
// the body's digest, nothing after the body, and the retries that end in the last failure.

#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/artifacts.hpp"
#include "async/runtime.hpp"
#include "scripted_worker.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace zorvane::app::agent_sessions {
namespace {

namespace fs = std::filesystem;

// The id the worker is asked for; the request-line check at the end of each row expects it
// verbatim.
constexpr const char* kArtifact = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";

// One JSON line of metadata ended by a newline. The body bytes follow it directly on the same
// connection.
std::string header(const std::string& media_type, std::uint64_t size, const std::string& digest) {
  return nlohmann::json{{"media_type", media_type}, {"byte_size", size}, {"sha256", digest}}.dump() + "\n";
}

class LiveArtifacts : public testing::Test {
 protected:
  LiveArtifacts() {
    // Set before read() derives the socket path, so the socket sits inside the temporary folder.
    env_.set("XDG_RUNTIME_DIR", (dir_ / "xdg").string());
    fs::create_directories(dir_ / "agent");
    // The worker and read() both derive the socket from this one resolved path.
    agent_dir_ = fs::canonical(dir_ / "agent");
  }
  std::variant<LiveArtifact, std::string> read() {
    const fs::path socket = agent_runtime::socket_path(agent_dir_);
    return runtime_.block_on([socket](auto) { return read_worker_artifact_with_retry(socket, kArtifact); });
  }
  test::TempDir dir_;
  test::ScopedEnv env_;
  async::Runtime runtime_{2, 2};
  fs::path agent_dir_;
};

TEST_F(LiveArtifacts, AreCheckedAgainstTheirHeader) {
  const std::string png = "\x89PNG\r\n\x1a\nsmall image";
  const std::string digest = util::sha256_hex(png);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Exactly the limit is read. The over-limit row, one byte more, is refused.
  const std::string big(kMaxArtifactBytes, 'x');
  const struct {
    std::string name;
    std::string answer;
    // Each row's answer is written whole by the worker after it reads one request line.
    std::string failure;  // empty: read
  } rows[] = {
      {"png", header("image/png", png.size(), digest) + png, ""},
      {"svg is read (the handler refuses it)", header("image/svg+xml", png.size(), digest) + png, ""},
      {"64 MiB", header("image/png", big.size(), util::sha256_hex(big)) + big, ""},
      {"error without message",
       R"({"type":"error"})"
       "\n",
       "live artifact is unavailable"},
      {"error with message",
       R"({"type":"error","message":"not found"})"
       "\n",
       "not found"},
      {"empty", header("image/png", 0, digest), "live artifact is empty"},
      {"over 64 MiB", header("image/png", kMaxArtifactBytes + 1, digest), "live artifact exceeds the 64 MiB limit"},
      {"wrong digest", header("image/png", png.size(), util::sha256_hex("other")) + png,
       "live artifact digest mismatch"},
      {"upper-case digest", header("image/png", png.size(), upper) + png, "live artifact digest mismatch"},
      {"short body", header("image/png", png.size() + 1, digest) + png, "live artifact body read failed: "},
      // A worker closes the connection after the bytes: more is refused, whether it came in the
      // header's read or after the body.
      {"a byte more", header("image/png", png.size(), digest) + png + "x",
       "live artifact is followed by unexpected bytes"},
      {"a frame after the body", header("image/png", png.size(), digest) + png + R"({"type":"ready"})" + "\n",
       "live artifact is followed by unexpected bytes"},
      {"not JSON", "nope\n", "invalid live artifact header: "},
      {"not a header",
       R"({"media_type":"image/png"})"
       "\n",
       "invalid live artifact metadata: "},
  };
  for (const auto& row : rows) {
    // Each row gets its own worker. It answers every connection with the same bytes, so failing
    // rows fail on every retry.
    ScriptedWorker worker(agent_dir_, "s1", [&row](WorkerPeer& peer, int) {
      peer.read_line();
      peer.write(row.answer);
    });
    // this-> is needed because the local variable shadows the member read().
    std::variant<LiveArtifact, std::string> read = this->read();
    if (row.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<LiveArtifact>(read)) << row.name << ": " << std::get<std::string>(read);
      const LiveArtifact& artifact = std::get<LiveArtifact>(read);
      // Only the 64 MiB row carries the big body; every other successful row carries the small
      // png.
      EXPECT_EQ(artifact.bytes.size(), row.name == "64 MiB" ? big.size() : png.size()) << row.name;
      EXPECT_EQ(worker.connections(), 1) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << row.name;
      // rfind at 0 is a prefix test. Failures ending in ": " carry a detail after the fixed text.
      EXPECT_EQ(std::get<std::string>(read).rfind(row.failure, 0), 0u)
          << row.name << ": " << std::get<std::string>(read);
      // Every failure is tried five times.
      EXPECT_EQ(worker.connections(), 5) << row.name;
    }
    // The first line the worker read is the request, as compact JSON with type and artifact_id.
    EXPECT_EQ(worker.lines().at(0), std::string(R"({"type":"read_artifact","artifact_id":")") + kArtifact + R"("})");
  }
  // The media type must match exactly, lower case included. svg is read above but is not a served
  // type.
  EXPECT_TRUE(is_served_image_type("image/webp"));
  EXPECT_FALSE(is_served_image_type("image/svg+xml"));
  EXPECT_FALSE(is_served_image_type("image/PNG"));
}

// No ScriptedWorker is made here, so nothing listens at the socket.
TEST_F(LiveArtifacts, AWorkerThatIsGoneFailsToConnect) {
  const std::variant<LiveArtifact, std::string> read = this->read();
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read).rfind("failed to connect to session worker: ", 0), 0u)
      << std::get<std::string>(read);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
