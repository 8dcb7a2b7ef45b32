/*
 * Tests for the world client's request, wait_for_health, join_world, normalize_base_path and
 * join_url_path. Each network test runs against a RawServer: a loopback listener on a port the
 * kernel picks. It reads each request up to the blank line after the headers, sends a fixed reply
 * and hands the recorded requests back through a future. Tests check what the client parsed from
 * those replies and, through the future, the exact bytes the client wrote. A RawServer must
 * outlive every future it returns, because the worker threads use its socket.
 */
#include "test_support/expect_error.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "world/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace zorvane::world {
namespace {

using zorvane::test::expect_error;

// A loopback listener answering each connection with fixed bytes; it keeps what it received.
class RawServer {
 public:
  // The address is value-initialised, so sin_port is 0 and bind lets the kernel choose a free
  // port; getsockname then reads back the port it chose.
  RawServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }

  // Serves `count` connections with `reply`, then closes each unless `hold` keeps it open until
  // the client goes.
  std::future<std::vector<std::string>> serve(std::string reply, int count = 1, bool hold = false) {
    // The same reply is copied `count` times, so for example count 3 serves three connections in
    // turn.
    return serve(std::vector<std::string>(static_cast<std::size_t>(count), reply), hold);
  }
  // One connection per reply, in order.
  std::future<std::vector<std::string>> serve(std::vector<std::string> replies, bool hold = false) {
    // The future from std::async blocks in its destructor until the worker ends. Because tests
    // declare the future after the server, the future is destroyed first, and the server's socket
    // outlives the thread that uses it.
    return std::async(std::launch::async, [this, replies, hold] {
      std::vector<std::string> requests;
      for (const std::string& reply : replies) {
        util::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[4096];
        // Reading stops once the header terminator has arrived, so body bytes are recorded only if
        // they came in the same reads as the headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
          // End of stream or a read error ends the loop, and the partial request is still
          // recorded.
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        requests.push_back(request);
        ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        // With hold set, the server never closes first. A client that waits for end of stream
        // would therefore hang, so these cases prove that the client stops after Content-Length
        // bytes.
        if (hold) {
          while (::read(client.get(), buffer, sizeof buffer) > 0) {
          }
        }
      }
      return requests;
    });
  }

  // Closes every connection unanswered, once its request is read, until the destructor.
  void close_every_connection() {
    closer_ = std::async(std::launch::async, [this] {
      for (;;) {
        util::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // stopping_ is checked after accept returns, so the destructor's extra connection makes
        // the loop return. A failed accept also ends it.
        if (stopping_ || !client) return;
        char buffer[4096];
        std::string request;
        // The request is drained and then `client` goes out of scope, so every connection is
        // closed without any reply.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
      }
    });
  }

  ~RawServer() {
    // Only the closer loops on its own; serve workers end when their list of replies runs out.
    if (!closer_.valid()) return;
    // One more connection wakes the closer's accept.
    stopping_ = true;
    util::UniqueFd wake(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The wait must happen here in the body. Members are destroyed in reverse order, so fd_ would
    // be closed before closer_ while the closer thread still accepts on it.
    closer_.wait();
  }

 private:
  // Declared first, so it is destroyed last, after the socket it uses; the destructor's explicit
  // wait covers that ordering.
  std::future<void> closer_;
  std::atomic<bool> stopping_ = false;
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(WorldRequest, WritesTheRequestByHand) {
  RawServer server;
  auto requests = server.serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const WorldReply reply = request("POST", server.port(), "/join?name=a", {{"X-Session", "s1"}}, "body");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  // The request line comes first, then Host, Connection: close and Content-Length (4 for "body"),
  // and the caller's headers last.
  EXPECT_EQ(requests.get().at(0), "POST /join?name=a HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                                      "\r\nConnection: close\r\nContent-Length: 4\r\nX-Session: s1\r\n\r\nbody");
}

TEST(WorldRequest, ReadsRepliesAsTheyCome) {
  struct Case {
    std::string reply;
    bool hold;
    std::uint16_t status;
    std::string body;
  };
  // Content-Length limits the body even when more bytes arrive: 5 of "0123456789" gives "01234".
  // The header name is matched regardless of case, and " +3 " reads as 3. An unreadable length
  // gives an empty body without waiting for close. With no length, the body is read to the end.
  // Chunked bodies are not decoded. An empty reply or an unreadable status line gives status 0.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", false, 200, "01234"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n01234", true, 200, "01234"},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  +3 \r\n\r\nabcdef", false, 200, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", true, 200, ""},
      {"HTTP/1.1 200 OK\r\n\r\nread to the end", false, 200, "read to the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 200,
       "3\r\nabc\r\n0\r\n\r\n"},
      {"", false, 0, ""},
      {"HTTP/1.1\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 abc Odd\r\n\r\n", false, 0, ""},
      // The body's bytes as sent: a snapshot is stored unchanged.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n\xff!!", false, 404, "\xff!!"},
  };
  for (const Case& c : cases) {
    RawServer server;
    auto served = server.serve(c.reply, 1, c.hold);
    const WorldReply reply = request("GET", server.port(), "/api.md", {}, "");
    EXPECT_EQ(reply.status, c.status) << c.reply;
    EXPECT_EQ(reply.body, c.body) << c.reply;
    // Joining the worker here keeps each case's server alive until its reply has been fully
    // served.
    served.get();
  }
}

TEST(WorldRequest, RefusesLineBreaksAndReportsConnectionFailures) {
  // Line breaks are refused before any connection is made, which is why port 1 is never reached in
  // the first two checks.
  EXPECT_EQ(expect_error<util::Error>([] {
              request("POST", 1, "/join", {{"X-Session", "a\r\nX-Admin: 1"}}, "");
            }),
            "failed to write world request: header X-Session contains a line break");
  EXPECT_EQ(expect_error<util::Error>([] { request("GET", 1, "/a\nb", {}, ""); }),
            "failed to write world request: request line contains a line break");
  // Only the message's start is compared: rfind(prefix, 0) == 0 means the text begins with the
  // prefix.
  const std::string refused = expect_error<util::Error>([] { request("GET", 1, "/", {}, ""); });
  EXPECT_EQ(refused.rfind("failed to connect to world on port 1: Connection refused (os error 111)", 0), 0u) << refused;
}

TEST(WorldHealth, PollsUntilOkAndNamesTheLastError) {
  RawServer server;
  auto served = server.serve(
      std::vector<std::string>{"HTTP/1.1 503 Busy\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_NO_THROW(wait_for_health(server.port(), "/", std::chrono::seconds(5)));
  // The health path is the base joined with api.md, so "/" gives "/api.md".
  EXPECT_EQ(served.get().at(1).substr(0, 20), "GET /api.md HTTP/1.1");

  // With a zero deadline the message carries no "last error" part.
  EXPECT_EQ(expect_error<util::Error>([] { wait_for_health(1, "/game/", std::chrono::milliseconds(0)); }),
            "world did not become healthy at /game/api.md within 0s");
  const std::string late = expect_error<util::Error>([] { wait_for_health(1, "/", std::chrono::milliseconds(600)); });
  // A 600 ms deadline is printed as "0s", so the duration is shown in whole seconds, truncated.
  EXPECT_EQ(late.rfind("world did not become healthy at /api.md within 0s; last error: failed to connect to world on "
                       "port 1: Connection refused",
                       0),
            0u)
      << late;

  // However many checks fit in the time, each ends with the connection closed unanswered.
  RawServer closing;
  closing.close_every_connection();
  // A connection closed without a reply is reported as "HTTP 0", which matches the status 0 case
  // in ReadsRepliesAsTheyCome.
  EXPECT_EQ(expect_error<util::Error>([&] { wait_for_health(closing.port(), "/", std::chrono::milliseconds(100)); }),
            "world did not become healthy at /api.md within 0s; last error: HTTP 0");
}

TEST(WorldJoin, SendsTheNameAndChecksAResumedSession) {
  RawServer server;
  // Three connections get the same reply with session s2. agent_id 7 is a number, not a string,
  // and it reads back as an empty agent_id.
  auto requests = server.serve("HTTP/1.1 200 OK\r\n\r\n{\"session\":\"s2\",\"agent_id\":7}", 3);
  const WorldJoin join = join_world(server.port(), "/", "Blue Fox/1", std::nullopt);
  EXPECT_EQ(join.session, "s2");
  EXPECT_EQ(join.agent_id, "");
  // Resuming with s1 while the server answers s2 is refused.
  EXPECT_EQ(expect_error<util::Error>([&] { join_world(server.port(), "/", "a", std::string("s1")); }),
            "resume error: expected world session s1 but server returned s2");
  // Resuming with the same session succeeds. The base "game" is normalised to "/game", giving
  // "/game/join".
  EXPECT_EQ(join_world(server.port(), "game", "a", std::string("s2")).session, "s2");
  const std::vector<std::string> sent = requests.get();
  // The name is percent-encoded: the space becomes %20 and the slash becomes %2F.
  EXPECT_EQ(sent[0].substr(0, 39), "POST /join?name=Blue%20Fox%2F1 HTTP/1.1");
  EXPECT_NE(sent[1].find("\r\nX-Session: s1\r\n"), std::string::npos);
  EXPECT_EQ(sent[2].substr(0, 26), "POST /game/join?name=a HTT");

  RawServer refusing;
  auto refused = refusing.serve("HTTP/1.1 409 Conflict\r\n\r\nfull", 1);
  EXPECT_EQ(expect_error<util::Error>([&] { join_world(refusing.port(), "/", "a", std::nullopt); }),
            "failed to join world at /join?name=a: HTTP 409\nbody: full");
  refused.get();
}

TEST(WorldJoin, BadBodies) {
  RawServer server;
  auto served = server.serve("HTTP/1.1 200 OK\r\n\r\n{\"agent_id\":\"a\"}", 1);
  EXPECT_EQ(expect_error<util::Error>([&] { join_world(server.port(), "/", "a", std::nullopt); }),
            "world join response missing session");
  served.get();
  RawServer junk;
  auto junk_served = junk.serve("HTTP/1.1 200 OK\r\n\r\nnot json", 1);
  const std::string text = expect_error<util::Error>([&] { join_world(junk.port(), "/", "a", std::nullopt); });
  EXPECT_EQ(text.rfind("failed to parse world join response: ", 0), 0u) << text;
  junk_served.get();
}

TEST(WorldPaths, NormaliseAndJoin) {
  const std::pair<const char*, const char*> bases[] = {
      {"", "/"}, {"  ", "/"}, {"/", "/"}, {" /game/ ", "/game"}, {"game", "/game"}, {"//", "/"}, {"/a//b/", "/a//b"},
  };
  // Surrounding spaces are trimmed, a leading slash is added and a trailing slash is dropped. An
  // all-slash or empty base becomes "/", while an inner "//" is kept.
  for (const auto& [in, out] : bases) EXPECT_EQ(normalize_base_path(in), out) << in;
  EXPECT_EQ(join_url_path("/", "/join"), "/join");
  EXPECT_EQ(join_url_path("/game/", "/join"), "/game/join");
  // A relative base and a relative part still join into one absolute path with a single separator.
  EXPECT_EQ(join_url_path("game", "api.md"), "/game/api.md");
}

}  // namespace
}  // namespace zorvane::world
