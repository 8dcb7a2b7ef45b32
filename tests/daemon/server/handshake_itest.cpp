// The handshake rules of the daemon's public socket, against the real daemon. Every case also
// checks that a second, well-behaved client is served all along.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "daemon_fixture.hpp"

#include <sys/socket.h>

#include <chrono>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;

// Each test starts a daemon of its own, keeps the id it reports and opens a welcomed bystander
// connection before the case runs, so the bystander already exists when a misbehaving connection
// arrives.
class HandshakeTest : public DaemonFixture {
 protected:
  void SetUp() override {
    // Kept so that a welcome can be checked against the id that start's status reported.
    daemon_id = start().daemon_id;
    // Built in place because RawConnection comes by value from welcomed(); an empty optional would
    // mean SetUp never got this far.
    bystander.emplace(welcomed());
  }
  void expect_bystander_served() {
    // The distinct request id "bystander" ties the answer to this request; exchange fails the test
    // if the connection is no longer usable.
    const protocol::Response answer = bystander->exchange(protocol::method::Heartbeat{}, "bystander");
    EXPECT_EQ(answer.kind(), "heartbeat");
  }
  // Gives null both when no answer came (the daemon closed) and when the answer is not an error,
  // so one ASSERT_NE covers both cases.
  static const protocol::ErrorResponse* error_of(const std::optional<protocol::Response>& answer) {
    return answer ? std::get_if<protocol::ErrorResponse>(&answer->body) : nullptr;
  }

  std::string daemon_id;
  std::optional<RawConnection> bystander;
};

TEST_F(HandshakeTest, WelcomeAgreesOnVersionSevenWithinTheClientsRange) {
  RawConnection connection(paths.socket());
  // The range 5..9 contains 7, so the daemon must choose 7 rather than either bound; "hello-1" is
  // the request id hello() sends.
  std::optional<protocol::Response> answer = connection.hello(5, 9);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, "hello-1");
  const auto* welcome = std::get_if<protocol::Welcome>(&answer->body);
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->protocol_version, 7);
  EXPECT_EQ(welcome->daemon_id, daemon_id);
  EXPECT_EQ(welcome->daemon_version, "0.1.3");
  // Compared as an ordered vector, so the daemon's capability order is part of what is checked.
  EXPECT_EQ(welcome->capabilities,
            (std::vector<std::string>{"run_catalog", "run_source_catalog_id", "unix_terminals"}));
  // The connection then serves requests.
  EXPECT_EQ(connection.exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
}

TEST_F(HandshakeTest, VersionRangesWithoutSevenAreRefusedAndClosed) {
  // One range lies wholly above 7 and the other wholly below it; both must get the same refusal.
  for (const auto& [minimum, maximum] : {std::pair<std::uint16_t, std::uint16_t>{8, 9}, {1, 6}}) {
    RawConnection connection(paths.socket());
    std::optional<protocol::Response> answer = connection.hello(minimum, maximum);
    const protocol::ErrorResponse* error = error_of(answer);
    ASSERT_NE(error, nullptr) << minimum << ".." << maximum;
    EXPECT_EQ(answer->request_id, "hello-1");
    EXPECT_EQ(error->code, "incompatible_protocol");
    EXPECT_EQ(error->message, "client and daemon protocol versions do not overlap");
    // receive gives nothing only on a close; a daemon that stayed silent would hit the read
    // time-out and fail the test instead.
    EXPECT_FALSE(connection.receive()) << "the connection must be closed";
  }
  expect_bystander_served();
}

TEST_F(HandshakeTest, FirstRequestOtherThanHelloIsRefusedAndClosed) {
  RawConnection connection(paths.socket());
  // Status is a valid request, but it arrives before any hello.
  connection.send(protocol::Request{"status-1", protocol::method::Status{}});
  std::optional<protocol::Response> answer = connection.receive();
  const protocol::ErrorResponse* error = error_of(answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(answer->request_id, "status-1");
  EXPECT_EQ(error->code, "handshake_required");
  EXPECT_EQ(error->message, "hello must be the first request");
  EXPECT_FALSE(connection.receive());
  expect_bystander_served();
}

TEST_F(HandshakeTest, SecondHelloIsRefusedButTheConnectionStaysUsable) {
  RawConnection connection = welcomed();
  // Sent on a connection that welcomed() has already greeted, so this is a second hello.
  connection.send(protocol::Request{"again", protocol::Hello::current("server-test", "0")});
  std::optional<protocol::Response> answer = connection.receive();
  const protocol::ErrorResponse* error = error_of(answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(answer->request_id, "again");
  EXPECT_EQ(error->code, "already_connected");
  EXPECT_EQ(error->message, "hello is only valid as the first request");
  // Unlike the other refusals, this one leaves the connection open and able to serve requests.
  EXPECT_EQ(connection.exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
}

TEST_F(HandshakeTest, SilentClientIsDroppedAfterFourSecondsWithoutAByte) {
  const auto started = std::chrono::steady_clock::now();
  RawConnection silent(paths.socket());
  // Meanwhile others are served.
  expect_bystander_served();
  RawConnection other = welcomed();
  EXPECT_EQ(other.exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");

  char byte;
  // A bare recv of one byte: 0 means an orderly close with nothing sent, and a positive count
  // means the daemon answered a client that never spoke.
  const ssize_t count = ::recv(silent.fd(), &byte, 1, 0);
  EXPECT_EQ(count, 0) << "expected a close without any byte";
  // The bound is 3.5 s rather than 4 s, which leaves a margin for timing between accept and the
  // start of this clock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  expect_bystander_served();
}

TEST_F(HandshakeTest, ClientThatLeavesBeforeHelloDoesNotDisturbTheDaemon) {
  { RawConnection gone(paths.socket()); }
  {
    RawConnection half(paths.socket());
    // Bytes that start a frame but end early, and then the connection closes as the scope ends.
    half.send_bytes(std::string("\x00\x00\x01", 3));  // a frame cut short
  }
  expect_bystander_served();
}

}  // namespace
}  // namespace zorvane::test
