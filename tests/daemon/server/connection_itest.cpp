// Clients that send several frames in one write: the daemon answers each in turn, and frames that
// follow an attach request in the same write reach the terminal stream.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "daemon_fixture.hpp"
#include "json/codec.hpp"
#include "terminal_stream_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;
using daemon::server::test::StreamClient;

// Builds one wire frame as the encoded header for this kind and payload length followed by the
// payload bytes, so several frames can be joined into a single write.
std::string frame(protocol::FrameKind kind, std::string_view payload) {
  const auto header = protocol::encode_frame_header(kind, payload.size());
  return std::string(header.data(), header.size()) + std::string(payload);
}

// Encodes a request as compact JSON inside a JSON frame, bypassing RawConnection::send so that
// several requests can share one write.
std::string request_frame(const std::string& id, protocol::RequestBody body) {
  const protocol::Request request{id, std::move(body)};
  return frame(protocol::FrameKind::Json, json::to_compact(request));
}

class ConnectionTest : public DaemonFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ConnectionTest, RequestsSentInOneWriteAreAnsweredInOrder) {
  RawConnection connection(paths.socket());
  connection.send_bytes(request_frame("hello-1", protocol::Hello::current("pipelined", "0")) +
                        request_frame("beat-1", protocol::method::Heartbeat{}) +
                        request_frame("status-1", protocol::method::Status{}) +
                        request_frame("beat-2", protocol::method::Heartbeat{}));
  // Answers must arrive in the order the frames were written. A missing answer stops the test at
  // that id, and an error answer fails it.
  for (const std::string id : {"hello-1", "beat-1", "status-1", "beat-2"}) {
    const std::optional<protocol::Response> answer = connection.receive();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->request_id, id);
    EXPECT_NE(answer->kind(), "error") << id;
  }
}

TEST_F(ConnectionTest, InputSentWithTheAttachRequestReachesTheTerminal) {
  // The terminal is created over a separate client, so the raw connection below starts fresh and
  // must send its own hello before the attach.
  const protocol::RuntimeDescriptor created =
      daemon_api::client::DaemonClient::connect(paths)
          .request(protocol::CreateTerminalRequest{temp.path().string(), "pipelined", std::nullopt, 24, 80})
          .runtime;
  protocol::AttachTerminalRequest attach;
  attach.runtime_id = created.runtime_id;
  RawConnection connection(paths.socket());
  // The marker is computed by the shell, so the echo of the typed line does not count.
  connection.send_bytes(request_frame("hello-1", protocol::Hello::current("pipelined", "0")) +
                        request_frame("attach-1", protocol::RequestBody{attach}) +
                        frame(protocol::FrameKind::TerminalBytes, "echo typed-$((40+2))\r"));
  // The duplicated descriptor lets StreamClient own and close its copy while RawConnection keeps
  // its own, both reading the same socket.
  StreamClient client(util::UniqueFd(::dup(connection.fd())));
  EXPECT_TRUE(client.expect().is("hello-1"));
  EXPECT_TRUE(client.expect().is("attach-1"));
  EXPECT_FALSE(client.until_output("typed-42").empty());
}

}  // namespace
}  // namespace zorvane::test
