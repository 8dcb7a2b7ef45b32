#include "net/http.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/https_stand_in.hpp"

#include <gtest/gtest.h>

namespace zorvane::net {
namespace {

using test::expect_error;

class Https : public ::testing::Test {
 protected:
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
  }

  RequestOptions options() const {
    RequestOptions out;
    out.ca_file = server_.ca_file();
    out.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(server_.port())};
    out.user_agent = "zorvane-test";
    return out;
  }

  test::HttpsStandIn server_{{"service.test"}};
};

TEST_F(Https, AnswersWithStatusHeadersAndBodyThroughTheRedirectedConnection) {
  const Response response = perform({"GET", "https://service.test/hello.txt", {}, {}}, options());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "hello\n");
  EXPECT_EQ(response.header("content-length"), "6");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"GET /hello.txt service.test"}));

  const Response teapot = perform({"GET", "https://service.test/teapot", {}, {}}, options());
  EXPECT_EQ(teapot.status_text(), "418 I'm a teapot");
  EXPECT_EQ(teapot.body, "short and stout");
  EXPECT_EQ(perform({"GET", "https://service.test/none", {}, {}}, options()).status_text(), "404 Not Found");
}

TEST_F(Https, RedirectsAreOffByDefaultAndHttpsOnlyWhenFollowed) {
  EXPECT_EQ(perform({"GET", "https://service.test/moved", {}, {}}, options()).status, 302u);
  RequestOptions follow = options();
  follow.max_redirects = 10;
  EXPECT_EQ(perform({"GET", "https://service.test/moved", {}, {}}, follow).body, "hello\n");
  EXPECT_THROW(perform({"GET", "https://service.test/plain", {}, {}}, follow), TransportError);
  EXPECT_THROW(perform({"GET", "http://service.test/hello.txt", {}, {}}, follow), TransportError);
}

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
  watched.progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    last = received;
    total = announced;
    return true;
  };
  EXPECT_EQ(perform({"GET", "https://service.test/slow", {}, {}}, watched).body.size(), 20000u);
  EXPECT_EQ(last, 20000u);
  EXPECT_EQ(total, 20000u);

  RequestOptions aborted = options();
  aborted.progress = [](std::uint64_t received, std::optional<std::uint64_t>) { return received < 3000; };
  try {
    perform({"GET", "https://service.test/slow", {}, {}}, aborted);
    ADD_FAILURE() << "no abort";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Aborted);
  }

  RequestOptions bounded = options();
  bounded.timeout = std::chrono::milliseconds(300);
  try {
    perform({"GET", "https://service.test/slow", {}, {}}, bounded);
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::TimedOut);
  }
}

TEST(Http, HeadersWithLineBreaksAreRefusedBeforeSending) {
  EXPECT_EQ(expect_error<util::Error>([] {
              perform({"GET", "https://127.0.0.1:1/", {{"X-Session", "a\r\nHost: evil"}}, {}});
            }),
            "header X-Session contains a line break");
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(599), "");
  Response r;
  r.status = 599;
  EXPECT_EQ(r.status_text(), "599");
}

}  // namespace
}  // namespace zorvane::net
