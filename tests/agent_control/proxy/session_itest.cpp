#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "proxy_fixture.hpp"
#include "test_support/eventually.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
namespace error_code = protocol::error_code;

using SessionTest = ProxyFixture;

TEST_F(SessionTest, RefusedHandshakesAreAnsweredAndClosedWithoutReachingTheDaemon) {
  { RawConnection closes_at_once(proxy->socket_file()); }
  const std::string token = this->token();
  std::string same_length = token;
  same_length.back() = same_length.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    protocol::RequestBody first;
    std::string code;
    std::string message;
  };
  auto hello_with = [](std::optional<std::string> offered) {
    protocol::Hello hello = protocol::Hello::current("proxy-test", "9.9");
    hello.auth_token = std::move(offered);
    return hello;
  };
  const std::string unauthorized = "agent control token is missing or invalid";
  const Case cases[] = {
      {"status first", protocol::method::Status{}, std::string(error_code::kHandshakeRequired),
       "hello must be the first request"},
      {"no token", hello_with(std::nullopt), std::string(error_code::kUnauthorized), unauthorized},
      {"empty token", hello_with(""), std::string(error_code::kUnauthorized), unauthorized},
      {"one character more", hello_with(token + "0"), std::string(error_code::kUnauthorized), unauthorized},
      {"wrong, same length", hello_with(same_length), std::string(error_code::kUnauthorized), unauthorized},
  };
  for (const Case& c : cases) {
    RawConnection connection(proxy->socket_file());
    connection.send(protocol::Request{"first-1", c.first});
    const std::optional<protocol::Response> answer = connection.receive();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->request_id, "first-1") << c.what;
    EXPECT_EQ(error_code_of(*answer), c.code) << c.what;
    EXPECT_EQ(std::get<protocol::ErrorResponse>(answer->body).message, c.message) << c.what;
    EXPECT_FALSE(connection.receive()) << c.what << ": the connection is closed";
  }
  EXPECT_FALSE(fs::exists(paths.socket())) << "no daemon was contacted, so none was started";
}

TEST_F(SessionTest, TheCapabilityHoldsStatusAndOnlyTheProxysOwnKinds) {
  start();
  daemon_api::client::DaemonClient direct = daemon_api::client::DaemonClient::connect(paths);
  const protocol::RuntimeDescriptor terminal = direct.request(protocol::CreateTerminalRequest{temp.path()}).runtime;
  RawConnection client = welcomed_client();
  EXPECT_EQ(client.exchange(protocol::method::Status{}, "s1").kind(), "status");

  const std::pair<const char*, protocol::RequestBody> refused[] = {
      {"second hello", protocol::Hello::current("again", "1")},
      {"list_runtimes", protocol::method::ListRuntimes{}},
      {"list_runs", protocol::method::ListRuns{}},
      {"register_run", protocol::RegisterRunRequest{"r", "/tmp/run.json", protocol::ProcessTarget{1, 0}, {}}},
      {"unregister_run", protocol::UnregisterRunRequest{"r", std::nullopt}},
      {"create_terminal", protocol::CreateTerminalRequest{temp.path()}},
      {"launch_agent", protocol::LaunchAgentRequest{"t", nlohmann::ordered_json::object(), {}, {}}},
      {"agent_command", protocol::AgentCommandRequest{terminal.runtime_id, {{"type", "interrupt"}}}},
      {"attach_terminal", protocol::AttachTerminalRequest{terminal.runtime_id}},
      {"replace_daemon", protocol::ReplaceDaemonRequest{}},
      {"stop daemon", protocol::StopRequest{protocol::StopTarget{protocol::StopDaemon{}}}},
      {"stop run", protocol::StopRequest{protocol::StopTarget{protocol::StopRun{"active:x"}}}},
      {"stop of a runtime that is no child",
       protocol::StopRequest{protocol::StopTarget{protocol::StopRuntime{terminal.runtime_id}}}},
  };
  for (const auto& [what, body] : refused) {
    const protocol::Response answer = client.exchange(body, what);
    EXPECT_EQ(error_code_of(answer), error_code::kForbidden) << what;
  }
  EXPECT_EQ(client.exchange(protocol::method::Status{}, "s2").kind(), "status") << "the session went on";
  EXPECT_EQ(direct.request(daemon_api::protocol::method::ListRuntimes{}).runtimes.size(), 1u)
      << "the test's terminal lives on";
  EXPECT_EQ(stop(), 0) << "the daemon was never stopped through the proxy";
}

TEST_F(SessionTest, UnreadableRequestsEndTheSessionUnansweredAndOthersAreStillServed) {
  start();
  const std::string unknown_method = R"({"request_id":"u1","method":"no_such_method","params":{}})";
  std::string too_large(protocol::kFrameHeaderSize, '\0');
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(protocol::kMaxFramePayload + 1));
  std::memcpy(too_large.data(), &length, 4);
  too_large[4] = static_cast<char>(protocol::FrameKind::Json);
  const std::pair<const char*, std::string> cases[] = {
      {"unknown method",
       std::string(protocol::encode_frame_header(protocol::FrameKind::Json, unknown_method.size()).data(),
                   protocol::kFrameHeaderSize) +
           unknown_method},
      {"garbage frame", std::string("\0\0\0\2\x7fxx", 7)},
      {"16 MiB + 1", too_large},
  };
  for (const auto& [what, bytes] : cases) {
    RawConnection client = welcomed_client();
    client.send_bytes(bytes);
    EXPECT_FALSE(client.receive()) << what;
    RawConnection other = welcomed_client();
    EXPECT_EQ(other.exchange(protocol::method::Status{}).kind(), "status") << what;
  }
}

TEST_F(SessionTest, APeerOfAnotherUserIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Even with every directory and the socket open to others, the peer check refuses.
  for (const fs::path& dir : {temp.path(), agent, agent / "runtime"}) ::chmod(dir.c_str(), 0755);
  ::chmod(proxy->socket_file().c_str(), 0666);
  const std::string token = this->token();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    try {
      RawConnection connection(proxy->socket_file(), std::chrono::seconds(10));
      protocol::Hello hello = protocol::Hello::current("foreign", "1");
      hello.auth_token = token;
      try {
        connection.send(protocol::Request{"h", hello});
      } catch (const std::exception&) {
        // Closed before the hello went out: unanswered all the same.
      }
      char byte = 0;
      const ssize_t got = ::read(connection.fd(), &byte, 1);
      // A close with the hello unread arrives as a reset.
      ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : got > 0 ? 12 : 13);
    } catch (...) {
      ::_exit(11);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connection, 12: answered, 13: read failed";
}

TEST_F(SessionTest, ShutdownClosesOpenSessionsAndRefusesNewClients) {
  start();
  RawConnection open = welcomed_client();
  proxy->shutdown();
  EXPECT_FALSE(open.receive()) << "the open session was closed";
  EXPECT_FALSE(can_connect(proxy->socket_file()));
  EXPECT_TRUE(fs::exists(proxy->socket_file())) << "the file stays until the handle is dropped";
  proxy->shutdown();
}

}  // namespace
}  // namespace zorvane::test
