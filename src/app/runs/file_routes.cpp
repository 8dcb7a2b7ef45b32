/*
 * Serves run and workspace files, images, transcripts, agent sessions, resource descriptors and
 * report imports over HTTP. Each handler parses its query or JSON body on the coroutine, then
 * moves all disk work into a lambda that on_pool runs on the blocking executor. on_pool maps
 * error::Error to 400 and any other std::exception to 500. The two resource handlers first ask the
 * daemon which run files are live, never starting it and waiting at most five seconds, then mark
 * the descriptors with that list. kRunFileRows is the table file_routes hands to the router.
 */
#include "app/runs/file_routes.hpp"

#include "app/daemon_link/link.hpp"
#include "app/route/api_error.hpp"
#include "app/runs/report_import.hpp"
#include "app/runs/run_files.hpp"
#include "app/runs/run_resources.hpp"
#include "app/runs/transcripts.hpp"
#include "app/workspace/content.hpp"
#include "app/workspace/paths.hpp"
#include "app/workspace/routes.hpp"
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

namespace zorvane::app::runs {

namespace {

using Row = route::Row<ContextRef>;

namespace protocol = daemon_api::protocol;
using http::Exchange;
using http::Method;
using http::Response;
using http::Status;

// Read from the query string by name. offset is the only field marked defaulted, so it reads as 0
// when absent. limit stays empty unless given and goes to read_file_chunk unchanged.
struct RunFileQuery {
  std::string run;
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  ZORVANE_RECORD(RunFileQuery, ZORVANE_FIELD(run), ZORVANE_FIELD(path), ZORVANE_FIELD(offset).defaulted(),
                 ZORVANE_FIELD(limit))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// JSON of a run's or the root's files, never sniffed as a page.
Response files_json(std::string body) {
  Response response = http::json_response(Status::ok, std::move(body));
  // Shared by every JSON answer in this file, chunks, transcripts, sessions and descriptors alike.
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

// A chunk's answer written into one buffer of about its size (a 2 MiB chunk would otherwise be
// copied along with every doubling of its text).
Response chunk_json(const runs::FileChunk& chunk) {
  json::Writer writer;
  // The reserve is the content plus an eighth, the path and 256 bytes. For a 2 MiB chunk that is
  // 2,097,152 + 262,144 + path length + 256, so escapes and field names mostly fit without a
  // regrow.
  writer.text().reserve(chunk.content.size() + chunk.content.size() / 8 + chunk.path.size() + 256);
  json::write(writer, chunk);
  return files_json(writer.take());
}

// Runs `read` on the blocking pool (callers pass a named lambda: g++ 12 destroys a temporary one
// in a co_await expression twice): its answer, 400 with our own error's text, 500 when the task
// itself failed (the standard library's failures, allocation).
template <class F>
async::Task<Response> on_pool(const Context& state, F read) {
  try {
    // Exceptions thrown by the lambda on the pool surface at this co_await, which is what lets the
    // catches below turn them into responses.
    co_return co_await async::run_blocking(state.blocking, std::move(read));
  } catch (const error::Error& error) {
    // Our own errors (bad path, outside the root, missing file) reach the client as 400 with their
    // text unchanged.
    co_return route::api_error(Status::bad_request, error.what());
  } catch (const std::exception& error) {
    // Foreign code on the pool (the standard library, allocation): the task itself failed.
    co_return route::api_error(Status::internal_server_error, std::string("blocking task failed: ") + error.what());
  }
}

async::Task<Response> file_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<RunFileQuery>(exchange);
  // The query is copied into the lambda, so the pool thread never touches the exchange.
  auto read = [query] {
    const workspace::OpenFile file = runs::open_run_file(query.run, query.path, runs::OpenFor::Chunk);
    return chunk_json(runs::read_file_chunk(file, query.path, query.offset, query.limit));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> root_file_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<workspace::FileQuery>(exchange);
  // The root is copied out of the context so the lambda holds only values.
  auto read = [query, root = state->root] {
    const workspace::OpenFile file = runs::open_root_file(root, query.path);
    return chunk_json(runs::read_file_chunk(file, query.path, query.offset, query.limit));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> artifact_image_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<RunFileQuery>(exchange);
  // The request is copied in as well, because image_response takes it on the pool thread.
  auto read = [query, request = exchange.request] {
    // The type is told by the name the client gave, never by the bytes.
    const std::optional<std::string_view> type =
        workspace::image_content_type(std::filesystem::path(query.path).lexically_normal());
    // The format is rejected before anything is opened, so unsupported names never reach the disk.
    if (!type) return route::api_error(Status::bad_request, "unsupported image format");
    const workspace::OpenFile file = runs::open_run_file(query.run, query.path, runs::OpenFor::Image);
    return workspace::image_response(runs::read_image(file), *type, request);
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
  // Both fields are defaulted: tick_rate reads as 30 and first_tick as 0 when absent.
  std::uint32_t tick_rate = 30;
  std::uint64_t first_tick = 0;
  ZORVANE_RECORD(AgentSessionQuery, ZORVANE_FIELD(path), ZORVANE_FIELD(tick_rate).defaulted(),
                 ZORVANE_FIELD(first_tick).defaulted())
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// An image a transcript holds, kept an hour by the browser (its URL carries its digest). It runs
// nothing in the app's origin: a type that is no image downloads instead of showing.
Response transcript_image_response(runs::TranscriptImageBytes image) {
  // 11 is Beast's encoding of HTTP/1.1.
  Response response{Status::ok, 11};
  // Example: "image/png" is served inline, while "text/html" becomes application/octet-stream with
  // an attachment disposition.
  const bool shown = image.media_type.starts_with("image/");
  response.set(http::beast_http::field::content_type, shown ? image.media_type : "application/octet-stream");
  if (!shown) response.set(http::beast_http::field::content_disposition, "attachment");
  response.set(http::beast_http::field::cache_control, "private, max-age=3600");
  response.set("X-Content-Type-Options", "nosniff");
  // A sandboxed policy with default-src 'none' keeps even a shown image's document from running
  // script or loading anything.
  response.set("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  response.body() = std::move(image.bytes);
  response.prepare_payload();
  return response;
}

async::Task<Response> transcript_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TranscriptQuery>(exchange);
  auto read = [query] { return files_json(json::to_compact(runs::load_transcript(query.run, query.agent))); };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> transcript_image_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TranscriptImageQuery>(exchange);
  auto read = [query] {
    return transcript_image_response(
        runs::load_run_transcript_image(query.run, query.path, query.line, query.index, query.sha256));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> agent_session_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<AgentSessionQuery>(exchange);
  auto read = [query, root = state->root] {
    return files_json(json::to_compact(runs::load_agent_session(root, query.path, query.tick_rate, query.first_tick)));
  };
  co_return co_await on_pool(*state, std::move(read));
}

async::Task<Response> agent_session_image_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<AgentSessionImageQuery>(exchange);
  auto read = [query, root = state->root] {
    return transcript_image_response(
        runs::load_agent_session_image(root, query.path, query.line, query.index, query.sha256));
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

// Checked before the daemon is asked or any path is resolved: 513 paths are refused outright.
constexpr std::size_t kResolveLimit = 512;
constexpr std::chrono::seconds kLiveRunsAnswerLimit{5};

// The run files of the runs the daemon holds now; none when it cannot tell (down, refusing,
// silent): every run then shows as not live, and the request goes on.
async::Task<std::vector<std::string>> live_run_files(const Context& state) {
  daemon_link::DaemonLink link = state.daemon;
  // Example: a link limit of 30 s becomes 5 s, and one of 2 s stays 2 s.
  link.answer_limit = std::min<std::chrono::steady_clock::duration>(link.answer_limit, kLiveRunsAnswerLimit);
  // Never: a resource request does not launch a daemon just to learn which runs are live.
  auto listing = daemon_link::request(std::move(link), protocol::method::ListRuns{}, daemon_link::Start::Never);
  async::Attempt<protocol::ListRunsResponse> listed = co_await async::attempt<error::Error>(std::move(listing));
  std::vector<std::string> run_files;
  // A failed attempt leaves the list empty instead of failing the request.
  if (listed) {
    for (protocol::RunDescriptor& run : listed->runs) run_files.push_back(std::move(run.run_file));
  }
  co_return run_files;
}

async::Task<Response> resolve_resources_handler(ContextRef state, Exchange& exchange) {
  const auto request = http::read_json<ResolveResourcesRequest>(exchange);
  if (request.paths.size() > kResolveLimit) {
    co_return route::api_error(Status::bad_request,
                               "at most " + std::to_string(kResolveLimit) + " resources may be resolved at once");
  }
  // The daemon is asked on the coroutine before the pool task starts, so no pool thread waits on
  // the daemon.
  std::vector<std::string> live = co_await live_run_files(*state);
  // Capturing the context's shared pointer keeps files and resources alive while the lambda runs.
  auto resolve = [request, state, live = std::move(live)] {
    std::vector<runs::ResourceDescriptor> descriptors;
    for (const std::string& path : request.paths) {
      std::filesystem::path file;
      try {
        file = state->files->resolve_existing_file(path);
      } catch (const error::Error&) {
        continue;  // missing, a folder, outside: left out without a word
      }
      const std::optional<std::string> relative = runs::workspace_relative(state->root, file);
      // A resolved file with no path relative to the root is skipped like the failures above.
      if (!relative) continue;
      descriptors.push_back(state->resources->resolve(state->root, *relative, file));
    }
    // Marking happens once, after all descriptors are built, against the one live list fetched
    // above.
    runs::mark_live_runs(live, descriptors);
    return files_json(runs::descriptors_json(descriptors));
  };
  co_return co_await on_pool(*state, std::move(resolve));
}

async::Task<Response> run_resources_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<RunResourcesQuery>(exchange);
  std::vector<std::string> live = co_await live_run_files(*state);
  auto list = [query, state, live = std::move(live)] {
    const std::filesystem::path& root = state->root;
    // A path that fails to resolve throws out of the lambda, and on_pool turns that into a 400.
    const std::filesystem::path run_file = state->files->resolve_existing_file(query.path);
    const run_discovery::RunDetail detail = run_discovery::load_run_detail(run_file);
    if (!run_file.has_parent_path()) return route::api_error(Status::bad_request, "run manifest has no directory");
    const std::filesystem::path run_dir = run_file.parent_path();
    const std::optional<std::string> relative = runs::workspace_relative(root, run_dir);
    // A manifest outside the workspace is refused with 403, before anything is walked.
    if (!relative) return route::api_error(Status::forbidden, "run is outside the workspace");
    const auto declared = runs::declared_resources(root, run_dir, detail);
    std::vector<runs::ResourceDescriptor> descriptors;
    runs::RunMembership membership(run_dir);
    const workspace::StampedFiles walked = state->files->walk_stamped_files(*relative);
    // Whether each walked folder is the run's, asked once per folder (-1: not yet).
    std::vector<signed char> members(walked.folders.size(), -1);
    for (const workspace::StampedFile& file : walked.files) {
      const std::filesystem::path& folder = walked.folders[file.folder];
      signed char& member = members[file.folder];
      // Membership is asked with the folder's first file and reused for the rest. Example: three
      // files in one folder cost one contains() call.
      if (member < 0) member = membership.contains(folder / file.name) ? 1 : 0;
      if (member == 0) continue;
      const runs::FileStamp stamp{.size = file.size, .modified = file.modified_ns, .regular = file.regular};
      std::optional<runs::ResourceDescriptor> descriptor =
          state->resources->resolve(root, file.relative, folder, file.name, stamp);
      // A kind the run declares for this file replaces the one the resolver guessed.
      if (const auto found = declared.find(file.relative); found != declared.end()) descriptor->kind = found->second;
      // Files whose editor would be workbench.file are left out of the run's list.
      if (runs::editor_id(descriptor->kind) == "workbench.file") continue;
      descriptors.push_back(std::move(*descriptor));
    }
    runs::mark_live_runs(live, descriptors);
    return files_json(runs::descriptors_json(descriptors));
  };
  co_return co_await on_pool(*state, std::move(list));
}

struct ImportRequest {
  std::string report;
  std::vector<runs::ImportResource> resources;
  ZORVANE_RECORD(ImportRequest, ZORVANE_FIELD(report), ZORVANE_FIELD(resources))
};

struct ImportResponse {
  std::vector<runs::ImportedResource> resources;
  ZORVANE_RECORD(ImportResponse, ZORVANE_FIELD(resources))
};

async::Task<Response> import_report_handler(ContextRef state, Exchange& exchange) {
  const auto request = http::read_json<ImportRequest>(exchange);
  // An empty resource list is refused before the report path is even normalized.
  if (request.resources.empty())
    co_return route::api_error(Status::bad_request, "at least one metrics resource is required");
  std::string report;
  try {
    // A malformed relative path becomes 400 with the normalizer's own text.
    report = workspace::normalize_relative(request.report);
  } catch (const error::Error& error) {
    co_return route::api_error(Status::bad_request, error.what());
  }
  // Only the normalized path is checked, so spellings like "a/./reports/x/report.json" are judged
  // after normalizing.
  if (!runs::is_report_path(report)) {
    co_return route::api_error(Status::bad_request, "report must be a report.json inside a reports directory");
  }
  // The root, report and resources are copied in, so the import on the pool depends on nothing in
  // the request.
  auto import = [root = state->root, report, resources = request.resources] {
    return http::json_response(Status::ok,
                               json::to_compact(ImportResponse{runs::import_resources(root, report, resources)}));
  };
  co_return co_await on_pool(*state, std::move(import));
}

constexpr std::array kRunFileRows = {
    Row{Method::post, "/api/resources/resolve", route::Access::Open, &resolve_resources_handler},
    Row{Method::get, "/api/run-resources", route::Access::Open, &run_resources_handler},
    Row{Method::get, "/api/file", route::Access::Open, &file_handler},
    Row{Method::get, "/api/artifact-image", route::Access::Open, &artifact_image_handler},
    Row{Method::get, "/api/root-file", route::Access::Open, &root_file_handler},
    Row{Method::post, "/api/reports/import", route::Access::Open, &import_report_handler},
    Row{Method::get, "/api/transcript", route::Access::Open, &transcript_handler},
    Row{Method::get, "/api/transcript-image", route::Access::Open, &transcript_image_handler},
    Row{Method::get, "/api/agent-session", route::Access::Open, &agent_session_handler},
    Row{Method::get, "/api/agent-session-image", route::Access::Open, &agent_session_image_handler},
};

}  // namespace

// The span views a static constexpr array, so it stays valid for the whole program.
std::span<const route::Row<ContextRef>> file_routes() { return kRunFileRows; }

}  // namespace zorvane::app::runs
