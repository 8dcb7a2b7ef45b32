/*
 * Serves two web-preview routes: detect reports whether a workspace HTML file is a Vite entry, and
 * open starts or reuses that project's dev server. Both resolve and examine the file on the
 * blocking pool first. open reuses a listed preview of the same project whose server still runs.
 * Otherwise it spawns vite on a free port and tracks the open in the registry. It then waits for
 * the entry to be served and completes the open, which lists it. Each failure after the spawn
 * stops the child, and a shutdown seen at tracking answers 503.
 */
#include "app/previews/web_previews.hpp"

#include "app/previews/managed_child.hpp"
#include "app/previews/sessions.hpp"
#include "app/previews/vite_project.hpp"
#include "app/route/api_error.hpp"
#include "async/blocking.hpp"
#include "http/extract.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/home_dir.hpp"
#include "util/uuid.hpp"

#include <array>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zorvane::app::previews {

namespace {

using WebRow = route::Row<SessionContext>;

namespace stdfs = std::filesystem;
using http::Exchange;
using http::Method;
using http::Response;
using previews::ManagedChild;
using previews::ViteProject;

// The query of detect and the JSON body of open.
struct PreviewPath {
  std::string path;
  ZORVANE_RECORD(PreviewPath, ZORVANE_FIELD(path))
};

// {"kind": "static"}, or "vite" with the project's keys.
struct Detection {
  std::string kind = "static";
  std::optional<std::string> project_root;
  std::optional<std::string> entry_path;
  std::optional<bool> available;
  std::optional<std::string> detail;
  ZORVANE_RECORD(Detection, ZORVANE_FIELD(kind), ZORVANE_FIELD(project_root), ZORVANE_FIELD(entry_path),
                 ZORVANE_FIELD(available), ZORVANE_FIELD(detail))
};

// No project gives {"kind": "static"}. A project gives "vite", with `available` telling whether
// the local executable was found and `detail` set only when it was not.
Detection public_detection(const std::optional<ViteProject>& project) {
  if (!project) return {};
  Detection vite{.kind = "vite",
                 .project_root = project->relative_root,
                 .entry_path = project->entry_path,
                 .available = project->vite.has_value()};
  if (!project->vite) {
    vite.detail = "Vite is declared, but the project-local executable is missing. Install dependencies first.";
  }
  return vite;
}

// The file resolved in the workspace and examined; a failure is the 400 answer.
struct Examined {
  std::optional<ViteProject> project;
  std::optional<std::string> refusal;
};

// The lambda captures copies of the state and the path because it runs on a pool thread while the
// coroutine is suspended. Only util::Error, from resolving or detecting, becomes a refusal.
async::Task<Examined> examine(SessionContext state, std::string client_path) {
  auto work = [state, client_path]() -> Examined {
    try {
      const stdfs::path file = state.files->resolve_existing_file(client_path);
      return Examined{previews::detect(state.root, file), std::nullopt};
    } catch (const util::Error& e) {
      return Examined{std::nullopt, std::string(e.what())};
    }
  };
  co_return co_await async::run_blocking(state.blocking, work);
}

async::Task<Response> detect_handler(SessionContext state, Exchange& exchange) {
  const PreviewPath query = http::read_query<PreviewPath>(exchange);
  Examined examined = co_await examine(state, query.path);
  if (examined.refusal) co_return route::api_error(http::Status::bad_request, *examined.refusal);
  co_return http::json_response(http::Status::ok, json::to_compact(public_detection(examined.project)));
}

// --strictPort makes Vite exit instead of moving to another port when the port from free_port was
// taken meanwhile; wait_until_ready then reports the exit. NO_COLOR keeps the log free of color
// codes.
util::Command vite_command(const SessionContext& state, const ViteProject& project, std::uint16_t port) {
  util::Command command(*project.vite);
  command.args({"--host", "127.0.0.1", "--port", std::to_string(port), "--strictPort", "--clearScreen", "false"})
      .current_dir(project.root)
      .env("ZORVANE_APP_SERVER", state.app_url)
      .env("VITE_ZORVANE_PORT", std::to_string(state.app_port))
      .env("NO_COLOR", "1")
      // Never the app's terminal: a dev server reading it would stop the app or take its keys.
      .set_stdin(util::Stdio::null())
      // Started from a pool thread, which lives as long as the app: killed when the app dies.
      .parent_death_signal(SIGKILL);
  return command;
}

// The path a preview's link opens: none for the top index.html, else the entry without its "/".
std::optional<std::string> link_entry(const ViteProject& project) {
  if (project.entry_path == "/") return std::nullopt;
  // Strips the leading "/": "/docs/a.html" becomes "docs/a.html".
  return project.entry_path.substr(project.entry_path.find_first_not_of('/'));
}

// The project's listed preview while its dev server runs: its server serves every page of the
// project, so a second one would only compete for the same files. One whose server ended is
// closed, and nothing is answered.
async::Task<std::optional<previews::PreviewInfo>> running_preview(SessionContext state,
                                                                  const std::string& project_root) {
  // Looked up by the project's path from the app root, so pages of one project share one server.
  std::optional<previews::PreviewSession> found = state.registry->find_web(project_root);
  if (!found) co_return std::nullopt;
  const auto* server = std::get_if<std::shared_ptr<ManagedChild>>(&found->owner);
  // An owner that is not a ManagedChild, or a failed poll, counts as ended, so the entry is
  // replaced rather than reused.
  auto ended = [child = server ? *server : nullptr] {
    if (!child) return true;
    try {
      return child->try_wait().has_value();
    } catch (const util::Error&) {
      return true;
    }
  };
  const bool gone = co_await async::run_blocking(state.blocking, ended);
  if (!gone) co_return found->info();
  // remove gives nothing when another request took the session first; then nothing is closed or
  // published here. `closed` is told the port before the child stops.
  if (std::optional<previews::PreviewSession> taken = state.registry->remove(found->id)) {
    if (state.closed) state.closed(taken->port);
    auto close = [id = taken->id, owner = std::move(taken->owner)]() mutable {
      previews::close_session(id, std::move(owner));
    };
    co_await async::run_blocking(state.blocking, close);
    state.changed();
  }
  co_return std::nullopt;
}

async::Task<Response> open_handler(SessionContext state, Exchange& exchange) {
  const PreviewPath request = http::read_json<PreviewPath>(exchange);
  Examined examined = co_await examine(state, request.path);
  if (examined.refusal) co_return route::api_error(http::Status::bad_request, *examined.refusal);
  if (!examined.project) {
    // 415 when the file is not a Vite entry; 409 follows when the entry is valid but vite is not
    // installed locally.
    co_return route::api_error(http::Status::unsupported_media_type, "HTML file is not a runnable Vite entry");
  }
  const ViteProject project = std::move(*examined.project);
  if (!project.vite) {
    co_return route::api_error(http::Status::conflict,
                               "Vite is declared for '" + utf8::lossy_path(project.root) +
                                   "' but its local executable is missing; install the project's dependencies first");
  }
  if (std::optional<previews::PreviewInfo> running = co_await running_preview(state, project.relative_root)) {
    // The running server serves every page of the project, so the reused preview links to this
    // request's entry.
    running->entry_path = link_entry(project);
    co_return http::json_response(http::Status::ok, json::to_compact(*running));
  }
  const std::string id = util::new_uuid_simple();
  // Port choice and spawn both block, so they run together on the pool; the log goes to
  // previews/{id}.log under the app's home.
  auto start = [state, project, id]() -> std::pair<std::shared_ptr<ManagedChild>, std::uint16_t> {
    const std::uint16_t port = previews::free_port();
    const stdfs::path log = util::zorvane_home_dir() / "previews" / (id + ".log");
    return {ManagedChild::spawn(vite_command(state, project, port), log), port};
  };
  std::pair<std::shared_ptr<ManagedChild>, std::uint16_t> started;
  std::exception_ptr start_error;
  // Failures are kept in exception_ptr variables and answered after the try, since a catch handler
  // cannot co_await the cleanup; the start failure answers 500 with failure_text.
  try {
    started = co_await async::run_blocking(state.blocking, start);
  } catch (...) {
    start_error = std::current_exception();
  }
  if (start_error) co_return route::api_error(http::Status::internal_server_error, previews::failure_text(start_error));
  auto [child, port] = std::move(started);

  auto stop = [child] { child->stop(std::chrono::milliseconds(500)); };
  // track_open refuses while the app shuts down; the just-started child is stopped before the 503.
  if (!state.registry->track_open(id, child)) {
    co_await async::run_blocking(state.blocking, stop);
    co_return route::api_error(http::Status::service_unavailable, "app is shutting down");
  }
  auto ready = [child, port, entry = project.entry_path] { previews::wait_until_ready(*child, port, entry); };
  std::exception_ptr wait_error;
  try {
    co_await async::run_blocking(state.blocking, ready);
  } catch (...) {
    wait_error = std::current_exception();
  }
  if (wait_error) {
    // The open leaves the registry before its child is stopped; a failed wait answers 502 with the
    // wait's text, which carries the log's end.
    state.registry->abandon_open(id);
    co_await async::run_blocking(state.blocking, stop);
    co_return route::api_error(http::Status::bad_gateway, previews::failure_text(wait_error));
  }
  previews::PreviewSession session{
      .id = id,
      .entry_path = link_entry(project),
      .owner = child,
      .kind = previews::WebKind{.project_root = project.relative_root, .entry_file = request.path, .tool = "vite"},
      .port = port,
      .ready = true};
  // The info is taken before `session` is moved into the registry.
  previews::PreviewInfo info = session.info();
  // complete_open refuses once the app is shutting down, and the answer is 503.
  if (!state.registry->complete_open(std::move(session))) {
    co_return route::api_error(http::Status::service_unavailable, "app is shutting down");
  }
  // Published only after the session is listed, so readers of the change find it.
  state.changed();
  co_return http::json_response(http::Status::ok, json::to_compact(info));
}

constexpr std::array kWebPreviewRows = {
    WebRow{Method::get, "/api/web-previews/detect", route::Access::Open, &detect_handler},
    WebRow{Method::post, "/api/web-previews", route::Access::Open, &open_handler},
};

}  // namespace

// A span over static storage, valid for the whole process.
std::span<const route::Row<SessionContext>> web_preview_routes() { return kWebPreviewRows; }

}  // namespace zorvane::app::previews
