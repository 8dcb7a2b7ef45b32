/*
 * Tests the handoff protocol between a source daemon and its replacement over Unix stream sockets.
 * It covers line I/O with a 16 MiB limit and a UTF-8 check, descriptor passing with SCM_RIGHTS,
 * the ready and commit lines, manifest validation and JSON, the private socket path, and the token
 * pipe. The Exchange tests run the replacement in a std::async thread while the test body plays
 * the source. Each side blocks reading the line the other writes next, so their call orders must
 * mirror each other. Failures are compared by their exact error text.
 */
#include "daemon/handoff/descriptor_passing.hpp"
#include "daemon/handoff/line_io.hpp"
#include "daemon/handoff/manifest.hpp"
#include "daemon/handoff/replacement.hpp"
#include "daemon/handoff/source.hpp"
#include "daemon/handoff/token.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::daemon::handoff {
namespace {

// Connected stream pair whose UniqueFd members close on destruction; resetting one end makes reads
// on the other see end of stream.
struct SocketPair {
  util::UniqueFd a;
  util::UniqueFd b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
    // Only so that a broken test cannot hang: a busy machine may stall a side for seconds.
    set_io_timeouts(a.get(), std::chrono::seconds(60));
    set_io_timeouts(b.get(), std::chrono::seconds(60));
  }
};

// The text of the util::IoError that f throws, or "" when it throws none.
template <class F>
std::string failure_of(F&& f) {
  // Catches the util::Error base, so any derived error counts; other exception types propagate and
  // fail the test.
  try {
    f();
  } catch (const util::Error& error) {
    return error.what();
  }
  return "";
}

void send_raw(int fd, std::string_view bytes) {
  // Requires the whole buffer to go out in a single send call.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// F_GETFD fails on a closed descriptor, so a non-negative result means the number is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(LineIo, ReadsOneLineAtATimeAndTrimsOnlyItsEnd) {
  SocketPair pair;
  // read_line returns everything up to and including the first newline, "\r\n" included. trim_line
  // strips only trailing whitespace, so the leading space of " validated" stays. The unterminated
  // "rest" is never returned: once the writer closes, the next read fails.
  send_raw(pair.a.get(), "tok \r\n validated\nrest");
  const std::string first = read_line(pair.b.get());
  EXPECT_EQ(first, "tok \r\n");
  EXPECT_EQ(trim_line(first), "tok");
  EXPECT_EQ(trim_line(read_line(pair.b.get())), " validated");
  pair.a.reset();
  EXPECT_EQ(failure_of([&] { read_line(pair.b.get()); }), "daemon replacement stream closed");
}

TEST(LineIo, AcceptsExactly16MiBBeforeTheNewline) {
  SocketPair pair;
  // The first line is exactly kMaxLineBytes, so with its newline the read returns kMaxLineBytes +
  // 1; the second is one byte longer and is refused. A socket buffer cannot hold 16 MiB, so the
  // writer needs its own thread to block in while the reader drains it.
  const std::string limit(kMaxLineBytes, 'x');
  // Joined however the reads end (a thread left running would end the test program).
  std::jthread writer([&] {
    write_line(pair.a.get(), limit);
    write_line(pair.a.get(), limit + "y");
  });
  EXPECT_EQ(read_line(pair.b.get()).size(), kMaxLineBytes + 1);
  EXPECT_EQ(failure_of([&] { read_line(pair.b.get()); }), "daemon replacement manifest is too large");
  pair.b.reset();  // lets the writer fail instead of blocking
  writer.join();
}

TEST(LineIo, RefusesLinesThatAreNotUtf8) {
  SocketPair pair;
  // 0xFF and 0xFE never occur in UTF-8; only some failure is required, not its text.
  send_raw(pair.a.get(), "\xff\xfe\n");
  EXPECT_NE(failure_of([&] { read_line(pair.b.get()); }), "");
}

TEST(DescriptorPassing, CarriesDescriptorsAfterALineWithoutLosingEither) {
  SocketPair pair;
  auto [r1, w1] = util::make_pipe();
  auto [r2, w2] = util::make_pipe();
  // The line goes first and the descriptors after it. read_line must stop at the newline without
  // consuming the descriptor message, or receive_rights would find nothing.
  write_line(pair.a.get(), "validated");
  const std::vector<int> fds = {r1.get(), r2.get()};
  send_descriptors(pair.a.get(), fds);
  EXPECT_EQ(read_line(pair.b.get()), "validated\n");
  std::vector<util::UniqueFd> received = receive_rights(pair.b.get(), 2);
  ASSERT_EQ(received.size(), 2u);
  // Descriptors arrive in send order, so received[1] is the read end of the second pipe. Closing
  // w2, its only write end, lets read_to_end reach end of file.
  util::write_all(w2.get(), "second");
  w2.reset();
  EXPECT_EQ(util::read_to_end(received[1].get()), "second");
  EXPECT_TRUE(::fcntl(received[0].get(), F_GETFD) & FD_CLOEXEC);
  // Asking for zero descriptors returns at once with none, without reading the socket.
  EXPECT_TRUE(receive_rights(pair.b.get(), 0).empty());
}

TEST(DescriptorPassing, RefusesAShortOrMissingDescriptorMessage) {
  SocketPair pair;
  auto [r1, w1] = util::make_pipe();
  const std::vector<int> one = {r1.get()};
  send_descriptors(pair.a.get(), one);
  // Counts the entries of /proc/self/fd, so that a descriptor received and not closed would show
  // up as one more.
  const auto open_count = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_count();
  // One descriptor was sent while three are required.
  EXPECT_EQ(failure_of([&] { receive_rights(pair.b.get(), 3); }), "expected 3 terminal descriptors");
  // The one that did arrive was closed again.
  EXPECT_EQ(open_count(), before);

  // A plain byte with no ancillary data where a descriptor message is expected.
  send_raw(pair.a.get(), "F");
  EXPECT_EQ(failure_of([&] { receive_rights(pair.b.get(), 1); }), "descriptor message is missing SCM_RIGHTS");
}

TEST(DescriptorPassing, SendFdsRefuses65BeforeSendingAnything) {
  SocketPair pair;
  // 65 copies of descriptor 0, one over the 64 limit. The MSG_DONTWAIT recv returning -1 shows
  // that nothing reached the peer.
  std::vector<int> fds(65, 0);
  EXPECT_EQ(failure_of([&] { send_fds(pair.a.get(), fds); }), "at most 64 terminals can be replaced at once");
  int pending = 0;
  EXPECT_EQ(::recv(pair.b.get(), &pending, sizeof pending, MSG_DONTWAIT), -1);
}

TEST(ReadyLine, IsWrittenSortedAndCheckedFieldByField) {
  {
    SocketPair pair;
    // The keys are written in alphabetical order: daemon_id, pid, state.
    report_ready(pair.a.get(), 4321, "id-1");
    EXPECT_EQ(read_line(pair.b.get()), "{\"daemon_id\":\"id-1\",\"pid\":4321,\"state\":\"ready\"}\n");
  }
  {
    SocketPair pair;
    // Unsorted keys, an unknown field and trailing whitespace are all accepted.
    send_raw(pair.a.get(), "{\"state\":\"ready\",\"pid\":7,\"daemon_id\":\"d\",\"more\":1} \n");
    const ReadyReport ready = wait_ready(pair.b.get());
    EXPECT_EQ(ready.pid, 7u);
    EXPECT_EQ(ready.daemon_id, "d");
  }
  // A state other than "ready" is reported first, even with a bad pid. A pid of -1, a pid of
  // 4294967296 (2^32) and a missing pid all count as omitted, as does a non-string daemon_id for
  // the identity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"starting","pid":-1})", "replacement daemon did not become ready"},
      {R"({"state":"ready","pid":-1,"daemon_id":"d"})", "replacement daemon omitted its PID"},
      {R"({"state":"ready","pid":4294967296,"daemon_id":"d"})", "replacement daemon omitted its PID"},
      {R"({"state":"ready","daemon_id":"d"})", "replacement daemon omitted its PID"},
      {R"({"state":"ready","pid":1})", "replacement daemon omitted its identity"},
      {R"({"state":"ready","pid":1,"daemon_id":5})", "replacement daemon omitted its identity"},
  };
  for (const auto& [line, text] : cases) {
    SocketPair pair;
    send_raw(pair.a.get(), line + "\n");
    EXPECT_EQ(failure_of([&] { wait_ready(pair.b.get()); }), text) << line;
  }
  SocketPair pair;
  send_raw(pair.a.get(), "not json\n");
  EXPECT_NE(failure_of([&] { wait_ready(pair.b.get()); }), "");
}

TEST(CommitLines, FailWithTheirOwnTextsOnAWrongLine) {
  SocketPair pair;
  // commit accepts this "owned" line, even with its trailing whitespace, and writes "committed\n"
  // to the peer.
  send_raw(pair.a.get(), "owned \r\n");
  commit(pair.b.get());
  EXPECT_EQ(read_line(pair.a.get()), "committed\n");

  // Each of the three calls consumes one line and fails with its own text.
  send_raw(pair.a.get(), "nope\nnope\nnope\n");
  EXPECT_EQ(failure_of([&] { commit(pair.b.get()); }), "replacement daemon did not acknowledge ownership");
  EXPECT_EQ(failure_of([&] { wait_commit(pair.b.get()); }), "source daemon did not commit replacement");
  EXPECT_EQ(failure_of([&] { wait_socket_released(pair.b.get()); }), "source daemon did not release its public socket");
}

TEST(Manifest, ValidatesVersionExpectationsAndSize) {
  // Unset expectations skip the version and protocol checks, and this daemon's own values pass the
  // default arguments.
  HandoffManifest ok;
  EXPECT_EQ(failure_of([&] { validate_manifest(ok); }), "");
  ok.expected_version = std::string(kOwnVersion);
  ok.expected_protocol = kOwnProtocol;
  EXPECT_EQ(failure_of([&] { validate_manifest(ok); }), "");

  struct Case {
    HandoffManifest manifest;
    std::string text;
  };
  // Each case is checked against version "0.1.3" and protocol 7. Case 0 fails on the manifest
  // format version, and case 1 mismatches both but reports the protocol. Case 2 mismatches the
  // version, and case 3 carries 65 terminals, over the 64 limit.
  std::vector<Case> cases(4);
  cases[0].manifest.version = 2;
  cases[0].text = "unsupported daemon handoff version 2";
  cases[1].manifest.expected_protocol = 6;
  cases[1].manifest.expected_version = "9.9.9";  // the protocol is checked first
  cases[1].text = "replacement protocol does not match";
  cases[2].manifest.expected_version = "0.1.4";
  cases[2].text = "replacement version does not match";
  cases[3].manifest.terminals.resize(65);
  cases[3].text = "handoff terminal limit exceeded";
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { validate_manifest(c.manifest, "0.1.3", 7); }), c.text);
  }
}

TEST(Manifest, RoundTripsCompactWithNullExpectations) {
  HandoffManifest manifest;
  manifest.source_version = "0.1.3";
  manifest.source_protocol = 7;
  manifest.terminals.resize(1);
  manifest.terminals[0].runtime_id = "r";
  // The compact form is one line with fields in a fixed order and null for unset expectations.
  // parse_manifest accepts it with trailing " \r\n".
  const std::string line = json::to_compact(manifest);
  EXPECT_TRUE(line.starts_with(R"({"version":1,"source_version":"0.1.3","source_protocol":7,)"
                               R"("expected_version":null,"expected_protocol":null,"catalog":{)"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(parse_manifest(line + " \r\n"), manifest);
  // A manifest missing its other required fields is refused.
  EXPECT_NE(failure_of([&] { parse_manifest(R"({"version":1})"); }), "");
}

TEST(PrivateSocketPath, FallsBackToTmpForLongRuntimeDirectories) {
  const std::filesystem::path shortdir = "/run/user/1000/zorvane/daemons/default";
  const auto path = private_socket_path(shortdir);
  EXPECT_EQ(path.parent_path(), shortdir);
  EXPECT_TRUE(path.filename().string().starts_with("replace-" + std::to_string(::getpid()) + "-"));
  // "replace--12345678.sock" is 22 bytes, to which the decimal pid is added, so the name's length
  // depends only on the pid.
  EXPECT_EQ(path.filename().string().size(),
            std::string("replace--12345678.sock").size() + std::to_string(::getpid()).size());

  // The name's length is fixed, so a directory can be sized to make the path 99 or 100 bytes.
  const std::size_t name = path.filename().string().size() + 1;
  // name counts the filename and its separating slash. "/" plus (99 - name - 1) 'd's plus that
  // gives a 99-byte path, which stays in the directory. The 100-byte variant moves the socket to
  // /tmp/zorvane-<euid>.
  const std::filesystem::path at99 = "/" + std::string(99 - name - 1, 'd');
  EXPECT_EQ(private_socket_path(at99).parent_path(), at99);
  const std::filesystem::path at100 = "/" + std::string(100 - name - 1, 'd');
  EXPECT_EQ(private_socket_path(at100).parent_path(), "/tmp/zorvane-" + std::to_string(::geteuid()));
}

TEST(TokenPipe, CarriesTheTokenOffTheCommandLine) {
  // The argument handed to the child must not contain the token itself, only a reference to the
  // pipe holding it.
  const TokenPipe pipe = TokenPipe::carrying("0b0e5d36-6f5a-4f3c-9a51-3c5d2b0f6b1a");
  const std::string argument = pipe.argument();
  EXPECT_EQ(argument.find("0b0e"), std::string::npos);
  // resolve_token reads the token from "fd:N" and closes N, as is_open then shows. Any other text
  // is returned as given, and a non-numeric fd fails.
  const int copy = ::fcntl(pipe.child_fd(), F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(resolve_token("fd:" + std::to_string(copy)), "0b0e5d36-6f5a-4f3c-9a51-3c5d2b0f6b1a");
  EXPECT_FALSE(is_open(copy));
  EXPECT_EQ(resolve_token("literal-token"), "literal-token");
  EXPECT_THROW(resolve_token("fd:x"), util::Error);
}

// Both ends of the exchange up to the commit, over a real private socket.
class Exchange : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The "run" directory does not exist yet. bind_private creates it with mode 0700 and the socket
  // with mode 0600, as the first exchange checks.
  std::filesystem::path path = dir / "run" / "replace-1-abcdef12.sock";
  std::string token = "5f1c1f0e-4bb4-4a53-8b1c-2c6f4b3f2d10";
};

TEST_F(Exchange, HandsOverManifestDescriptorsAndCommits) {
  const util::UniqueFd listener = bind_private(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  HandoffManifest manifest;
  manifest.source_version = "0.1.3";
  manifest.source_protocol = 7;
  manifest.terminals.resize(2);
  manifest.terminals[0].runtime_id = "a";
  manifest.terminals[1].runtime_id = "b";
  auto [r1, w1] = util::make_pipe();
  auto [r2, w2] = util::make_pipe();

  // The replacement's order: receive, restored, wait for the released socket, ready, wait for the
  // commit, owned. It mirrors the source's calls below.
  auto replacement = std::async(std::launch::async, [&] {
    // The trailing " \r" on the token still matches, so only the token's end is trimmed before
    // comparing.
    ReceivedHandoff received = receive(path, token + " \r");
    report_restored(received.connection.get());
    wait_socket_released(received.connection.get());
    report_ready(received.connection.get(), 99, "new-id");
    wait_commit(received.connection.get());
    report_owned(received.connection.get());
    return received;
  });
  // Accepting the connection removes the socket file, as the next check shows.
  Connection connection = accept_and_send_manifest(listener.get(), path, token, manifest);
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::vector<int> fds = {r1.get(), r2.get()};
  send_fds(connection.get(), fds);
  report_socket_released(connection.get());
  const ReadyReport ready = wait_ready(connection.get());
  commit(connection.get());
  EXPECT_EQ(ready.pid, 99u);
  EXPECT_EQ(ready.daemon_id, "new-id");

  ReceivedHandoff received = replacement.get();
  EXPECT_EQ(received.manifest, manifest);
  ASSERT_EQ(received.fds.size(), 2u);
  // Data written into the first pipe comes out of the first received descriptor, so they share one
  // pipe.
  util::write_all(w1.get(), "first");
  w1.reset();
  EXPECT_EQ(util::read_to_end(received.fds[0].get()), "first");
}

TEST_F(Exchange, RefusesAWrongTokenAndAReplacementThatRejectsTheManifest) {
  {
    const util::UniqueFd listener = bind_private(path);
    // The source refuses the wrong token and closes the connection, so the impostor sees the
    // stream close.
    auto impostor = std::async(std::launch::async, [&] { return failure_of([&] { receive(path, "guess"); }); });
    EXPECT_EQ(failure_of([&] { accept_and_send_manifest(listener.get(), path, token, HandoffManifest{}); }),
              "replacement daemon token mismatch");
    EXPECT_EQ(impostor.get(), "daemon replacement stream closed");
  }
  {
    const util::UniqueFd listener = bind_private(path);
    HandoffManifest manifest;
    // The replacement refuses a manifest that expects version "0.0.1" and closes, so the source
    // sees only the closed stream.
    manifest.expected_version = "0.0.1";
    auto replacement = std::async(std::launch::async, [&] { return failure_of([&] { receive(path, token); }); });
    EXPECT_EQ(failure_of([&] { accept_and_send_manifest(listener.get(), path, token, manifest); }),
              "daemon replacement stream closed");
    EXPECT_EQ(replacement.get(), "replacement version does not match");
  }
}

TEST_F(Exchange, ZeroTerminalsSendNoDescriptorMessage) {
  const util::UniqueFd listener = bind_private(path);
  auto replacement = std::async(std::launch::async, [&] {
    ReceivedHandoff received = receive(path, token);
    report_restored(received.connection.get());
    return received.fds.size();
  });
  Connection connection = accept_and_send_manifest(listener.get(), path, token, HandoffManifest{});
  // With no descriptors nothing is sent, and the replacement still completes its receive with zero
  // of them.
  send_fds(connection.get(), {});
  EXPECT_EQ(replacement.get(), 0u);
}

}  // namespace
}  // namespace zorvane::daemon::handoff
