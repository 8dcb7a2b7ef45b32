/*
 * Tests the control configuration file and the websocket endpoint derived from it. Each fixture
 * test works in a fresh temporary directory whose run and state roots feed DaemonPaths. It then
 * calls configure, configuration or disconnect and checks the record returned, the JSON written,
 * file modes and error texts. The endpoint test maps control URLs and connection ids to websocket
 * addresses.
 */
#include "daemon/control/config.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zorvane::daemon::control {
namespace {

using test::expect_error;

// Two bytes over the 24-character minimum that configure enforces below.
const std::string kToken = "tok_0123456789abcdef012345";  // 26 bytes

class ControlConfigFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::from_roots(dir / "run", dir / "state");

  mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission bits, special bits included, and drops the file type.
    return st.st_mode & 07777;
  }
};

TEST_F(ControlConfigFile, ConfigureWritesTheNormalisedRecordPrivately) {
  // Scheme and host are lowercased; the default port 443, the query, the fragment and the trailing
  // slashes are dropped; and the label is trimmed to laptop.
  ControlConfig written = configure(paths, "HTTPS://Example.com:443/base//?q#f", kToken, "  laptop \n", "conn-1");
  EXPECT_EQ(written, (ControlConfig{"https://example.com/base", kToken, "conn-1", "laptop"}));
  // The record is written as two-space indented JSON in a fixed key order, with a closing newline.
  EXPECT_EQ(test::read_file(paths.control()),
            "{\n  \"url\": \"https://example.com/base\",\n  \"token\": \"" + kToken +
                "\",\n  \"connection_id\": \"conn-1\",\n  \"label\": \"laptop\"\n}\n");
  EXPECT_EQ(mode_of(paths.control()), 0600);
  EXPECT_EQ(mode_of(paths.state_dir()), 0700);
  EXPECT_EQ(configuration(paths), written);
}

TEST_F(ControlConfigFile, ConnectionIdComesFromTheArgumentThenTheFileThenANewUuid) {
  // With no id given, a fresh v4 UUID is made; the next call reuses the one in the file, and a
  // given id replaces it.
  const ControlConfig first = configure(paths, "https://a.example", kToken, "one");
  EXPECT_TRUE(util::is_lower_hyphenated_v4(first.connection_id)) << first.connection_id;
  EXPECT_EQ(configure(paths, "https://a.example", kToken, "two").connection_id, first.connection_id);
  EXPECT_EQ(configure(paths, "https://a.example", kToken, "three", "given").connection_id, "given");
  EXPECT_EQ(configuration(paths)->connection_id, "given");
}

TEST_F(ControlConfigFile, ConfigureRefusesBeforeWritingAnything) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { configure(paths, "http://example.com", kToken, "x"); },
       "control URL must use HTTPS (HTTP is allowed only for localhost)"},
      {[&] { configure(paths, "https://u@example.com", kToken, "x"); }, "control URL cannot contain credentials"},
      {[&] { configure(paths, "https://example.com", std::string(23, 't'), "x"); },
       "control token must contain at least 24 characters"},
      {[&] { configure(paths, "https://example.com", kToken, " \t\u00a0"); }, "connection label cannot be empty"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(expect_error<util::Error>(call), text);
  // None of the refused calls created the state directory, so validation comes before any write.
  EXPECT_FALSE(std::filesystem::exists(paths.state_dir()));
  // 24 bytes pass, surrounding spaces included and kept.
  const std::string padded = " " + std::string(22, 't') + " ";
  // One space, 22 t and one space make 24 characters: the spaces count and stay in the token.
  EXPECT_EQ(configure(paths, "https://example.com", padded, "x").token, padded);
}

TEST_F(ControlConfigFile, AnUnreadableFileBlocksConfigureButNotDisconnect) {
  test::write_file(paths.control(), "{not json");
  // configure reads any existing file first, so a malformed one makes it fail.
  const std::string configured = expect_error<util::Error>([&] { configure(paths, "https://e.x", kToken, "l"); });
  EXPECT_TRUE(configured.starts_with("failed to read control configuration: ")) << configured;
  EXPECT_TRUE(
      expect_error<util::Error>([&] { configuration(paths); }).starts_with("failed to read control configuration: "));
  // A record without a label is refused as well.
  test::write_file(paths.control(), R"({"url":"https://e.x/","token":"t","connection_id":"c"})");
  EXPECT_TRUE(
      expect_error<util::Error>([&] { configuration(paths); }).starts_with("failed to read control configuration: "));
  // disconnect removes even an unreadable file and answers true, then answers false once no file
  // is left.
  EXPECT_TRUE(disconnect(paths));
  EXPECT_FALSE(disconnect(paths));
  EXPECT_EQ(configuration(paths), std::nullopt);
}

TEST_F(ControlConfigFile, ExtraKeysAreIgnoredOnReading) {
  test::write_file(paths.control(), R"({"url":"https://e.x/","token":"t","connection_id":"c","label":"l","more":1})");
  // The stored URL comes back as written, trailing slash included, with no normalisation on
  // reading.
  EXPECT_EQ(configuration(paths), (ControlConfig{"https://e.x/", "t", "c", "l"}));
}

TEST(WebsocketEndpoint, KeepsHostPortAndBasePathAndEncodesTheId) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://example.com", "abc", "wss://example.com/v1/instances/abc/connect"},
      {"https://example.com/", "abc", "wss://example.com/v1/instances/abc/connect"},
      {"https://example.com:8443/base/", "abc", "wss://example.com:8443/base/v1/instances/abc/connect"},
      {"http://127.0.0.1:7000", "abc", "ws://127.0.0.1:7000/v1/instances/abc/connect"},
      {"http://[::1]:7000", "abc", "ws://[::1]:7000/v1/instances/abc/connect"},
      {"https://example.com", "../../admin?x#y", "wss://example.com/v1/instances/..%2F..%2Fadmin%3Fx%23y/connect"},
      {"https://example.com", "..", "wss://example.com/v1/instances/%2E%2E/connect"},
  };
  // Each case keeps host, port and base path, maps https to wss and http to ws, and
  // percent-encodes the id so that slashes, query and fragment signs or a bare .. stay inside one
  // path segment.
  for (const auto& [url, id, endpoint] : cases) EXPECT_EQ(websocket_endpoint(url, id), endpoint) << url << " " << id;
  EXPECT_EQ(expect_error<util::Error>([] { websocket_endpoint("http://example.com", "x"); }),
            "control URL must use HTTPS (HTTP is allowed only for localhost)");
}

}  // namespace
}  // namespace zorvane::daemon::control
