/*
 * Checks the request router by dispatching hand-built exchanges through it on a private io_context
 * and comparing the answers. Each handler answers with its own name followed by the decoded path
 * parameters, so a body such as "asset id=s1 path=sdk/three.js" shows both which route won and
 * what it captured. The tests cover route precedence, the 405 answer with its Allow list, HEAD
 * served by the GET handler, refusal of parameters that are not UTF-8, a thrown Rejection turned
 * into plain text, and bad or duplicate patterns failing when they are added.
 */
#include "http/rejection.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace zorvane::http {
namespace {

namespace asio = boost::asio;

// A handler that answers with its name and the parameters it received.
Handler named(std::string name) {
  // The name is captured by value so the handler can run after named has returned. Parameters are
  // appended in the order exchange.params iterates them, and the expected bodies in the cases
  // below depend on that order (id before path).
  return [name](Exchange& exchange) -> async::Task<Response> {
    std::string body = name;
    for (const auto& [key, value] : exchange.params) body += " " + key + "=" + value;
    co_return text_response(Status::ok, body);
  };
}

// Each call gets a fresh io_context, spawns dispatch with use_future and runs the context until
// the work is done, so future.get() returns only after the handler has finished; an exception
// escaping dispatch would rethrow from get().
Response run(const Router& router, Method method, std::string target) {
  asio::io_context io;
  Exchange exchange;
  exchange.request.method(method);
  exchange.request.target(target);
  auto future = asio::co_spawn(io, router.dispatch(exchange), asio::use_future);
  io.run();
  return future.get();
}

// Routes overlap on purpose: /sessions/special/ui competes with /sessions/{id}/ui, and each
// {*path} route sits beside its bare prefix, so the root and deeper paths can be told apart. The
// fallback answers status ok for anything unmatched.
Router sample() {
  Router router;
  router.add(Method::get, "/api/status", named("status"));
  router.add(Method::get, "/api/auth/session", named("session"));
  router.add(Method::delete_, "/api/auth/session", named("logout"));
  router.add(Method::post, "/api/connections/{id}/commands", named("command"));
  router.add(Method::get, "/sessions/{id}", named("page"));
  router.add(Method::get, "/sessions/{id}/ui", named("page"));
  router.add(Method::get, "/sessions/{id}/ui/{*path}", named("asset"));
  router.add(Method::get, "/sessions/{id}/replay/external", named("external-root"));
  router.add(Method::get, "/sessions/{id}/replay/external/{*path}", named("external-path"));
  router.add(Method::get, "/sessions/special/ui", named("literal"));
  router.fallback(named("fallback"));
  return router;
}

TEST(Router, PicksLiteralOverParameterOverRestAndDecodesParameters) {
  const Router router = sample();
  struct Case {
    Method method;
    const char* target;
    const char* answer;
  } cases[] = {
      {Method::get, "/api/status", "status"},
      {Method::get, "/api/status?x=1", "status"},
      {Method::get, "/api/status/", "fallback"},
      {Method::get, "/API/status", "fallback"},
      {Method::get, "/api/auth/session", "session"},
      {Method::delete_, "/api/auth/session", "logout"},
      {Method::post, "/api/connections/a%2Fb%20c/commands", "command id=a/b c"},
      {Method::post, "/api/connections/%C3%A9/commands", "command id=\xC3\xA9"},
      {Method::post, "/api/connections//commands", "fallback"},
      {Method::get, "/sessions/s1", "page id=s1"},
      {Method::get, "/sessions/s1/ui", "page id=s1"},
      {Method::get, "/sessions/special/ui", "literal"},
      {Method::get, "/sessions/s1/ui/sdk/three.js", "asset id=s1 path=sdk/three.js"},
      {Method::get, "/sessions/s1/ui/a%20b/c", "asset id=s1 path=a b/c"},
      {Method::get, "/sessions/s1/ui/", "fallback"},
      {Method::get, "/sessions/s1/replay/external", "external-root id=s1"},
      {Method::get, "/sessions/s1/replay/external/x/y", "external-path id=s1 path=x/y"},
      {Method::get, "//index.html", "fallback"},
      {Method::get, "/", "fallback"},
      {Method::post, "/nothing", "fallback"},
  };
  // Every case expects 200, because the fallback also answers ok, so only the body tells a match
  // from a miss. The cases show that a query string is ignored, a trailing slash or different case
  // does not match, percent-escapes are decoded inside a parameter (an encoded slash included),
  // and an empty segment or empty rest does not fill a parameter.
  for (const Case& c : cases) {
    Response response = run(router, c.method, c.target);
    EXPECT_EQ(response.result(), Status::ok) << c.target;
    EXPECT_EQ(response.body(), c.answer) << c.target;
  }
}

// A path known under other methods gets 405 with an Allow list; the session path has GET and
// DELETE, so HEAD is added beside GET and the list reads DELETE,GET,HEAD, while the commands path
// has only POST.
TEST(Router, AnswersAnotherMethodOnAKnownPathWith405AndAllow) {
  const Router router = sample();
  Response put = run(router, Method::put, "/api/auth/session");
  EXPECT_EQ(put.result(), Status::method_not_allowed);
  EXPECT_EQ(put[beast_http::field::allow], "DELETE,GET,HEAD");
  Response get = run(router, Method::get, "/api/connections/x/commands");
  EXPECT_EQ(get.result(), Status::method_not_allowed);
  EXPECT_EQ(get[beast_http::field::allow], "POST");
}

// HEAD reaches the GET route, and at the router level the body is still there.
TEST(Router, ServesHeadWithTheGetHandler) {
  Response head = run(sample(), Method::head, "/api/status");
  EXPECT_EQ(head.result(), Status::ok);
  EXPECT_EQ(head.body(), "status");
}

// A percent-escape that decodes to bytes that are not UTF-8 fails with 400 and this exact message,
// before the page handler runs.
TEST(Router, RefusesAParameterThatIsNotUtf8) {
  Response response = run(sample(), Method::get, "/sessions/%FF");
  EXPECT_EQ(response.result(), Status::bad_request);
  EXPECT_EQ(response.body(), "Invalid URL: Cannot parse `%FF` to a `String`");
}

TEST(Router, AnswersAHandlersRejectionAsPlainText) {
  Router router;
  // The co_return after the throw keeps the lambda a coroutine returning Task<Response>; dispatch
  // turns the Rejection's status and text into a text/plain answer.
  router.add(Method::get, "/refuse", [](Exchange&) -> async::Task<Response> {
    throw Rejection(Status::unprocessable_entity, "cannot read");
    co_return Response();
  });
  Response response = run(router, Method::get, "/refuse");
  EXPECT_EQ(response.result(), Status::unprocessable_entity);
  EXPECT_EQ(response[beast_http::field::content_type], kTextPlain);
  EXPECT_EQ(response.body(), "cannot read");
}

// A pattern must begin with a slash, a {*rest} segment may only come last, and the same method and
// pattern added twice throws logic_error when it is added.
TEST(Router, RefusesMalformedPatterns) {
  Router router;
  EXPECT_THROW(router.add(Method::get, "api", named("x")), std::logic_error);
  EXPECT_THROW(router.add(Method::get, "/a/{*rest}/b", named("x")), std::logic_error);
  router.add(Method::get, "/a", named("x"));
  EXPECT_THROW(router.add(Method::get, "/a", named("y")), std::logic_error);
}

}  // namespace
}  // namespace zorvane::http
