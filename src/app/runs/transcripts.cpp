/*
 * Turns an agent's transcript files into one timeline for the browser, and serves single images
 * from them. A transcript is opened under the run rule with open_run_file or under the app root
 * with open_root_file, and the replay reader reads that same descriptor. add_image_urls then gives
 * each tool-result image a URL carrying its file, line, index and digest.
 * load_run_transcript_image and load_agent_session_image take those same values and pass them to
 * read_image_at. Failures surface as util::Error text.
 */
#include "app/runs/transcripts.hpp"

#include "app/runs/run_files.hpp"
#include "replay/timeline.hpp"
#include "replay/transcript_image.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/percent_encode.hpp"
#include "util/sha256.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace zorvane::app::runs {

namespace stdfs = std::filesystem;

namespace {

// Sets every tool-result image's URL: `prefix` followed by its line, index and digest.
void add_image_urls(std::vector<replay::ReplayAgentMessage>& messages, const std::string& prefix) {
  for (replay::ReplayAgentMessage& message : messages) {
    for (replay::ReplayAgentBlock& block : message.blocks) {
      auto* tool = std::get_if<replay::ToolUseBlock>(&block);
      // Only tool-use blocks that already hold a result can carry images; other blocks are left as
      // they are.
      if (tool == nullptr || !tool->result) continue;
      for (replay::ReplayImage& image : tool->result->images) {
        image.url = prefix + "&line=" + std::to_string(image.line) + "&index=" + std::to_string(image.index) +
                    "&sha256=" + util::url_component(image.sha256);
      }
    }
  }
}

std::vector<replay::ReplayAgentMessage> timeline_of(workspace::OpenFile file, std::uint32_t tick_rate,
                                                    std::uint64_t first_tick) {
  // The descriptor is moved into the reader, so `file` is not read again; a failed read's text
  // becomes the util::Error.
  replay::TimelineResult timeline = replay::load_agent_timeline(std::move(file.fd), tick_rate, first_tick);
  if (!timeline) throw util::Error(timeline.error);
  return std::move(timeline.messages);
}

// The comparison is exact, so ".JSONL" or a name without an extension is refused.
bool is_jsonl(const stdfs::path& path) { return path.extension().native() == ".jsonl"; }

TranscriptImageBytes read_image_at(workspace::OpenFile file, std::uint64_t line, std::uint64_t index,
                                   const std::optional<std::string>& sha256) {
  replay::TranscriptImage image = replay::load_transcript_image(std::move(file.fd), line, index);
  if (!image) throw util::Error(image.error);
  // No digest, or an empty one, skips the check; otherwise the hex SHA-256 of the bytes must equal
  // it exactly.
  if (sha256 && !sha256->empty() && util::sha256_hex(image.bytes) != *sha256) {
    throw util::Error("transcript image digest mismatch");
  }
  for (const char c : image.media_type) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab (0 to 31, and 127) cannot stand in a header value, so they are
    // refused before any bytes are returned.
    if (byte != '\t' && (byte < 32 || byte == 127)) {
      throw util::Error("invalid image media type: failed to parse header value");
    }
  }
  return {std::move(image.media_type), std::move(image.bytes)};
}

}  // namespace

TranscriptResponse load_transcript(const std::string& run_file, const std::string& agent) {
  const RunFolder folder = load_run_folder(run_file);
  const auto& agents = folder.detail.run.agents;
  // Both id and name are matched, and the first agent in listing order wins.
  const auto found = std::find_if(agents.begin(), agents.end(),
                                  [&](const run::RunAgent& entry) { return entry.id == agent || entry.name == agent; });
  if (found == agents.end()) throw util::Error("agent '" + agent + "' not found in run");
  std::uint32_t tick_rate = 30;
  std::uint64_t first_tick = 0;
  // Only the first recording with a tick summary counts; a tick rate of 0 there is raised to 1.
  for (const run::RunRecording& recording : folder.detail.run.recordings) {
    if (!recording.info) continue;
    tick_rate = std::max<std::uint32_t>(recording.info->tick_rate, 1);
    first_tick = recording.info->first_tick;
    break;
  }
  TranscriptResponse response{.agent = found->id, .messages = {}};
  for (const std::string& entry : found->transcripts) {
    std::optional<workspace::OpenFile> file;
    try {
      // Only the open is guarded: a file that opens but fails to parse still throws from
      // timeline_of and fails the whole request.
      file = open_run_file(folder, entry, OpenFor::Chunk);
    } catch (const util::Error&) {
      continue;  // refused by the run rule, missing, or no regular file: skipped alike
    }
    std::vector<replay::ReplayAgentMessage> messages = timeline_of(std::move(*file), tick_rate, first_tick);
    add_image_urls(
        messages, "/api/transcript-image?run=" + util::url_component(run_file) + "&path=" + util::url_component(entry));
    std::move(messages.begin(), messages.end(), std::back_inserter(response.messages));
  }
  // A stable sort keeps equal timestamps in append order: transcript listing order first, then
  // each file's own order.
  std::stable_sort(response.messages.begin(), response.messages.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
  return response;
}

TranscriptImageBytes load_run_transcript_image(const std::string& run_file, const std::string& path, std::uint64_t line,
                                               std::uint64_t index, const std::optional<std::string>& sha256) {
  // The run rule is applied before the extension check, so a refused path fails with the rule's
  // text even when it is not .jsonl.
  workspace::OpenFile file = open_run_file(run_file, path, OpenFor::Chunk);
  if (!is_jsonl(file.canonical)) throw util::Error("transcript image path must point to a .jsonl file");
  return read_image_at(std::move(file), line, index, sha256);
}

TranscriptResponse load_agent_session(const stdfs::path& root, const std::string& path, std::uint32_t tick_rate,
                                      std::uint64_t first_tick) {
  workspace::OpenFile file = open_root_file(root, path);
  if (!is_jsonl(file.canonical)) throw util::Error("agent session path must point to a .jsonl file");
  // The canonical path is copied before `file` is moved into the reader, because the name is taken
  // from it afterwards.
  const stdfs::path canonical = file.canonical;
  std::vector<replay::ReplayAgentMessage> messages =
      timeline_of(std::move(file), std::max<std::uint32_t>(tick_rate, 1), first_tick);
  add_image_urls(messages, "/api/agent-session-image?path=" + util::url_component(path));
  return TranscriptResponse{.agent = infer_agent_session_name(canonical), .messages = std::move(messages)};
}

TranscriptImageBytes load_agent_session_image(const stdfs::path& root, const std::string& path, std::uint64_t line,
                                              std::uint64_t index, const std::optional<std::string>& sha256) {
  workspace::OpenFile file = open_root_file(root, path);
  if (!is_jsonl(file.canonical)) throw util::Error("agent session image path must point to a .jsonl file");
  return read_image_at(std::move(file), line, index, sha256);
}

std::string infer_agent_session_name(const stdfs::path& path) {
  const std::string grandparent = path.parent_path().parent_path().filename().native();
  // Example: "/w/demo/logs/s.jsonl" gives "demo". For "/w/s.jsonl" the grandparent is "/", which
  // has an empty filename, so the stem "s" is used. A name that is not valid UTF-8 is passed over
  // in the same way.
  if (path.has_parent_path() && !grandparent.empty() && utf8::is_valid(grandparent)) return grandparent;
  const std::string stem = path.stem().native();
  if (!stem.empty() && utf8::is_valid(stem)) return stem;
  return "agent";
}

}  // namespace zorvane::app::runs
