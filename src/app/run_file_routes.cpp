/*
 * Provides the HTTP handlers for reading run and workspace files: file chunks, images, transcripts
 * and their images, agent sessions, resource descriptors, and report imports. Each handler parses
 * its query or JSON body first. It then passes a named lambda, holding copies of what it needs, to
 * on_pool. on_pool runs the lambda on the blocking pool, turning error::Error into 400 and other
 * exceptions into 500. The two resource handlers first ask the daemon for its live runs, with the
 * wait capped at 5 s, and mark matching descriptors. JSON answers carry nosniff; transcript images
 * also get sandbox and cache headers.
 */
#include "app/run_file_routes.hpp"

#include "app/api_error.hpp"
#include "app/daemon_link/link.hpp"
#include "app/files/run_files.hpp"
#include "app/files/transcripts.hpp"
#include "app/fs/content.hpp"
#include "app/fs/paths.hpp"
#include "app/reports/report_import.hpp"
#include "app/resources/run_resources.hpp"
#include "app/workspace_files.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "error/error.hpp"
#include "http/extract.hpp"
#include "json/codec.hpp"
#include "util/no_follow.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::app {

namespace {

namespace protocol = daemon_api::protocol;
using http::Exchange;
using http::Method;
using http::Response;
using http::Status;

struct RunFileQuery {
  std::string run;
  std::string path;
  // offset is 0 when absent; an absent limit is passed on as empty.
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  ZORVANE_RECORD(RunFileQuery, ZORVANE_FIELD(run), ZORVANE_FIELD(path), ZORVANE_FIELD(offset).defaulted(),
                 ZORVANE_FIELD(limit))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// JSON of a run's or the root's files, never sniffed as a page.
Response files_json(std::string body) {
  Response response = http::json_response(Status::ok, std::move(body));
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

// A chunk's answer written into one buffer of about its size (a 2 MiB chunk would otherwise be
// copied along with every doubling of its text).
Response chunk_json(const files::FileChunk& chunk) {
  json::Writer writer;
  // Reserves the content, an eighth more for escaping, the path and 256 bytes for the rest. For
  // example, a 2 MiB chunk reserves 2,097,152 + 262,144 + 256 bytes plus the path.
  writer.text().reserve(chunk.content.size() + chunk.content.size() / 8 + chunk.path.size() + 256);
  json::write(writer, chunk);
  // take() moves the written text out as the body.
  return files_json(writer.take());
}

// Runs `read` on the blocking pool (callers pass a named lambda: g++ 12 destroys a temporary one
// in a co_await expression twice): its answer, 400 with our own error's text, 500 when the task
// itself failed (the standard library's failures, allocation).
template <class F>
async::Task<Response> on_pool(const AppState& state, F read) {
  try {
    // read is moved onto the pool, so the lambda's copies live there until it finishes.
    co_return co_await async::run_blocking(state.blocking, std::move(read));
  } catch (const error::Error& error) {
    co_return api_error(Status::bad_request, error.what());
  } catch (const std::exception& error) {
    // Foreign code on the pool (the standard library, allocation): the task itself failed.
    co_return api_error(Status::internal_server_error, std::string("blocking task failed: ") + error.what());
  }
}

async::Task<Response> file_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<RunFileQuery>(exchange);
  auto read = [query] {
    // The file is opened for a chunk, then read from offset up to limit.
    const fs::OpenFile file = files::open_run_file(query.run, query.path, files::OpenFor::Chunk);
    return chunk_json(files::read_file_chunk(file, query.path, query.offset, query.limit));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> root_file_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<FileQuery>(exchange);
  // The root is copied, so the pool task does not read the state.
  auto read = [query, root = state->root] {
    const fs::OpenFile file = files::open_root_file(root, query.path);
    return chunk_json(files::read_file_chunk(file, query.path, query.offset, query.limit));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> artifact_image_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<RunFileQuery>(exchange);
  // A copy of the request goes to the pool, so image_response never touches the exchange.
  auto read = [query, request = exchange.request] {
    // The type is told by the name the client gave, never by the bytes.
    const std::optional<std::string_view> type =
        fs::image_content_type(std::filesystem::path(query.path).lexically_normal());
    // An unsupported name is refused before any file is opened.
    if (!type) return api_error(Status::bad_request, "unsupported image format");
    const fs::OpenFile file = files::open_run_file(query.run, query.path, files::OpenFor::Image);
    return image_response(files::read_image(file), *type, request);
  };
  co_return co_await on_pool(*state, std::move(read));
}

struct TranscriptQuery {
  std::string run;
  std::string agent;
  ZORVANE_RECORD(TranscriptQuery, ZORVANE_FIELD(run), ZORVANE_FIELD(agent))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

struct TranscriptImageQuery {
  std::string run;
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t index = 0;
  std::optional<std::string> sha256;
  ZORVANE_RECORD(TranscriptImageQuery, ZORVANE_FIELD(run), ZORVANE_FIELD(path), ZORVANE_FIELD(line),
                 ZORVANE_FIELD(index), ZORVANE_FIELD(sha256))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

struct AgentSessionImageQuery {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t index = 0;
  std::optional<std::string> sha256;
  ZORVANE_RECORD(AgentSessionImageQuery, ZORVANE_FIELD(path), ZORVANE_FIELD(line), ZORVANE_FIELD(index),
                 ZORVANE_FIELD(sha256))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

struct AgentSessionQuery {
  std::string path;
  // With no tick_rate or first_tick given, 30 and 0 are used.
  std::uint32_t tick_rate = 30;
  std::uint64_t first_tick = 0;
  ZORVANE_RECORD(AgentSessionQuery, ZORVANE_FIELD(path), ZORVANE_FIELD(tick_rate).defaulted(),
                 ZORVANE_FIELD(first_tick).defaulted())
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// An image a transcript holds, kept an hour by the browser (its URL carries its digest). It runs
// nothing in the app's origin: a type that is no image downloads instead of showing.
Response transcript_image_response(files::TranscriptImageBytes image) {
  // 11 is HTTP/1.1.
  Response response{Status::ok, 11};
  // For example, "image/png" is shown inline, while "text/html" is served as
  // application/octet-stream with an attachment disposition.
  const bool shown = image.media_type.starts_with("image/");
  response.set(http::beast_http::field::content_type, shown ? image.media_type : "application/octet-stream");
  if (!shown) response.set(http::beast_http::field::content_disposition, "attachment");
  response.set(http::beast_http::field::cache_control, "private, max-age=3600");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  response.body() = std::move(image.bytes);
  // prepare_payload sets Content-Length from the moved-in bytes.
  response.prepare_payload();
  return response;
}

async::Task<Response> transcript_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<TranscriptQuery>(exchange);
  auto read = [query] { return files_json(json::to_compact(files::load_transcript(query.run, query.agent))); };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> transcript_image_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<TranscriptImageQuery>(exchange);
  auto read = [query] {
    return transcript_image_response(
        files::load_run_transcript_image(query.run, query.path, query.line, query.index, query.sha256));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> agent_session_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<AgentSessionQuery>(exchange);
  auto read = [query, root = state->root] {
    return files_json(json::to_compact(files::load_agent_session(root, query.path, query.tick_rate, query.first_tick)));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> agent_session_image_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<AgentSessionImageQuery>(exchange);
  auto read = [query, root = state->root] {
    return transcript_image_response(
        files::load_agent_session_image(root, query.path, query.line, query.index, query.sha256));
  };
  co_return co_await on_pool(*state, std::move(read));
}

struct ResolveResourcesRequest {
  std::vector<std::string> paths;
  ZORVANE_RECORD(ResolveResourcesRequest, ZORVANE_FIELD(paths))
};

struct RunResourcesQuery {
  std::string path;
  ZORVANE_RECORD(RunResourcesQuery, ZORVANE_FIELD(path))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// A request with 513 paths is refused before the daemon is asked anything.
constexpr std::size_t kResolveLimit = 512;
constexpr std::chrono::seconds kLiveRunsAnswerLimit{5};

// The run files of the runs the daemon holds now; none when it cannot tell (down, refusing,
// silent): every run then shows as not live, and the request goes on.
async::Task<std::vector<std::string>> live_run_files(const AppState& state) {
  daemon_link::DaemonLink link = state.daemon_link();
  // The daemon's answer wait is capped at 5 s: a configured 30 s becomes 5 s, and 2 s stays 2 s.
  link.answer_limit = std::min<std::chrono::steady_clock::duration>(link.answer_limit, kLiveRunsAnswerLimit);
  auto listing = daemon_link::request(std::move(link), protocol::method::ListRuns{}, daemon_link::Start::Never);
  // A failed request leaves listed empty, and run_files stays empty.
  async::Attempt<protocol::ListRunsResponse> listed = co_await async::attempt<error::Error>(std::move(listing));
  std::vector<std::string> run_files;
  if (listed) {
    // Only each run's file path is kept; it is moved out of the answer.
    for (protocol::RunDescriptor& run : listed->runs) run_files.push_back(std::move(run.run_file));
  }
  co_return run_files;
}

async::Task<Response> resolve_resources_handler(AppStateRef state, Exchange& exchange) {
  const auto request = http::read_json<ResolveResourcesRequest>(exchange);
  if (request.paths.size() > kResolveLimit) {
    co_return api_error(Status::bad_request,
                        "at most " + std::to_string(kResolveLimit) + " resources may be resolved at once");
  }
  // The live runs are fetched before the pool work starts, and that list moves into the lambda.
  std::vector<std::string> live = co_await live_run_files(*state);
  auto resolve = [request, state, live = std::move(live)] {
    std::vector<resources::ResourceDescriptor> descriptors;
    for (const std::string& path : request.paths) {
      std::filesystem::path file;
      try {
        file = state->files->resolve_existing_file(path);
      } catch (const error::Error&) {
        continue;  // missing, a folder, outside: left out without a word
      }
      // A file the workspace cannot express as a relative path is skipped.
      const std::optional<std::string> relative = resources::workspace_relative(state->root, file);
      if (!relative) continue;
      descriptors.push_back(state->resources->resolve(state->root, *relative, file));
    }
    // Marked once, after every descriptor has been resolved.
    resources::mark_live_runs(live, descriptors);
    return files_json(resources::descriptors_json(descriptors));
  };
  co_return co_await on_pool(*state, std::move(resolve));
}

async::Task<Response> run_resources_handler(AppStateRef state, Exchange& exchange) {
  const auto query = http::read_query<RunResourcesQuery>(exchange);
  std::vector<std::string> live = co_await live_run_files(*state);
  auto list = [query, state, live = std::move(live)] {
    const std::filesystem::path& root = state->root;
    // A run file that does not resolve throws inside the pool task, and on_pool turns that into
    // its answer.
    const std::filesystem::path run_file = state->files->resolve_existing_file(query.path);
    const discovery::RunDetail detail = discovery::load_run_detail(run_file);
    // This is checked after the run file has already been loaded.
    if (!run_file.has_parent_path()) return api_error(Status::bad_request, "run manifest has no directory");
    const std::filesystem::path run_dir = run_file.parent_path();
    const std::optional<std::string> relative = resources::workspace_relative(root, run_dir);
    // A run folder outside the workspace gets a 403.
    if (!relative) return api_error(Status::forbidden, "run is outside the workspace");
    const auto declared = resources::declared_resources(root, run_dir, detail);
    std::vector<resources::ResourceDescriptor> descriptors;
    // Membership is judged from the run's folder.
    resources::RunMembership membership(run_dir);
    const fs::StampedFiles walked = state->files->walk_stamped_files(*relative);
    // Whether each walked folder is the run's, asked once per folder (-1: not yet).
    std::vector<signed char> members(walked.folders.size(), -1);
    for (const fs::StampedFile& file : walked.files) {
      const std::filesystem::path& folder = walked.folders[file.folder];
      signed char& member = members[file.folder];
      // Asked with the first file seen in each folder, and reused for the rest. For example, 200
      // files in 3 folders make 3 queries.
      if (member < 0) member = membership.contains(folder / file.name) ? 1 : 0;
      if (member == 0) continue;
      const resources::FileStamp stamp{.size = file.size, .modified = file.modified_ns, .regular = file.regular};
      std::optional<resources::ResourceDescriptor> descriptor =
          state->resources->resolve(root, file.relative, folder, file.name, stamp);
      // A kind the run declares for this path replaces the resolved one.
      if (const auto found = declared.find(file.relative); found != declared.end()) descriptor->kind = found->second;
      // Files whose kind maps to the "workbench.file" editor are left out of the list.
      if (resources::editor_id(descriptor->kind) == "workbench.file") continue;
      descriptors.push_back(std::move(*descriptor));
    }
    resources::mark_live_runs(live, descriptors);
    return files_json(resources::descriptors_json(descriptors));
  };
  co_return co_await on_pool(*state, std::move(list));
}

struct ImportRequest {
  std::string report;
  std::vector<reports::ImportResource> resources;
  ZORVANE_RECORD(ImportRequest, ZORVANE_FIELD(report), ZORVANE_FIELD(resources))
};

struct ImportResponse {
  std::vector<reports::ImportedResource> resources;
  ZORVANE_RECORD(ImportResponse, ZORVANE_FIELD(resources))
};

async::Task<Response> import_report_handler(AppStateRef state, Exchange& exchange) {
  const auto request = http::read_json<ImportRequest>(exchange);
  // An empty resource list is refused before the report path is even looked at.
  if (request.resources.empty()) co_return api_error(Status::bad_request, "at least one metrics resource is required");
  std::string report;
  try {
    // The report path is normalized before its shape is checked; a normalization error is a 400
    // with its text.
    report = fs::normalize_relative(request.report);
  } catch (const error::Error& error) {
    co_return api_error(Status::bad_request, error.what());
  }
  if (!reports::is_report_path(report)) {
    co_return api_error(Status::bad_request, "report must be a report.json inside a reports directory");
  }
  // Root, report and resources are all copied into the pool task.
  auto import = [root = state->root, report, resources = request.resources] {
    return http::json_response(Status::ok,
                               json::to_compact(ImportResponse{reports::import_resources(root, report, resources)}));
  };
  co_return co_await on_pool(*state, std::move(import));
}

// Every row here is Open: none has an access rule, and each path names its handler.
constexpr std::array kRunFileRows = {
    RouteRow{Method::post, "/api/resources/resolve", Access::Open, &resolve_resources_handler},
    RouteRow{Method::get, "/api/run-resources", Access::Open, &run_resources_handler},
    RouteRow{Method::get, "/api/file", Access::Open, &file_handler},
    RouteRow{Method::get, "/api/artifact-image", Access::Open, &artifact_image_handler},
    RouteRow{Method::get, "/api/root-file", Access::Open, &root_file_handler},
    RouteRow{Method::post, "/api/reports/import", Access::Open, &import_report_handler},
    RouteRow{Method::get, "/api/transcript", Access::Open, &transcript_handler},
    RouteRow{Method::get, "/api/transcript-image", Access::Open, &transcript_image_handler},
    RouteRow{Method::get, "/api/agent-session", Access::Open, &agent_session_handler},
    RouteRow{Method::get, "/api/agent-session-image", Access::Open, &agent_session_image_handler},
};

}  // namespace

std::span<const RouteRow> run_file_routes() { return kRunFileRows; }

}  // namespace zorvane::app
