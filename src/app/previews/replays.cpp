/*
 * Routes that open replay sessions and load a run's details. Each open handler parses its JSON
 * request and passes open_planned a plan that runs on the blocking pool. plan_run_replay picks a
 * recording declared in a run file, while plan_recording accepts a .replay.toml manifest or a
 * probed HDF5 recording under the app root. Both resolve the recording path and working folder,
 * take a port from port_or_refuse and expand the command template with them. An OpenRefused thrown
 * while planning becomes an answer with the status it carries.
 */
#include "app/previews/failure.hpp"
#include "app/previews/recordings.hpp"
#include "app/previews/sessions.hpp"
#include "app/route/api_error.hpp"
#include "app/run_discovery/run_detail.hpp"
#include "async/blocking.hpp"
#include "http/extract.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"
#include "run/recordings.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <exception>
#include <optional>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;

// Body of the run replay route: the run to load and, optionally, the path of one of its
// recordings.
struct OpenReplayRequest {
  std::string run;
  std::optional<std::string> recording;
  ZORVANE_RECORD(OpenReplayRequest, ZORVANE_FIELD(run), ZORVANE_FIELD(recording))
};

struct OpenRecordingRequest {
  std::string source;
  ZORVANE_RECORD(OpenRecordingRequest, ZORVANE_FIELD(source))
};

// Query of run_handler: the run to load.
struct RunQuery {
  std::string path;
  ZORVANE_RECORD(RunQuery, ZORVANE_FIELD(path))
};

OpenPlan plan_run_replay(const OpenReplayRequest& request) {
  run_discovery::RunDetail detail;
  try {
    detail = run_discovery::load_run_detail(request.run);
  } catch (const util::Error& e) {
    // A run that fails to load is the caller's error, so it answers 400.
    throw OpenRefused(http::Status::bad_request, e.what());
  }
  const std::vector<run::RunRecording>& recordings = detail.run.recordings;
  const run::RunRecording* chosen = nullptr;
  // Without a recording, the run's first declared one is used; with one, the match is by the exact
  // path text written in the run file.
  if (!request.recording) {
    if (recordings.empty()) throw OpenRefused(http::Status::bad_request, "run has no recordings");
    chosen = &recordings.front();
  } else {
    for (const run::RunRecording& recording : recordings) {
      if (recording.path == *request.recording) {
        chosen = &recording;
        break;
      }
    }
    if (!chosen) {
      throw OpenRefused(http::Status::bad_request,
                        "recording '" + *request.recording + "' is not declared in the run file");
    }
  }
  if (chosen->replay_command.empty()) {
    throw OpenRefused(http::Status::bad_request,
                      "recording has no replay command; the world did not write a .replay.toml manifest");
  }
  const fs::path run_dir = detail.run_dir;
  // Relative recording paths are taken from the run folder: "rec/a.h5" in run folder /r gives
  // /r/rec/a.h5.
  const fs::path resolved = fs::path(chosen->path).is_absolute() ? fs::path(chosen->path) : run_dir / chosen->path;
  OpenPlan plan;
  plan.working_dir = replay_working_dir(detail, *chosen, resolved, run_dir);
  // The port is chosen before expansion, since the command embeds it as {port}.
  plan.port = port_or_refuse();
  plan.command = expand_command(chosen->replay_command, resolved, plan.port);
  // The kind keeps the recording path as declared, not the resolved one.
  plan.kind = previews::ReplayKind{detail.run_file, chosen->path};
  return plan;
}

StandaloneRecording open_manifest_source(const fs::path& manifest, const fs::path& root) {
  const std::string shown = utf8::lossy_path(manifest);
  std::string text;
  try {
    text = util::read_file(manifest);
  } catch (const util::Error& e) {
    throw OpenRefused(http::Status::bad_request, "failed to read replay manifest '" + shown + "': " + e.what());
  }
  run::ReplayManifest parsed;
  try {
    parsed = run::parse_replay_manifest(text);
  } catch (const util::Error& e) {
    throw OpenRefused(http::Status::bad_request, "failed to parse replay manifest '" + shown + "': " + e.what());
  }
  if (parsed.command.empty()) throw OpenRefused(http::Status::bad_request, "replay manifest has no command");
  // Relative paths in the manifest are taken from its own folder, which is also the child's
  // working folder.
  const fs::path base = manifest.has_parent_path() ? manifest.parent_path() : root;
  const fs::path recording =
      fs::path(parsed.recording).is_absolute() ? fs::path(parsed.recording) : base / parsed.recording;
  return StandaloneRecording{recording, base, parsed.command};
}

OpenPlan plan_recording(const fs::path& root, const std::string& source) {
  const fs::path path = path_in_root(root, source, "recording source path", "recording source is outside the app root");
  const std::string name = utf8::lossy_path(path.filename());
  std::optional<StandaloneRecording> standalone;
  // Chosen by file name: a .replay.toml name is read as a manifest, and anything else is probed
  // for the HDF5 format.
  if (name.size() >= 12 && name.ends_with(".replay.toml")) {
    standalone = open_manifest_source(path, root);
  } else {
    standalone = probe_standalone_recording(path);
    if (!standalone) throw OpenRefused(http::Status::bad_request, "file is not a supported Zorvane recording");
  }
  // Checked for both routes, since a manifest can name a recording that is not there.
  if (!util::names_regular_file(standalone->recording)) {
    throw OpenRefused(http::Status::bad_request, "recording not found: " + utf8::lossy_path(standalone->recording));
  }
  OpenPlan plan;
  plan.working_dir = standalone->working_dir;
  plan.port = port_or_refuse();
  plan.command = expand_command(standalone->command, standalone->recording, plan.port);
  // An empty run file marks a standalone recording, which is shown by its resolved path.
  plan.kind = previews::ReplayKind{"", utf8::lossy_path(standalone->recording)};
  return plan;
}

}  // namespace

async::Task<http::Response> open_replay_handler(SessionContext context, http::Exchange& exchange) {
  auto request = http::read_json<OpenReplayRequest>(exchange);
  // Named: g++ 12 can destroy a lambda written inside a co_await expression twice.
  auto plan = [request] { return plan_run_replay(request); };
  co_return co_await open_planned(context, std::move(plan));
}

async::Task<http::Response> open_recording_handler(SessionContext context, http::Exchange& exchange) {
  auto request = http::read_json<OpenRecordingRequest>(exchange);
  // Captures copies of the root and the source, so the plan does not depend on the request after
  // this handler suspends.
  auto plan = [root = context.root, source = request.source] { return plan_recording(root, source); };
  co_return co_await open_planned(context, std::move(plan));
}

async::Task<http::Response> run_handler(SessionContext context, http::Exchange& exchange) {
  auto query = http::read_query<RunQuery>(exchange);
  auto load = [path = query.path] { return json::to_compact(run_discovery::load_run_detail(path)); };
  std::optional<http::Response> answer;
  try {
    // A util::Error from loading means a bad path and answers 400; other std::exception failures
    // of the task answer 500.
    answer = http::json_response(http::Status::ok, co_await async::run_blocking(context.blocking, load));
  } catch (const util::Error& e) {
    answer = route::api_error(http::Status::bad_request, e.what());
  } catch (const std::exception& e) {
    // A failed blocking task (foreign code included).
    answer = route::api_error(http::Status::internal_server_error, e.what());
  }
  co_return std::move(*answer);
}

}  // namespace zorvane::app::previews
