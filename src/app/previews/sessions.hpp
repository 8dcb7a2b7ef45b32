#pragma once

// World, replay and recording sessions: each runs as a child server on a free loopback port,
// started as a registered run of its own (world_lifecycle) and kept in the session map
// (registry.hpp) until it is closed, which stops the child with its process group and finishes
// the run "stopped". A child that ends by itself is reaped and its run finished with its outcome
// at once (watch_ended); its session stays listed, with that end, until it is closed. The browser reaches a session's
// pages and its replay child through the app.
//
// The handlers take the request as the app's route table hands it (http::Exchange); every
// failure answer is {"error": message}. Process starts, readiness waits, stops, probes and file
// reads run on the blocking pool; no lock is held across them.

#include "app/previews/records.hpp"
#include "app/previews/registry.hpp"
#include "app/workspace/service.hpp"
#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"
#include "world/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::app::previews {

namespace asio = boost::asio;

// What the previews' handlers use of the app.
struct SessionContext {
  std::filesystem::path root;  // canonical
  asio::any_io_executor blocking;
  std::shared_ptr<SessionRegistry> registry;
  // The workspace file service over `root`: where a web preview's page is found.
  std::shared_ptr<workspace::FileService> files;
  // The app's own URL and port, handed to a dev server.
  std::string app_url;
  std::uint16_t app_port = 0;
  // Publishes "sessions.changed"; never waits.
  std::function<void()> changed;
  // Told the port of a session taken out of the map, before its child stops; never waits. May be
  // empty.
  std::function<void(std::uint16_t)> closed;
};

inline constexpr std::chrono::seconds kReadyLimit{30};
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// Starts the child (its run, its process group, stdin from the null device, SIGKILL when the app
// dies), waits up to 30 s for it to answer (a world: GET /api.md with 200; else GET / with a
// status below 500), lists it and publishes the change; answers its PreviewInfo. A child that
// ends before it is ready fails the open at once: 500 "child server exited before it became
// ready ({status}); see {world log}", its run finished "failed". One that stays silent is listed
// with "ready": false. 400 "world source directory not found: {}"; 500 with start_world's text.
async::Task<http::Response> open_session(SessionContext context, std::filesystem::path cwd,
                                         std::vector<std::string> command, world::EnvList env,
                                         previews::PreviewKind kind, std::uint16_t port);

// What the open of a world or a replay starts, worked out from the request before the start.
struct OpenPlan {
  std::filesystem::path working_dir;
  std::vector<std::string> command;
  world::EnvList env;
  previews::PreviewKind kind;
  std::uint16_t port = 0;
};

// Works out the plan on the blocking pool, then opens its session (open_session). A refused plan
// (OpenRefused, failure.hpp) answers with its status and text; any other failure of it 500 with
// its text.
async::Task<http::Response> open_planned(SessionContext context, std::function<OpenPlan()> plan);

// A port the system had free on 127.0.0.1 a moment ago. Throws util::Error "failed to allocate
// port: {}" or "failed to read allocated port: {}".
std::uint16_t free_port();

// What a failed blocking task says: its exception's text, else "blocking task failed".
std::string failure_text(const std::exception_ptr& error);

// Whether GET / on 127.0.0.1:{port} got a status from 1 to 499 within `limit`, polling every
// 250 ms; each attempt waits only for the time left. Blocking.
bool wait_for_root(std::uint16_t port, std::chrono::milliseconds limit);

// Stops the session's child and finishes its run "stopped"; a failure is a warning line on
// standard error. Blocking.
void close_session(const std::string& id, previews::PreviewOwner owner);

// Takes every session and every open under way out of the map and closes them one after
// another. Publishes nothing.
async::Task<void> close_all(SessionContext context);

// How often the watch for ended children looks.
inline constexpr std::chrono::seconds kEndWatchPeriod{1};

// For the life of the process: every `period`, finishes each listed session whose child ended by
// itself (StartedWorld::finish_if_ended with the stop grace: what it left in its group ended, the
// child reaped, its run finished with its outcome) on the blocking pool, and publishes the change
// when one was. The session stays listed, with its end, until it is closed. A failure to finish
// is a warning line on standard error.
async::Task<void> watch_ended(SessionContext context, std::chrono::steady_clock::duration period = kEndWatchPeriod);

// The session's copy, or nothing.
std::optional<previews::PreviewSnapshot> get_session(const SessionContext& context, std::string_view id);

// The route handlers.
async::Task<http::Response> open_world_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> list_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> close_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> open_replay_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> open_recording_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> run_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> session_ui_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> session_ui_asset_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> replay_agent_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> replay_metadata_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> replay_workspace_handler(SessionContext context, http::Exchange& exchange);
async::Task<http::Response> replay_external_view_handler(SessionContext context, http::Exchange& exchange);
// Every control and external-view route: the child path is the route's (its row says which).
async::Task<http::Response> proxy_replay_path(SessionContext context, std::string child_path, http::Exchange& exchange);

}  // namespace zorvane::app::previews
