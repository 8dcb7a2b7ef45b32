// The world capability proxy over real loopback sockets, between a raw client and a recording
// world that keeps the exact bytes it was sent and answers what a case scripts.

#include "proxy/world_capability_proxy.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/recording_http_server.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects a close-on-exec stream socket to the loopback port. A failed connect() yields an empty
// UniqueFd, which exchange() turns into "<refused>" and which the bounds tests catch with
// ASSERT_TRUE.
util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Everything the peer sends until it closes (or resets).
std::string read_all(int fd) {
  // Gathers every byte received, in 8 KiB pieces.
  std::string out;
  char piece[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    // A return of 0 means an orderly close and a negative one means an error such as a reset; both
    // end the read. An agent whose connection is dropped without a byte therefore gets "", which
    // the down-world test expects.
    if (got <= 0) return out;
    out.append(piece, static_cast<std::size_t>(got));
  }
}

// One request to the proxy; the whole answer. `end_input` shuts the sending side after the bytes.
std::string exchange(std::uint16_t port, std::string_view request, bool end_input = false) {
  // One fresh connection per request, so each scripted case starts with no earlier state on the
  // socket.
  const util::UniqueFd fd = connect_to(port);
  // The sentinel keeps a connection that was never accepted apart from one that was closed without
  // an answer, which reads as "".
  if (!fd) return "<refused>";
  test::send_all(fd.get(), request);
  // Half-closing the write side lets the proxy see end of input at once, so it answers with the
  // reading failure instead of waiting out its time limit.
  if (end_input) ::shutdown(fd.get(), SHUT_WR);
  // Blocks until the proxy closes the connection. Every answer these tests expect ends with
  // Connection: close.
  return read_all(fd.get());
}

// Builds the exact bytes of a proxy refusal: a JSON body holding the message, with its length
// counted. For message "x" the body is {"error":"x"} plus a newline, 14 bytes. With head set, the
// length still counts that body but the body is left off, as an answer to HEAD.
std::string refusal(const std::string& status, const std::string& message, bool head = false) {
  const std::string body = "{\"error\":\"" + message + "\"}\n";
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
}

// The answer the agent must get when an admitted request is relayed in the fixture cases. The
// length 2 counts "ok".
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
// The refusal messages are compared byte for byte inside refusal() bodies, so these strings must
// match the proxy's text exactly.
const std::string kForbiddenPath = "Path is not in the world API capability";
const std::string kForbiddenHost = "Request host is not this agent's world capability";

// One scripted exchange: the raw bytes the agent sends, the exact answer it must get, and what the
// world must record.
struct Case {
  std::string name;
  std::string request;
  std::string answer;
  // What the world was sent; empty when the request must not reach it.
  std::string upstream;
};

// Each test gets a fresh temp dir, recording world and proxy. temp_ and world_ are declared before
// proxy_, so they exist when the constructor body starts the proxy with the world's port and the
// token path. proxy_ is destroyed first, before the world it forwards to.
class CapabilityProxy : public testing::Test {
 protected:
  // The token is written with a trailing newline, yet requests carrying "tok-1" are admitted, so
  // the cases depend on the proxy trimming the file's text.
  CapabilityProxy() {
    write_token("tok-1\n");
    // The target's path /base/ is prefixed to every forwarded path, and the host the agent must
    // name is "World". The route "get" is in lower case; the case "a route, its method in another
    // case" shows route methods matching GET regardless of case.
    proxy_.emplace(start_proxy({"http://127.0.0.1:" + std::to_string(world_.port()) + "/base/",
                                "World",
                                token_file(),
                                "X-Session",
                                {{"get", "/api/state"}, {"POST", "/api/act"}}}));
  }

  // The token file lives inside the test's temp dir, so each test starts without one until
  // write_token runs.
  fs::path token_file() const { return temp_ / "world_session.txt"; }
  // The temporary stream is closed at the end of the statement. The file therefore holds the whole
  // text before the next request reads it.
  void write_token(const std::string& text) const { std::ofstream(token_file(), std::ios::trunc) << text; }
  // The proxy's listening port. This is valid only while proxy_ holds a started proxy.
  std::uint16_t port() const { return proxy_->port(); }
  // What the world is sent for a request of the proxy's own making (no headers of the agent's).
  std::string upstream(const std::string& method, const std::string& path, const std::string& headers = "",
                       const std::string& body = "") const {
    // The exact head the world must receive. For example, upstream("GET", "/chat", "x-session:
    // tok-1\r\n") gives "GET /base/chat HTTP/1.1", then Host with the world's real address,
    // Connection: close, Content-Length: 0, the forwarded agent headers and a blank line. A length
    // is always sent, even 0.
    return method + " /base" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(world_.port()) +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }

  // Cases run in order on one proxy and one world. Each take() must yield only what the current
  // case sent, or every later comparison is off.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Failures are labelled with the case's name, since all cases share one test.
      SCOPED_TRACE(c.name);
      EXPECT_EQ(exchange(port(), c.request), c.answer);
      const std::vector<std::string> seen = world_.take();
      // An empty upstream means the request must never reach the world. One that does shows up
      // here as an extra entry.
      EXPECT_EQ(seen, c.upstream.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.upstream});
    }
  }

  // The temp dir holding the token file. It is declared first, so it outlives both the world and
  // the proxy.
  test::TempDir temp_;
  // The world the proxy forwards to; it records each request and answers as scripted.
  test::RecordingHttpServer world_;
  // Held in an optional so the proxy can be started in the constructor body, after the world's
  // port is known.
  std::optional<WorldCapabilityProxy> proxy_;
};

TEST_F(CapabilityProxy, AdmitsOnlyTheCapabilityHostItsPathsAndTheSessionToken) {
  // The agent sends "X-Session" while the world receives "x-session", because forwarded header
  // names arrive in lower case.
  const std::string token = "X-Session: tok-1\r\n";
  const std::string sent = "x-session: tok-1\r\n";
  // The host is matched without regard to case. A port in the Host header is ignored, but in
  // absolute form only port 80 or none is taken, and the absolute form wins over Host. Method
  // checks come before the token: "get" and PUT get 405 without one. Of repeated token lines only
  // the last counts, with surrounding spaces trimmed.
  const std::vector<Case> cases = {
      {"origin form, host in any case, with a port", "GET /chat HTTP/1.1\r\nHost: WORLD:8080\r\n" + token + "\r\n", kOk,
       upstream("GET", "/chat", sent)},
      {"absolute form", "GET http://world/api.md HTTP/1.1\r\nHost: elsewhere\r\n" + token + "\r\n", kOk,
       upstream("GET", "/api.md", sent)},
      {"absolute form with port 80", "GET http://World:80/skill.md HTTP/1.1\r\n" + token + "\r\n", kOk,
       upstream("GET", "/skill.md", sent)},
      {"absolute form on another port", "GET http://world:8080/api.md HTTP/1.1\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenHost), ""},
      {"absolute form over https", "GET https://world/api.md HTTP/1.1\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenHost), ""},
      {"a query holding ://", "GET /chat?u=http://x HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenHost), ""},
      {"another host", "GET /chat HTTP/1.1\r\nHost: world2\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenHost), ""},
      {"no host", "GET /chat HTTP/1.1\r\n" + token + "\r\n", refusal("403 Forbidden", kForbiddenHost), ""},
      {"HEAD refused by host", "HEAD /chat HTTP/1.1\r\nHost: x\r\n\r\n", refusal("403 Forbidden", kForbiddenHost, true),
       ""},
      {"lower-case method", "get /chat HTTP/1.1\r\nHost: world\r\n\r\n",
       refusal("405 Method Not Allowed", "Method is not allowed"), ""},
      {"PUT", "PUT /chat HTTP/1.1\r\nHost: world\r\n\r\n", refusal("405 Method Not Allowed", "Method is not allowed"),
       ""},
      {"CONNECT", "CONNECT world:80 HTTP/1.1\r\nHost: world\r\n\r\n",
       refusal("403 Forbidden", "CONNECT is not allowed"), ""},
      {"free paths", "GET /observe/image HTTP/1.1\r\nHost: world\r\n" + token + "\r\n", kOk,
       upstream("GET", "/observe/image", sent)},
      {"free prefix itself", "GET /static/ HTTP/1.1\r\nHost: world\r\n" + token + "\r\n", kOk,
       upstream("GET", "/static/", sent)},
      {"root needs a route", "GET / HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"a free path with a slash more", "GET /chat/ HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"sessions", "GET /sessions HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"a route, its method in another case", "GET /api/state?x=1 HTTP/1.1\r\nHost: world\r\n" + token + "\r\n", kOk,
       upstream("GET", "/api/state?x=1", sent)},
      {"a route with another method", "POST /api/state HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"a route with a slash more", "GET /api/state/ HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"HEAD outside the capability", "HEAD /api/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath, true), ""},
      {"no token", "GET /chat HTTP/1.1\r\nHost: world\r\n\r\n",
       refusal("401 Unauthorized", "Missing or invalid world session token"), ""},
      {"token in another case", "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: TOK-1\r\n\r\n",
       refusal("401 Unauthorized", "Missing or invalid world session token"), ""},
      {"token with a prefix", "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-\r\n\r\n",
       refusal("401 Unauthorized", "Missing or invalid world session token"), ""},
      {"token with spaces around it", "GET /chat HTTP/1.1\r\nHost: world\r\nx-session:   tok-1  \r\n\r\n", kOk,
       upstream("GET", "/chat", sent)},
      {"the last of two session lines counts",
       "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\nX-Session: wrong\r\n\r\n",
       refusal("401 Unauthorized", "Missing or invalid world session token"), ""},
      {"the last of two session lines counts, the right one",
       "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: wrong\r\nX-Session: tok-1\r\n\r\n", kOk,
       upstream("GET", "/chat", sent)},
  };
  // Runs every host, path and token case through the fixture proxy.
  run_cases(cases);
}

// Paths are matched after dot segments, escapes and slash runs are resolved, and the resolved path
// is forwarded. The query is left as it came: q=/../x reaches the world unchanged.
TEST_F(CapabilityProxy, MatchesAndForwardsThePathTheWorldWouldResolve) {
  const std::string token = "X-Session: tok-1\r\n";
  const std::string sent = "x-session: tok-1\r\n";
  // Climbing above the root is refused rather than clamped. Escaped or literal backslashes and
  // escaped slashes are refused, while an escaped letter such as %61 is decoded to "a" and
  // forwarded plain.
  const std::vector<Case> cases = {
      {"dot-dot from a free prefix", "GET /assets/../api/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"escaped dots", "GET /static/%2e%2e/api/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"escaped slash", "GET /assets/..%2fapi/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"escaped backslash", "GET /assets/..%5Capi/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"backslash", "GET /assets/..\\api/admin HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"climbing above the root", "GET /assets/../../chat HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"dot-dot in absolute form", "GET http://world/assets/../api/admin HTTP/1.1\r\n" + token + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), ""},
      {"dot-dot into a route, forwarded plain",
       "GET /assets/../api/state?q=/../x HTTP/1.1\r\nHost: world\r\n" + token + "\r\n", kOk,
       upstream("GET", "/api/state?q=/../x", sent)},
      {"runs of slashes and escaped letters", "GET //assets//%61pp.js HTTP/1.1\r\nHost: world\r\n" + token + "\r\n",
       kOk, upstream("GET", "/assets/app.js", sent)},
  };
  // Runs the path resolution cases against the same fixture.
  run_cases(cases);
}

// Heads a second server could split differently are refused with 400 before host, path or token
// are judged; none of these requests has a valid head.
TEST_F(CapabilityProxy, RefusesRequestsAnotherServerCouldReadDifferently) {
  const std::string token = "X-Session: tok-1\r\n";
  // Every malformed-head case expects this same answer, so the proxy gives no detail on which rule
  // failed.
  const std::string malformed = refusal("400 Bad Request", "malformed request header");
  // A Content-Length that is no number is read as an empty body, and "+5" as 5 bytes, with the
  // surplus dropped. The agent's Host, Content-Length and connection-level headers are not
  // forwarded; the proxy writes its own. A Transfer-Encoding request without a length gets 411.
  const std::vector<Case> cases = {
      {"bare LF in a header", "GET /chat HTTP/1.1\r\nHost: world\r\nX-A: 1\nX-Session: tok-1\r\n\r\n", malformed, ""},
      {"bare CR in a header", "GET /chat HTTP/1.1\r\nHost: world\r\nX-A: 1\rX: 2\r\n" + token + "\r\n", malformed, ""},
      {"NUL in a value",
       "GET /chat HTTP/1.1\r\nHost: world\r\nX-A: 1" + std::string(1, '\0') + "2\r\n" + token + "\r\n", malformed, ""},
      {"LF in the request line", "GET /chat\nX: y HTTP/1.1\r\nHost: world\r\n" + token + "\r\n", malformed, ""},
      {"space before the colon", "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session : tok-1\r\n\r\n", malformed, ""},
      {"a continuation line", "GET /chat HTTP/1.1\r\nHost: world\r\n" + token + " folded\r\n\r\n", malformed, ""},
      {"a line without a colon", "GET /chat HTTP/1.1\r\nHost: world\r\nnonsense\r\n" + token + "\r\n", malformed, ""},
      {"a name that is no token", "GET /chat HTTP/1.1\r\nHost: world\r\nX(a): 1\r\n" + token + "\r\n", malformed, ""},
      {"chunked without a length",
       "POST /chat HTTP/1.1\r\nHost: world\r\nTransfer-Encoding: chunked\r\n" + token + "\r\n5\r\nhello\r\n0\r\n\r\n",
       refusal("411 Length Required", "request body needs a Content-Length"), ""},
      {"a length that is no number, an empty body",
       "POST /chat HTTP/1.1\r\nHost: world\r\nContent-Length: ten\r\n" + token + "\r\n", kOk,
       upstream("POST", "/chat", "x-session: tok-1\r\n")},
      {"surplus body bytes dropped",
       "POST /api/act HTTP/1.1\r\nHost: world\r\nContent-Length: +5\r\nContent-Type: text/plain\r\n" + token +
           "\r\nhello, more",
       kOk, upstream("POST", "/api/act", "content-type: text/plain\r\nx-session: tok-1\r\n", "hello")},
      {"connection-level headers dropped",
       "GET /chat HTTP/1.1\r\nHost: world\r\nConnection: keep-alive, x-a\r\nKeep-Alive: 5\r\nUpgrade: websocket\r\n"
       "TE: trailers\r\nProxy-Authorization: Basic eA==\r\nProxy-Connection: x\r\nTrailer: x\r\n" +
           token + "\r\n",
       kOk, upstream("GET", "/chat", "x-session: tok-1\r\n")},
      {"no method", "\r\n\r\n", refusal("400 Bad Request", "request method missing"), ""},
      {"no target", "GET\r\n\r\n", refusal("400 Bad Request", "request target missing"), ""},
  };
  // Runs the malformed-head and body-length cases.
  run_cases(cases);
}

// Each failure to read the agent's request is answered with its reason, and nothing reaches the
// world.
TEST_F(CapabilityProxy, AnswersReadingFailuresWithTheirReason) {
  // Ten bytes announced, four sent, then end of input: the body read hits end of file.
  EXPECT_EQ(exchange(port(), "POST /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\nContent-Length: 10\r\n\r\nabcd",
                     true),
            refusal("400 Bad Request", "failed to read request body: unexpected end of file"));
  // End of input in the middle of a header line, before the blank line.
  EXPECT_EQ(exchange(port(), "GET /chat HTTP/1.1\r\nHost: wor", true),
            refusal("400 Bad Request", "client closed request before headers completed"));
  // A 70000-byte header line exceeds the head limit. The proxy answers without any half-close, so
  // it stops reading on its own.
  EXPECT_EQ(exchange(port(), "GET /chat HTTP/1.1\r\nX-Long: " + std::string(70000, 'a')),
            refusal("400 Bad Request", "request headers are too large"));
  // None of the three failed reads may have been forwarded.
  EXPECT_EQ(world_.take(), std::vector<std::string>{});
}

// The token is read from the file on each request, never cached at start.
TEST_F(CapabilityProxy, ReadsTheTokenFileForEachRequest) {
  const std::string request = "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-2\r\n\r\n";
  const std::string not_ready = "World session token is not ready";
  // A file of only whitespace counts as no token. Even a HEAD without any token gets 503 rather
  // than 401.
  write_token(" \n\t");
  EXPECT_EQ(exchange(port(), request), refusal("503 Service Unavailable", not_ready));
  EXPECT_EQ(exchange(port(), "HEAD /chat HTTP/1.1\r\nHost: world\r\n\r\n"),
            refusal("503 Service Unavailable", not_ready, true));
  // A missing file gives the same 503 as an empty one.
  fs::remove(token_file());
  EXPECT_EQ(exchange(port(), request), refusal("503 Service Unavailable", not_ready));
  // A path outside the capability is refused before the token is looked at.
  EXPECT_EQ(exchange(port(), "GET /api HTTP/1.1\r\nHost: world\r\n\r\n"), refusal("403 Forbidden", kForbiddenPath));
  // Written without a newline this time. The new token is taken at once, with no restart.
  write_token("tok-2");
  EXPECT_EQ(exchange(port(), request), kOk);
  // Exactly one request, the admitted one, reached the world.
  EXPECT_EQ(world_.take().size(), 1u);
  // A link in its place is no token file, even when it leads to one.
  fs::rename(token_file(), temp_ / "elsewhere");
  fs::create_symlink(temp_ / "elsewhere", token_file());
  // The link is not followed; the token counts as not ready.
  EXPECT_EQ(exchange(port(), request), refusal("503 Service Unavailable", not_ready));
  EXPECT_EQ(world_.take(), std::vector<std::string>{});
}

// The world's answer is rebuilt for the agent or not relayed at all; an expected answer of ""
// means the agent's connection is closed without a byte.
TEST_F(CapabilityProxy, RelaysTheWorldsAnswerWithItsOwnLengthOrNothing) {
  const std::string get = "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\n\r\n";
  const std::string head = "HEAD /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\n\r\n";
  // One scripted world answer with the request that triggers it and the exact bytes the agent must
  // get.
  struct Answer {
    std::string name;
    std::string request;
    std::string world;
    std::string agent;
  };
  // Chunked bodies are decoded and sent with a counted length, and header values are trimmed.
  // Transfer-Encoding, Connection and Keep-Alive are dropped, and Content-Length and Connection:
  // close always come last. Cut chunks, bad sizes, a missing blank line, a bare CR or LF, or a
  // body short of its length are relayed as nothing. A 204 gets length 0 whatever the world said.
  const std::vector<Answer> answers = {
      {"chunked, decoded", get,
       "HTTP/1.1 200 OK\r\nX-Kept:  yes \r\nTransfer-Encoding: Chunked\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
       "Set-Cookie: a=1\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Kept: yes\r\nSet-Cookie: a=1\r\nContent-Length: 9\r\nConnection: close\r\n\r\nWikipedia"},
      {"chunked, cut after a chunk", get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n", ""},
      {"chunked, a size that is no number", get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nWiki\r\n0\r\n\r\n", ""},
      {"no blank line after the head", get, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", ""},
      {"a status line of four bytes", get, "HTTP\r\n\r\n", ""},
      // The agent would read a header of its own there, which the world never sent.
      {"a bare LF in a header", get, "HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 0\r\n\r\nbody", ""},
      {"a bare CR in the status line", get, "HTTP/1.1 200 OK\rX: 1\r\n\r\nbody", ""},
      {"shorter than its own length", get, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", ""},
      {"longer than its own length", get, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"closed without a length", get, "HTTP/1.0 404 Nope\r\n\r\nbody",
       "HTTP/1.0 404 Nope\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"no content", get, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD: the head with the length sent", head, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD: a body sent is not relayed", head, "HTTP/1.1 200 OK\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
  };
  // Each answer is scripted before its own request. The world must see that request even when its
  // answer is not relayed.
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // Sets what the world replies to the next request.
    world_.answer_with(a.world);
    EXPECT_EQ(exchange(port(), a.request), a.agent);
    // Exactly one request reached the world for this answer.
    EXPECT_EQ(world_.take().size(), 1u);
  }
}

// A world that keeps its connection open after an answer of announced length: the agent gets the
// answer without the world's close.
TEST_F(CapabilityProxy, AnAnswerOfAnnouncedLengthIsRelayedWithoutWaitingForTheWorldToClose) {
  // The world keeps each connection open after answering, so the proxy must stop reading at the
  // announced end.
  world_.keep_open(true);
  // A GET carrying the token, so the world's answer decides the outcome.
  const std::string get = "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\n\r\n";
  // A HEAD carrying the token: the proxy must end it without a body even though the world never
  // closes.
  const std::string head = "HEAD /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok-1\r\n\r\n";
  // Each entry pairs a request with the world's scripted answer and the exact bytes the agent must
  // get.
  const struct {
    std::string name;
    std::string request;
    std::string world;
    std::string agent;
  } answers[] = {
      {"a length", get, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"two lengths, the last counts", get, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nokay",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"no content", get, "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD", head, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  // Each case is scripted just before its own request, against the same kept-open world.
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    world_.answer_with(a.world);
    // Waiting for the close would end in the 30 s read limit, and the agent would get nothing.
    EXPECT_EQ(exchange(port(), a.request), a.agent);
    // One request per case reached the world.
    EXPECT_EQ(world_.take().size(), 1u);
  }
}

TEST(CapabilityProxyStart, RefusesATargetThatIsNoPlainHttpUrl) {
  test::TempDir temp;
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"https://127.0.0.1:9", "target_base_url must use http"},
           {"HTTP://127.0.0.1:9", "target_base_url must use http"},
           {"127.0.0.1:9", "target_base_url must be an http URL with a host"},
           {"http://:9", "target_base_url must be an http URL with a host"}}) {
    // The error's message must equal the expected text exactly.
    EXPECT_EQ(test::expect_error<util::Error>([&] {
                start_proxy({url, "world", temp / "t", "X-Session", {}});
              }),
              error);
  }
}

// A world that cannot be reached: the agent's connection is closed without a byte.
TEST(CapabilityProxyStart, AWorldThatIsDownLeavesTheAgentWithAClosedConnection) {
  test::TempDir temp;
  std::ofstream(temp / "t") << "tok";
  std::uint16_t closed_port = 0;
  {
    // The server is destroyed at the end of the block, so its port is left with nothing listening.
    test::RecordingHttpServer gone;
    closed_port = gone.port();
  }
  WorldCapabilityProxy proxy =
      start_proxy({"http://127.0.0.1:" + std::to_string(closed_port), "world", temp / "t", "X-Session", {}});
  // The proxy sends no refusal of its own here. read_all sees the close or reset and returns "".
  EXPECT_EQ(exchange(proxy.port(), "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok\r\n\r\n"), "");
}

// Stopping closes the listening port, a second stop is allowed, and destroying a proxy stops it.
TEST(CapabilityProxyStart, StopFreesThePortAndMayBeRepeated) {
  test::TempDir temp;
  test::RecordingHttpServer world;
  std::optional<WorldCapabilityProxy> proxy =
      start_proxy({"http://127.0.0.1:" + std::to_string(world.port()), "world", temp / "t", "X-Session", {}});
  const std::uint16_t port = proxy->port();
  // A nonzero port shows the proxy has bound a real port.
  EXPECT_NE(port, 0);
  // No token file was ever written in this temp dir, so the request is answered 503.
  EXPECT_EQ(exchange(port, "GET /chat HTTP/1.1\r\nHost: world\r\n\r\n"),
            refusal("503 Service Unavailable", "World session token is not ready"));
  proxy->stop();
  // After stop, connect() to the old port fails.
  EXPECT_EQ(exchange(port, "GET /chat HTTP/1.1\r\n\r\n"), "<refused>");
  // A second stop on a stopped proxy is allowed.
  proxy->stop();
  // Dropping a stopped proxy, and a running one, stops it.
  proxy.reset();
  WorldCapabilityProxy other =
      start_proxy({"http://127.0.0.1:" + std::to_string(world.port()), "world", temp / "t", "X-Session", {}});
  const std::uint16_t other_port = other.port();
  { WorldCapabilityProxy dropped = std::move(other); }
  EXPECT_EQ(exchange(other_port, "GET /chat HTTP/1.1\r\n\r\n"), "<refused>");
}

// A proxy with small bounds, so that they show at once; the world takes POST /api/act.
WorldCapabilityConfig bounded(const test::RecordingHttpServer& world, const fs::path& token_file) {
  // Only POST /api/act is routed. A body cap of 16 bytes and one-second waits let the bound cases
  // show within a few seconds.
  WorldCapabilityConfig config{
      "http://127.0.0.1:" + std::to_string(world.port()), "world", token_file, "X-Session", {{"POST", "/api/act"}}};
  config.most_connections = 4;
  config.head_time = 1s;
  config.body_time = 1s;
  config.most_body = 16;
  return config;
}

// Counts this process's threads from the "Threads:" line of /proc/self/status, so this works on
// Linux only. stoul skips the whitespace after the prefix. A missing line gives 0.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// A request is judged on its head: one refused there is answered at once, its body unread (a
// GiB announced with a wrong host held a GiB before); only an admitted request's body is read,
// up to the cap; and each wait on the agent ends in time.
TEST(CapabilityProxyBounds, RefusesOnTheHeadCapsTheBodyAndEndsEachWaitInTime) {
  // Each bound case runs on a fresh proxy built from bounded().
  test::TempDir temp;
  std::ofstream(temp / "t") << "tok";
  test::RecordingHttpServer world;
  const WorldCapabilityProxy proxy = start_proxy(bounded(world, temp / "t"));
  const std::string token = "X-Session: tok\r\n";
  // A header announcing 2^30 body bytes, far more than the test ever sends.
  const std::string gigabyte = "Content-Length: 1073741824\r\n";
  // The message given when a head does not arrive within head_time.
  const std::string too_late = "request headers were not received in time";
  // forwarded says whether the world must see the request.
  const struct {
    std::string name;
    std::string request;
    std::string answer;
    bool forwarded;
  } cases[] = {
      {"another host", "POST /chat HTTP/1.1\r\nHost: elsewhere\r\n" + token + gigabyte + "\r\nabc",
       refusal("403 Forbidden", kForbiddenHost), false},
      {"a path outside", "POST /api/admin HTTP/1.1\r\nHost: world\r\n" + token + gigabyte + "\r\n",
       refusal("403 Forbidden", kForbiddenPath), false},
      {"no token", "POST /chat HTTP/1.1\r\nHost: world\r\n" + gigabyte + "\r\n",
       refusal("401 Unauthorized", "Missing or invalid world session token"), false},
      {"admitted, a GiB", "POST /chat HTTP/1.1\r\nHost: world\r\n" + token + gigabyte + "\r\nabc",
       refusal("413 Content Too Large", "request body is too large"), false},
      {"admitted, a byte past the cap",
       "POST /api/act HTTP/1.1\r\nHost: world\r\n" + token + "Content-Length: 17\r\n\r\n0123456789abcdefg",
       refusal("413 Content Too Large", "request body is too large"), false},
      {"admitted, at the cap",
       "POST /api/act HTTP/1.1\r\nHost: world\r\n" + token + "Content-Length: 16\r\n\r\n0123456789abcdef", kOk, true},
      {"HEAD, refused on the head alone", "HEAD /chat HTTP/1.1\r\nHost: world\r\n" + token + gigabyte + "\r\n",
       refusal("413 Content Too Large", "request body is too large", true), false},
      {"a body that stops coming", "POST /chat HTTP/1.1\r\nHost: world\r\n" + token + "Content-Length: 10\r\n\r\nabcd",
       refusal("408 Request Timeout", "request body was not received in time"), false},
      {"a head that stops coming", "GET /chat HTTP/1.1\r\nHost: wor", refusal("408 Request Timeout", too_late), false},
      {"nothing at all", "", refusal("408 Request Timeout", too_late), false},
  };
  // Each case waits at most one head_time or body_time for its answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open for writing: every answer comes while the agent could send more.
    EXPECT_EQ(exchange(proxy.port(), c.request), c.answer);
    // Only the request exactly at the 16-byte cap reaches the world.
    EXPECT_EQ(world.take().size(), c.forwarded ? 1u : 0u);
  }
}

// A head that trickles in, a byte at a time well within any single read's patience, still has
// one deadline for the whole.
TEST(CapabilityProxyBounds, AHeadTricklingInEndsAtItsDeadline) {
  // No token file is written; the head never completes, so the token is never read.
  test::TempDir temp;
  test::RecordingHttpServer world;
  // head_time is 1 s here, while a byte arrives every 50 ms.
  const WorldCapabilityProxy proxy = start_proxy(bounded(world, temp / "t"));
  // The agent's connection, shared by the sending thread and the reading test.
  const util::UniqueFd agent = connect_to(proxy.port());
  ASSERT_TRUE(agent);
  // Stops the sender once the answer is in, so the join does not wait out all 600 bytes.
  std::atomic<bool> answered{false};
  // Up to 600 bytes at 50 ms apiece would last 30 s. A deadline reset by each byte would never
  // fire in that time.
  std::thread trickle([&] {
    test::send_all(agent.get(), "GET /chat HTTP/1.1\r\nX-Long: ");
    for (int i = 0; i < 600 && !answered; ++i) {
      test::send_all(agent.get(), "a");
      std::this_thread::sleep_for(50ms);
    }
  });
  // Returns once the proxy closes the connection, after about one second.
  const std::string answer = read_all(agent.get());
  // Ends the sender's loop before joining it.
  answered = true;
  trickle.join();
  // The proxy answers 408 even though a byte came every 50 ms.
  EXPECT_EQ(answer, refusal("408 Request Timeout", "request headers were not received in time"));
}

// Many agent connections that send nothing whole hold no more threads than the cap; those that
// cannot even wait are answered 503 at once, and once they are gone requests are served again.
TEST(CapabilityProxyBounds, HoldsNoMoreThreadsThanItsCapAndTurnsAwayWhatCannotWait) {
  // A token file is written so the final request can be admitted.
  test::TempDir temp;
  std::ofstream(temp / "t") << "tok";
  test::RecordingHttpServer world;
  WorldCapabilityConfig config = bounded(world, temp / "t");
  // A 60 s head time means no idle connection is answered by timeout within the test. Every 503
  // comes from the connection cap.
  config.head_time = 60s;
  const WorldCapabilityProxy proxy = start_proxy(std::move(config));
  // The thread count before any agent connects, which the cap is measured against.
  const std::size_t before = thread_count();
  std::vector<util::UniqueFd> agents;
  // Each of the 30 connections sends one byte and never a whole head, so each stays open until
  // dropped.
  for (int i = 0; i < 30; ++i) {
    agents.push_back(connect_to(proxy.port()));
    ASSERT_TRUE(agents.back());
    test::send_all(agents.back().get(), "G");
  }
  // The refusal sent to connections that cannot wait for a thread.
  const std::string busy = refusal("503 Service Unavailable", "World capability proxy is busy");
  // Bytes collected per connection; the answers arrive over several polls.
  std::vector<std::string> answers(agents.size());
  std::size_t most = before;
  // Counts only complete busy answers, so one still arriving is not counted.
  const auto turned_away = [&] { return std::count(answers.begin(), answers.end(), busy); };
  // Four served, four waiting for a thread, the rest turned away.
  EXPECT_TRUE(test::eventually([&] {
    most = std::max(most, thread_count());
    for (std::size_t i = 0; i < agents.size(); ++i) {
      char piece[4096];
      // Reads without blocking, so one silent connection cannot stall the poll of the others.
      const ssize_t got = ::recv(agents[i].get(), piece, sizeof piece, MSG_DONTWAIT);
      if (got > 0) answers[i].append(piece, static_cast<std::size_t>(got));
    }
    return turned_away() == 22;
  })) << turned_away();
  // One more sample of the thread count after the busy answers are in.
  most = std::max(most, thread_count());
  // A thread per connection would be 30 more.
  EXPECT_LE(most, before + 4 + 1);
  // Closing all agent connections frees the served and waiting slots.
  agents.clear();
  // Retried until the proxy has noticed the closed connections and serves a new request again.
  EXPECT_TRUE(test::eventually(
      [&] { return exchange(proxy.port(), "GET /chat HTTP/1.1\r\nHost: world\r\nX-Session: tok\r\n\r\n") == kOk; }));
}

}  // namespace
}  // namespace zorvane::proxy
