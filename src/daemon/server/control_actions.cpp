/*
 * Carries out the control plane's actions. `act` picks the action out of the ControlAction variant
 * and, where it needs a run, gets that run's file from the run service, either by catalog id or by
 * active run id. It then does the file-system work on the blocking pool: listing a folder,
 * encoding a run manifest, reading a chunk of an artifact, or paging an agent's session. Every
 * artifact access first passes `control_artifact_place` and is then opened beneath the run folder
 * by `open_controlled_artifact`. `execute_control` turns any std::exception thrown along the way
 * into the outcome's failure text.
 */
#include "daemon/server/control_actions.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/stop_handlers.hpp"
#include "json/codec.hpp"
#include "replay/records.hpp"
#include "replay/timeline.hpp"
#include "run/artifact_path.hpp"
#include "run/content.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"
#include "util/whitespace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace zorvane::daemon::server {

namespace {

namespace fs = std::filesystem;

// Every path that goes into an answer or an error text passes through here, so listings and
// messages always carry text.
std::string text_of(const fs::path& path) { return utf8::lossy(path.native()); }

// One text for three cases: an artifact outside the run, one that is not a regular file, and one
// refused at open time because of a link. A client cannot tell these cases apart.
const char* const kNotRunFile = "artifact is outside the run or is not a file";

// The artifact's place by the shared run rule, with this link's texts.
struct ControlledPlace {
  // The canonical run folder. Opening later resolves the artifact beneath this folder, not by a
  // free path.
  fs::path run_dir;
  run::ArtifactPath artifact;
};

// The checks run in a fixed order: the run folder resolves, the path is relative, the artifact
// lies inside the run and is a regular file, and it is not private. Each failure throws
// util::Error with its own text.
ControlledPlace control_artifact_place(const fs::path& run_file, std::string_view path) {
  ControlledPlace place;
  try {
    place.run_dir = run::canonical_run_dir(run_file);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to resolve run directory: ") + error.what());
  }
  const fs::path requested(path);
  // An absolute path is refused before any lookup, so it is never resolved against the run folder.
  if (requested.is_absolute()) throw util::Error("artifact path must be relative to the run");
  try {
    place.artifact = run::locate_artifact(place.run_dir, requested);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to resolve artifact: ") + error.what());
  }
  // The error_code keeps is_regular_file from throwing; when the check fails, the path simply
  // counts as not a file.
  std::error_code ec;
  // An empty relative path means the request named the run folder itself, which is not an
  // artifact.
  if (place.artifact.place == run::ArtifactPlace::Outside || place.artifact.relative.empty() ||
      !fs::is_regular_file(place.artifact.canonical, ec)) {
    throw util::Error(kNotRunFile);
  }
  // This check comes after the file check, so only a real file inside the run can be reported as
  // private.
  if (place.artifact.place == run::ArtifactPlace::Private) throw util::Error("artifact is an agent's private file");
  return place;
}

}  // namespace

// With no path, or only whitespace, the listing starts at HOME, then USERPROFILE. Only when
// neither is set does it throw.
control_plane::DirectoryListing browse_directory(const std::optional<std::string>& path) {
  std::string folder;
  if (path && !util::is_blank(*path)) {
    folder = *path;
  } else if (const char* home = std::getenv("HOME")) {
    folder = home;
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    folder = profile;
  } else {
    throw util::Error("user home directory is unavailable");
  }
  std::error_code ec;
  // canonical needs the folder to exist and resolves every link in it, so the listing and its
  // parent are given as real paths.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) throw util::Error("failed to open '" + folder + "': " + util::os_error_text(ec.value()));
  if (!fs::is_directory(canonical, ec)) throw util::Error("'" + text_of(canonical) + "' is not a directory");
  fs::directory_iterator entries(canonical, ec);
  if (ec) throw util::Error("failed to read '" + text_of(canonical) + "': " + util::os_error_text(ec.value()));
  control_plane::DirectoryListing listing;
  // An error while advancing ends the listing quietly with the entries gathered so far; only
  // failing to open the folder throws.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    // The entry's own type: a link to a folder is not listed.
    if (!entries->is_directory(type_error) || entries->is_symlink(type_error) || type_error) continue;
    listing.directories.push_back({text_of(entries->path().filename()), text_of(entries->path())});
  }
  // Entries come back sorted, whatever order the directory iterator yielded them in.
  control_plane::sort_directory_entries(listing.directories);
  listing.path = text_of(canonical);
  // The root "/" has no relative path and so gets no parent; "/home/a" gets "/home".
  if (canonical.has_relative_path()) listing.parent = text_of(canonical.parent_path());
  return listing;
}

// Loads the run record and inspects its content. Gives the compact JSON of the record with the
// content revision and one revision per artifact.
control_plane::RunManifest resolve_run_output(const fs::path& run_file) {
  const run::ZorvaneRun record = run::load(run_file);
  const run::RunContentInspection inspection = run::inspect(run_file, record);
  control_plane::RunManifest manifest;
  try {
    // Only encoding errors are rewrapped here; errors from load and inspect pass through with
    // their own texts.
    manifest.json = run::encode_compact(record);
  } catch (const json::EncodeError& error) {
    throw util::Error(std::string("failed to encode run manifest: ") + error.what());
  }
  manifest.content_revision = inspection.content_revision;
  for (const auto& [path, revision] : inspection.artifact_revisions)
    manifest.artifact_revisions.push_back({path, revision});
  return manifest;
}

// Checks the artifact the same way as opening does, but gives only its canonical path.
fs::path controlled_artifact_path(const fs::path& run_file, std::string_view path) {
  return control_artifact_place(run_file, path).artifact.canonical;
}

ControlledArtifact open_controlled_artifact(const fs::path& run_file, std::string_view path) {
  const ControlledPlace place = control_artifact_place(run_file, path);
  const fs::path& file = place.artifact.canonical;
  // The checked path is opened once beneath the run folder: no link followed at any step (one put
  // there since is refused), no wait on a FIFO, and the descriptor must be a regular file.
  try {
    return {run::open_artifact(place.run_dir, place.artifact).fd, file};
  } catch (const util::IoError& error) {
    // With no OS error, or with ELOOP (a link met at open time), the answer is the same as for a
    // file outside the run. Any other errno keeps its text.
    if (!error.raw_os_error() || *error.raw_os_error() == ELOOP) throw util::Error(kNotRunFile);
    throw util::Error("failed to open '" + text_of(file) + "': " + error.what());
  }
}

// The size comes from fstat on the descriptor that was opened, so it describes the same file that
// is read. An offset equal to the size is allowed and gives an empty chunk.
control_plane::ArtifactChunk read_artifact_output(const fs::path& run_file, std::string_view path, std::uint64_t offset,
                                                  std::uint32_t max_bytes) {
  const auto [fd, file] = open_controlled_artifact(run_file, path);
  const std::string shown = text_of(file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw util::Error("failed to inspect '" + shown + "': " + util::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size) throw util::Error("artifact offset is past the end of the file");
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw util::Error("failed to seek '" + shown + "': " + util::os_error_text(errno));
  }
  // artifact_read_size derives the buffer's length from max_bytes; a single read fills it at most.
  std::string buffer(control_plane::artifact_read_size(max_bytes), '\0');
  ssize_t got;
  // Only EINTR is retried. A short read is kept as it is, and the buffer is cut down to the bytes
  // read.
  do {
    got = ::read(fd.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw util::Error("failed to read '" + shown + "': " + util::os_error_text(errno));
  buffer.resize(static_cast<std::size_t>(got));
  // The file size is passed along with the bytes, so the chunk is built from the offset, the data
  // read and the full size.
  return control_plane::make_artifact_chunk(offset, buffer, size);
}

// Fails when the agent id is not among the run's declared agents. Otherwise it merges all of that
// agent's transcripts into one timeline sorted by time and returns the window asked for.
control_plane::AgentSessionPage read_agent_session_output(const fs::path& run_file, const std::string& agent_id,
                                                          std::uint32_t offset, std::uint32_t limit) {
  const run::ZorvaneRun record = run::load(run_file);
  const auto agent = std::find_if(record.agents.begin(), record.agents.end(),
                                  [&](const run::RunAgent& candidate) { return candidate.id == agent_id; });
  if (agent == record.agents.end()) throw util::Error("agent is no longer declared by this run");
  // The first recording that has info sets the clock. A tick rate of 0 is raised to 1, and with no
  // such recording 30 ticks per second from tick 0 is used.
  std::uint32_t ticks_per_second = 30;
  std::uint64_t first_tick = 0;
  for (const run::RunRecording& recording : record.recordings) {
    if (!recording.info) continue;
    ticks_per_second = std::max<std::uint32_t>(recording.info->tick_rate, 1);
    first_tick = recording.info->first_tick;
    break;
  }
  std::vector<replay::ReplayAgentMessage> messages;
  // Each transcript goes through the controlled open, so a transcript path that leaves the run or
  // is private fails the whole page.
  for (const std::string& transcript : agent->transcripts) {
    replay::TimelineResult timeline =
        replay::load_agent_timeline(open_controlled_artifact(run_file, transcript).fd, ticks_per_second, first_tick);
    if (!timeline) throw util::Error(timeline.error);
    std::move(timeline.messages.begin(), timeline.messages.end(), std::back_inserter(messages));
  }
  // The sort is stable, so messages with equal timestamps keep the order of their transcripts.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
  // The window (start, end, next offset, eof) comes from the total count. The slice below copies
  // only messages[start, end).
  const control_plane::SessionPageWindow window = control_plane::session_page_window(messages.size(), offset, limit);
  control_plane::AgentSessionPage page;
  page.agent_id = agent->id;
  try {
    page.messages_json = replay::timeline_json(
        std::vector<replay::ReplayAgentMessage>(messages.begin() + static_cast<std::ptrdiff_t>(window.start),
                                                messages.begin() + static_cast<std::ptrdiff_t>(window.end)));
  } catch (const std::exception& error) {
    // The encoder reports through nlohmann's and the standard library's types.
    throw util::Error(std::string("failed to encode agent session: ") + error.what());
  }
  page.next_offset = window.next_offset;
  page.eof = window.eof;
  return page;
}

// The same root text always gives the same id: "root:" followed by the SHA-256 hex of the text.
std::string workspace_id_for_root(std::string_view root) { return "root:" + util::sha256_hex(root); }

// Looks up the active run's file through the run service and throws when the registration is gone.
async::Task<fs::path> controlled_active_run_file(SharedState state, std::string active_run_id) {
  std::optional<std::string> file = co_await state->run_service->active_run_file(active_run_id);
  if (!file) throw util::Error("active run is no longer available");
  co_return fs::path(*file);
}

namespace {

using control_plane::ControlOutput;

// Runs a file-system step on the blocking pool. Steps are named lambdas: g++ 12 destroys a lambda
// written inside a co_await expression twice.
template <class F>
async::Task<std::invoke_result_t<F&>> blocking(const SharedState& state, F f) {
  co_return co_await async::run_blocking(state->blocking, std::move(f));
}

// Refresh and the stop actions give no output, and every other action gives one. The last case is
// reached only by ReadActiveAgentSession, since every other alternative returns earlier.
async::Task<std::optional<ControlOutput>> act(SharedState state, control_plane::ControlAction action) {
  using namespace control_plane;
  if (std::holds_alternative<Refresh>(action)) {
    // The runtime status is refreshed before the runs.
    co_await refresh_runtime_status(state);
    co_await refresh_runs(state);
    co_return std::nullopt;
  }
  if (auto* stop = std::get_if<StopRuntime>(&action)) {
    // A false from stop_runtime means no such runtime, and it becomes an error text.
    if (!co_await stop_runtime(state, stop->runtime_id)) throw util::Error("runtime was not found");
    co_return std::nullopt;
  }
  if (auto* stop = std::get_if<StopRun>(&action)) {
    if (!co_await stop_run(state, stop->run_id)) throw util::Error("run was not found");
    co_return std::nullopt;
  }
  if (auto* browse = std::get_if<BrowseDirectory>(&action)) {
    // The path is captured by value, so the pool step owns its input and does not point into the
    // action across the suspension.
    auto browsing = [path = browse->path] { return browse_directory(path); };
    co_return ControlOutput(co_await blocking(state, std::move(browsing)));
  }
  if (auto* add = std::get_if<AddRunRoot>(&action)) {
    // The run service registers the root and gives its canonical form; the workspace id is derived
    // from that text, so different spellings of one folder share an id.
    const fs::path root = co_await state->run_service->add_local_root(add->path);
    const std::string text = text_of(root);
    co_return ControlOutput(WorkspaceOpened{workspace_id_for_root(text), text});
  }
  if (auto* resolve = std::get_if<ResolveRun>(&action)) {
    const fs::path file = co_await state->run_service->resolve_run_file(resolve->catalog_id);
    auto resolving = [file] { return resolve_run_output(file); };
    co_return ControlOutput(co_await blocking(state, std::move(resolving)));
  }
  if (auto* resolve = std::get_if<ResolveActiveRun>(&action)) {
    const fs::path file = co_await controlled_active_run_file(state, resolve->active_run_id);
    auto resolving = [file] { return resolve_run_output(file); };
    co_return ControlOutput(co_await blocking(state, std::move(resolving)));
  }
  if (auto* read = std::get_if<ReadArtifact>(&action)) {
    const fs::path file = co_await state->run_service->resolve_run_file(read->catalog_id);
    // r copies the request, so the pool step keeps its path, offset and size after the coroutine
    // moves on.
    auto reading = [file, r = *read] { return read_artifact_output(file, r.path, r.offset, r.max_bytes); };
    co_return ControlOutput(co_await blocking(state, std::move(reading)));
  }
  if (auto* read = std::get_if<ReadActiveArtifact>(&action)) {
    const fs::path file = co_await controlled_active_run_file(state, read->active_run_id);
    auto reading = [file, r = *read] { return read_artifact_output(file, r.path, r.offset, r.max_bytes); };
    co_return ControlOutput(co_await blocking(state, std::move(reading)));
  }
  if (auto* read = std::get_if<ReadAgentSession>(&action)) {
    const fs::path file = co_await state->run_service->resolve_run_file(read->catalog_id);
    auto reading = [file, r = *read] { return read_agent_session_output(file, r.agent_id, r.offset, r.limit); };
    co_return ControlOutput(co_await blocking(state, std::move(reading)));
  }
  const auto& read = std::get<ReadActiveAgentSession>(action);
  const fs::path file = co_await controlled_active_run_file(state, read.active_run_id);
  auto reading = [file, r = read] { return read_agent_session_output(file, r.agent_id, r.offset, r.limit); };
  co_return ControlOutput(co_await blocking(state, std::move(reading)));
}

}  // namespace

// acting captures by reference and moves the action into act only when attempt calls it, so it
// must be called once.
async::Task<control::ActionOutcome> execute_control(SharedState state, control_plane::ControlAction action) {
  auto acting = [&]() { return act(state, std::move(action)); };
  // The pool tasks may end with the standard library's errors as well as ours.
  async::Attempt<std::optional<ControlOutput>> done = co_await async::attempt<std::exception>(acting);
  // A caught exception leaves no output and keeps only the failure text.
  if (!done) co_return control::ActionOutcome{std::nullopt, done.failure()};
  co_return control::ActionOutcome{std::move(*done), std::nullopt};
}

}  // namespace zorvane::daemon::server
