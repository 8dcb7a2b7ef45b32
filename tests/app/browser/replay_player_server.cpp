// The replay player on an in-process server, for the browser test until replay sessions exist:
// the real player table and its responses under the fixed prefix /sessions/test, with stand-in
// replay routes. Prints the port on standard output, then serves until killed.

#include "app/assets/serve_asset.hpp"
#include "async/runtime.hpp"
#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace zorvane;
using http::Exchange;
using http::Method;
using http::Response;

// Every page takes its base tag from this fixed prefix, whatever {id} the request used.
constexpr std::string_view kPrefix = "/sessions/test";

// The replay's state: a tick that play moves on and seek sets.
std::atomic<int> tick{3};

Response json(std::string body) { return http::json_response(http::Status::ok, std::move(body)); }

std::shared_ptr<http::Service> player_service() {
  auto service = std::make_shared<http::Service>();
  http::Router& router = service->router;
  // With the base "/sessions/test/", relative URLs such as "./ui/vendor/lucide.js" resolve to
  // "/sessions/test/ui/vendor/lucide.js". The catch-all route below serves those from the real
  // player table.
  auto page = [](Exchange&) -> async::Task<Response> {
    co_return app::assets::replay_index_response(app::assets::replay_files(), kPrefix);
  };
  router.add(Method::get, "/sessions/{id}", page);
  router.add(Method::get, "/sessions/{id}/ui", page);
  router.add(Method::get, "/sessions/{id}/ui/{*path}", [](Exchange& exchange) -> async::Task<Response> {
    co_return app::assets::replay_asset_response(app::assets::replay_files(), exchange.param("path"));
  });
  router.add(Method::get, "/sessions/{id}/replay/info", [](Exchange&) -> async::Task<Response> {
    // Reads the current tick, so a control posted earlier shows up in the next info answer.
    co_return json(
        R"({"tick":)" + std::to_string(tick.load()) +
        R"(,"max_tick":120,"playing":false,"speed":1,"skip_idle":false,"entities":[{"x":1,"y":2},{"x":-3,"y":0}]})");
  });
  router.add(Method::get, "/sessions/{id}/replay/agent",
             [](Exchange&) -> async::Task<Response> { co_return json(R"({"enabled":false})"); });
  router.add(Method::get, "/sessions/{id}/replay/workspace", [](Exchange&) -> async::Task<Response> {
    co_return json(R"({"enabled":true,"files":["main.py","world.toml"]})");
  });
  router.add(Method::get, "/sessions/{id}/replay/metadata",
             [](Exchange&) -> async::Task<Response> { co_return json(R"({"title":"Stand-in replay","ticks":120})"); });
  router.add(Method::get, "/sessions/{id}/replay/external-view",
             [](Exchange&) -> async::Task<Response> { co_return json(R"({"enabled":false,"url":null})"); });
  // All six controls share one handler that ignores the body and adds one to the tick, so pause
  // and seek move it on as well.
  for (const char* control : {"play", "pause", "seek", "speed", "skip-idle", "play-range"}) {
    router.add(Method::post, std::string("/sessions/{id}/replay/") + control, [](Exchange&) -> async::Task<Response> {
      tick = tick.load() + 1;
      co_return json("{}");
    });
  }
  return service;
}

}  // namespace

int main() {
  async::Runtime runtime(2, 1);
  boost::asio::ip::tcp::acceptor acceptor(
      runtime.executor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // std::endl flushes, so a parent reading standard output gets the port before serving starts.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  // block_on keeps the process serving for as long as serve runs.
  runtime.block_on([&](async::asio::any_io_executor) { return http::serve(std::move(acceptor), player_service()); });
}
