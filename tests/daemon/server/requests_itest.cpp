// Requests after the handshake that the connection itself answers or refuses, and input that
// closes a connection; a second client is served throughout.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_fixture.hpp"

#include <string>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;

// Each test starts the daemon and opens a welcomed bystander connection, which later checks use to
// show that a misbehaving connection leaves other clients served.
class RequestsTest : public DaemonFixture {
 protected:
  void SetUp() override {
    start();
    // Held in an optional because the connection can only be made after start() has run in SetUp.
    bystander.emplace(welcomed());
  }
  // A heartbeat answered on the bystander shows the daemon still serves other connections.
  void expect_bystander_served() {
    EXPECT_EQ(bystander->exchange(protocol::method::Heartbeat{}, "bystander").kind(), "heartbeat");
  }
  std::optional<RawConnection> bystander;
};

// Builds a raw frame: a four-byte big-endian payload length, one kind byte, then the payload. For
// kind 9 and "{}" the bytes are 00 00 00 02 09 followed by the two characters; each cast keeps the
// low byte of its shift.
std::string frame(std::uint8_t kind, const std::string& payload) {
  std::string bytes;
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  bytes += static_cast<char>(length >> 24);
  bytes += static_cast<char>(length >> 16);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length);
  bytes += static_cast<char>(kind);
  return bytes + payload;
}

TEST_F(RequestsTest, MalformedInputClosesTheConnectionWithoutAnAnswer) {
  // Each case is a complete frame the daemon must reject by closing the connection. The size case
  // writes 0x01000001, that is 16,777,217, into the length field.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unknown frame kind", frame(9, "{}")},
      {"terminal bytes before any attach", frame(2, "ls\r")},
      {"terminal screen from a client", frame(3, "x")},
      {"not JSON", frame(1, "{not json")},
      {"unknown method", frame(1, R"({"request_id":"x","method":"reboot","params":{}})")},
      {"parameters of the wrong shape",
       frame(1, R"({"request_id":"x","method":"create_terminal","params":{"rows":"many"}})")},
      // Announces one byte more than a frame may carry; nothing after the header is needed.
      {"frame over 16 MiB", frame(1, "").replace(0, 4, std::string("\x01\x00\x00\x01", 4))},
  };
  // Each case gets a fresh connection, because the previous one is expected to be closed.
  for (const auto& c : cases) {
    RawConnection connection = welcomed();
    connection.send_bytes(c.bytes);
    // An empty receive means the connection closed without sending any answer.
    EXPECT_FALSE(connection.receive()) << c.what;
    expect_bystander_served();
  }
}

// All these requests are refused with an error code and message while the connection stays open
// for further requests.
TEST_F(RequestsTest, RequestsOnlyAProxyOrATerminalStreamServesAreRefusedOnAUsableConnection) {
  const struct {
    protocol::RequestBody body;
    const char* code;
    const char* message;
  } cases[] = {
      {protocol::RegisterAgentRunRequest{"/tmp/run.json"}, "scoped_capability_required",
       "request requires an agent control capability"},
      {protocol::UnregisterAgentRunRequest{"/tmp/run.json"}, "scoped_capability_required",
       "request requires an agent control capability"},
      {protocol::ConnectAgentEnvironmentRequest{}, "scoped_capability_required",
       "request requires an agent control capability"},
      {protocol::ReleaseAgentEnvironmentRequest{"c"}, "scoped_capability_required",
       "request requires an agent control capability"},
      {protocol::RefreshAgentTranscriptsRequest{}, "scoped_capability_required",
       "request requires an agent control capability"},
      {protocol::LaunchAgentRuntimeRequest{}, "unsupported_request",
       "launch_agent_runtime is only available through a scoped agent control capability"},
      {protocol::AgentRuntimeCommandRequest{"/tmp/agent", nlohmann::ordered_json::object()}, "unsupported_request",
       "agent_runtime_command is only available through a scoped agent control capability"},
      {protocol::ResizeTerminalRequest{24, 80}, "terminal_not_attached", "attach this connection to a terminal first"},
      {protocol::method::DetachTerminal{}, "terminal_not_attached", "attach this connection to a terminal first"},
  };
  RawConnection connection = welcomed();
  // Numbered request ids let a failed assertion name the case that broke.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "refused-" + std::to_string(n++);
    const protocol::Response answer = connection.exchange(c.body, id);
    const auto* error = std::get_if<protocol::ErrorResponse>(&answer.body);
    ASSERT_NE(error, nullptr) << id;
    EXPECT_EQ(error->code, c.code) << id;
    EXPECT_EQ(error->message, c.message) << id;
  }
  // Still usable after all of them.
  EXPECT_EQ(connection.exchange(protocol::method::Heartbeat{}, "last").kind(), "heartbeat");
}

// The second client's answer is read before the first's, so one client waiting for an answer does
// not hold up the other; the request ids show that the answers were not swapped.
TEST_F(RequestsTest, ConcurrentClientsEachGetTheirOwnAnswers) {
  RawConnection first = welcomed();
  RawConnection second = welcomed();
  first.send(protocol::Request{"first", protocol::method::Heartbeat{}});
  second.send(protocol::Request{"second", protocol::method::Heartbeat{}});
  const std::optional<protocol::Response> b = second.receive();
  const std::optional<protocol::Response> a = first.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->request_id, "first");
  EXPECT_EQ(b->request_id, "second");
}

}  // namespace
}  // namespace zorvane::test
