/*
 * Runs net::perform against a local HTTPS server whose answer for each path is shaped by files
 * placed next to the body: a redirect target, a status code, throttling, or a body sent with no
 * announced length. options() routes service.test:443 to that server on loopback and trusts only
 * its CA, so every request goes through real TLS. server_.requests() lists the method, path and
 * host of each request that reached the server. This lets the tests tell a refusal before sending
 * apart from one after it.
 */
#include "net/http.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/https_stand_in.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace zorvane::net {
namespace {

using test::expect_error;

class Https : public ::testing::Test {
 protected:
  // Every path the tests fetch by name is written here, before any request. A path with no file
  // answers 404.
  Https() {
    test::write_file(server_.root() / "hello.txt", "hello\n");
    test::write_file(server_.root() / "moved", "");
    test::write_file(server_.root() / "moved.redirect", "https://service.test/hello.txt");
    test::write_file(server_.root() / "plain", "");
    test::write_file(server_.root() / "plain.redirect", "http://service.test/hello.txt");
    test::write_file(server_.root() / "teapot", "short and stout");
    test::write_file(server_.root() / "teapot.status", "418");
    test::write_file(server_.root() / "slow", std::string(20000, 'x'));
    test::write_file(server_.root() / "slow.throttle", "1000");
    test::write_file(server_.root() / "unsized", std::string(20000, 'u'));
    test::write_file(server_.root() / "unsized.unsized", "");
    test::write_file(server_.root() / "relative", "");
    // The relative redirect carries a query string, which must survive resolution against the
    // request address.
    test::write_file(server_.root() / "relative.redirect", "hello.txt?from=relative");
  }

  // connect_to maps the test host name to the loopback port, so certificate checks still use
  // service.test. A test that changes the host must change this mapping too.
  RequestOptions options() const {
    RequestOptions out;
    out.ca_file = server_.ca_file();
    out.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(server_.port())};
    out.user_agent = "zorvane-test";
    return out;
  }

  // The server is built for the name service.test only. The wrong-name test relies on this.
  test::HttpsStandIn server_{{"service.test"}};
};

TEST_F(Https, AnswersWithStatusHeadersAndBodyThroughTheRedirectedConnection) {
  const Response response = perform({"GET", "https://service.test/hello.txt", {}, {}}, options());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "hello\n");
  // The header is looked up by its lowercase name.
  EXPECT_EQ(response.header("content-length"), "6");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"GET /hello.txt service.test"}));

  const Response teapot = perform({"GET", "https://service.test/teapot", {}, {}}, options());
  EXPECT_EQ(teapot.status_text(), "418 I'm a teapot");
  EXPECT_EQ(teapot.body, "short and stout");
  // A missing path comes back as a 404 response rather than as a TransportError.
  EXPECT_EQ(perform({"GET", "https://service.test/none", {}, {}}, options()).status_text(), "404 Not Found");
}

// By default a 302 is returned as it is. Once redirects are followed, a hop to plain http and a
// plain http start both throw.
TEST_F(Https, RedirectsAreOffByDefaultAndHttpsOnlyWhenFollowed) {
  EXPECT_EQ(perform({"GET", "https://service.test/moved", {}, {}}, options()).status, 302u);
  RequestOptions follow = options();
  follow.max_redirects = 10;
  EXPECT_EQ(perform({"GET", "https://service.test/moved", {}, {}}, follow).body, "hello\n");
  EXPECT_THROW(perform({"GET", "https://service.test/plain", {}, {}}, follow), TransportError);
  EXPECT_THROW(perform({"GET", "http://service.test/hello.txt", {}, {}}, follow), TransportError);
}

// Both refusals happen during the handshake, which is why the server records no request.
TEST_F(Https, ACertificateFromAnotherAuthorityOrForAnotherNameIsRefused) {
  RequestOptions foreign = options();
  test::TempDir other;
  foreign.ca_file = test::make_test_certificates(other.path(), {"service.test"}).ca_file;
  EXPECT_THROW(perform({"GET", "https://service.test/hello.txt", {}, {}}, foreign), TransportError);
  RequestOptions wrong_name = options();
  wrong_name.connect_to = {"elsewhere.test:443:127.0.0.1:" + std::to_string(server_.port())};
  EXPECT_THROW(perform({"GET", "https://elsewhere.test/hello.txt", {}, {}}, wrong_name), TransportError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Https, ProgressSeesTheBodyArriveAndCanAbort) {
  RequestOptions watched = options();
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  // The callback receives the bytes received so far and the announced length, if any.
  watched.progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    last = received;
    total = announced;
    return true;
  };
  EXPECT_EQ(perform({"GET", "https://service.test/slow", {}, {}}, watched).body.size(), 20000u);
  EXPECT_EQ(last, 20000u);
  EXPECT_EQ(total, 20000u);

  RequestOptions aborted = options();
  // Returning false stops the transfer, and the failure is reported as Aborted rather than
  // TimedOut.
  aborted.progress = [](std::uint64_t received, std::optional<std::uint64_t>) { return received < 3000; };
  try {
    perform({"GET", "https://service.test/slow", {}, {}}, aborted);
    ADD_FAILURE() << "no abort";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Aborted);
  }

  RequestOptions bounded = options();
  // The 300 ms limit covers the whole transfer, so the throttled body cannot finish within it.
  bounded.timeout = std::chrono::milliseconds(300);
  try {
    perform({"GET", "https://service.test/slow", {}, {}}, bounded);
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::TimedOut);
  }
}

TEST_F(Https, ARelativeRedirectIsTakenFromTheRequestsAddress) {
  RequestOptions follow = options();
  follow.max_redirects = 1;
  EXPECT_EQ(perform({"GET", "https://service.test/relative", {}, {}}, follow).body, "hello\n");
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"GET /relative service.test", "GET /hello.txt?from=relative service.test"}));
  // One more hop than allowed is a failure, not the redirect's answer.
  follow.max_redirects = 1;
  test::write_file(server_.root() / "twice", "");
  test::write_file(server_.root() / "twice.redirect", "/relative");
  EXPECT_THROW(perform({"GET", "https://service.test/twice", {}, {}}, follow), TransportError);
}

TEST_F(Https, ABodyThatEndsAtCloseIsReadWholeAndABodyOverTheLimitIsRefused) {
  EXPECT_EQ(perform({"GET", "https://service.test/unsized", {}, {}}, options()).body, std::string(20000, 'u'));

  RequestOptions exact = options();
  // A limit equal to the body size is accepted, both for a body read until close and for one with
  // an announced length.
  exact.max_body = 20000;
  EXPECT_EQ(perform({"GET", "https://service.test/unsized", {}, {}}, exact).body.size(), 20000u);
  EXPECT_EQ(perform({"GET", "https://service.test/slow", {}, {}}, exact).body.size(), 20000u);

  // Announced (slow) or found while reading (unsized): the same refusal, long before the
  // throttled body could have arrived.
  RequestOptions capped = options();
  // The message states the limit in bytes when it is not a whole number of MiB.
  capped.max_body = 4096;
  for (const char* path : {"/slow", "/unsized"}) {
    try {
      perform({"GET", std::string("https://service.test") + path, {}, {}}, capped);
      ADD_FAILURE() << path << " was taken";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::TooLarge) << path;
      EXPECT_STREQ(e.what(), "answer body larger than 4096 bytes") << path;
    }
  }
  capped.max_body = 4 * 1024 * 1024;
  // The file is one byte over a limit of exactly 4×1024×1024, so the message shows "4 MiB".
  test::write_file(server_.root() / "huge", std::string(capped.max_body.value() + 1, 'h'));
  EXPECT_EQ(expect_error<TransportError>([&] {
              perform({"GET", "https://service.test/huge", {}, {}}, capped);
            }),
            "answer body larger than 4 MiB");
}

// A port that takes connections into its backlog but never answers: TCP connects, TLS never does.
class SilentPort {
 public:
  // The port is left at zero, so the kernel chooses one, and getsockname reads it back. Nothing
  // ever calls accept, so clients sit in the backlog of 4.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST_F(Https, AServerThatNeverShakesHandsOrTricklesItsBodyIsGivenUpAsATimeOut) {
  SilentPort silent;
  RequestOptions connecting = options();
  // TCP connects, so the 300 ms connect_timeout must also cover the TLS handshake to fire here.
  connecting.connect_timeout = std::chrono::milliseconds(300);
  connecting.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(silent.port())};
  try {
    perform({"GET", "https://service.test/hello.txt", {}, {}}, connecting);
    ADD_FAILURE() << "no connection time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::TimedOut);
  }

  // The crawl comes at about 10 KB/s for 6 s: under a floor of 100 KB/s over 1 s, the transfer
  // is given up long before its end.
  test::write_file(server_.root() / "crawl", std::string(60000, 'c'));
  test::write_file(server_.root() / "crawl.throttle", "1000");
  RequestOptions floor = options();
  // This is a floor of 100000 bytes per second measured over one second.
  floor.low_speed = RequestOptions::LowSpeed{100000, std::chrono::seconds(1)};
  std::uint64_t last = 0;
  floor.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    last = received;
    return true;
  };
  try {
    perform({"GET", "https://service.test/crawl", {}, {}}, floor);
    ADD_FAILURE() << "no low-speed abort";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::TimedOut);
  }
  // The last progress count shows the transfer was cut off before its end.
  EXPECT_LT(last, 60000u);
}

// Port 1 on loopback is never reached. The error names the header, showing the check ran before
// any connection was tried.
TEST(Http, HeadersWithLineBreaksAreRefusedBeforeSending) {
  EXPECT_EQ(expect_error<util::Error>([] {
              perform({"GET", "https://127.0.0.1:1/", {{"X-Session", "a\r\nHost: evil"}}, {}});
            }),
            "header X-Session contains a line break");
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(200), "OK");
  // An unknown code has an empty phrase, so status_text falls back to the bare number.
  EXPECT_EQ(reason_phrase(599), "");
  Response r;
  r.status = 599;
  EXPECT_EQ(r.status_text(), "599");
}

}  // namespace
}  // namespace zorvane::net
